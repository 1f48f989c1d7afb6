// Small helpers of the command tables.
#pragma once

#include <string>

#include "devsim/device.h"
#include "devsim/money.h"

namespace devsim {

inline std::string jsonText(const std::string& bytes) { return bytesToJsonText(bytes); }

// Runs a receipt-model step and turns its refusal into the reply.
template <class F>
Reply step(F&& f) {
    Refusal r = f();
    return r == Refusal::None ? Reply::ok() : Reply::refuse(r);
}

inline std::string decimal(int64_t v) { return std::to_string(v); }

// The receipt-state fields of command 76: open, sales, total, paid.
inline std::vector<std::string> receiptStateFields(const DeviceState& s) {
    const auto& r = s.receipt;
    return {r.open() ? "1" : "0", std::to_string(r.sales.size()), formatMoney(r.total), formatMoney(r.paid)};
}

} // namespace devsim

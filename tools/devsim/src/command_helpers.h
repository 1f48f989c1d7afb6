// Small helpers of the command tables.
#pragma once

#include <string>

#include "devsim/device.h"
#include "devsim/money.h"

namespace devsim {

inline std::string jsonText(const std::string &bytes) { return bytesToJsonText(bytes); }

inline std::string decimal(int64_t v) { return std::to_string(v); }

// The receipt-state fields of command 76: open, sales, total, paid.
inline std::vector<std::string> receiptStateFields(const DeviceState &s) {
    const auto &r = s.receipt;
    return {r.open() ? "1" : "0", std::to_string(r.sales.size()), formatMoney(r.total),
            formatMoney(r.paid)};
}

// The answer to a payment: "D" and the amount still due, or "R" and the change.
inline std::vector<std::string> paymentFields(int64_t rest) {
    return {rest > 0 ? "D" : "R", formatMoney(rest > 0 ? rest : -rest)};
}

} // namespace devsim

// Small fixtures of the JSON receipt tests: a configuration for either device, a device
// information record with known VAT groups and units, and receipts written as JSON.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/config/config.h"
#include "morvane/device/device_information.h"
#include "morvane/receipt/sale_receipt.h"
#include "morvane/receipt/web_receipt.h"

namespace morvane::receipt::testing {

inline Config saleConfig(bool datecs, bool checkTotals = false) {
    Config c = DefaultConfig();
    c.Echipament->TipEchipament = datecs ? "Datecs" : "Daisy";
    c.Echipament->NumarOperator = 1;
    c.Echipament->ParolaOperator = "0001";
    c.Echipament->NumarLogic = 1;
    c.General->PrevalidareValoareBon = checkTotals;
    return c;
}

// Groups 1 to 4 active at 19, 9, 5 and 0; 5 disabled. Units BUC, KG, L and PACHETE.
inline void fillLists(device::DeviceInformation &info) {
    info.SetVats({{1, 19}, {2, 9}, {3, 5}, {4, 0}, {5, device::kVatDisabled}});
    info.SetUnits({{1, "BUC"}, {2, "KG"}, {3, "L"}, {4, "PACHETE"}});
}

// A receipt from its JSON text; the test fails when the text does not read.
inline SaleReceipt receiptFrom(const std::string &json) {
    auto r = DecodeSaleReceipt(json);
    if (!r.ok())
        ADD_FAILURE() << r.error().text() << " in " << json;
    if (!r.ok() || !r->has_value())
        return {};
    return **r;
}

inline std::vector<std::string> codesOf(const std::vector<ErrorMessage> &errors) {
    std::vector<std::string> out;
    for (const auto &e : errors)
        out.push_back(e.ErrorCode);
    return out;
}

// One sellable product and one cash payment, as JSON members to splice into a receipt.
inline const char *kBread = R"({"name":"Paine","quantity":2,"price":3.5,"vat":"1"})";
inline const char *kCash = R"({"paymentType":"Cash"})";

} // namespace morvane::receipt::testing

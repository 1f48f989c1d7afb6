// The JSON sale receipt from outside: reading, checking and building must never crash, the
// written form must read back to itself, and a receipt that passed the checks must never carry
// a field separator into a device command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "morvane/receipt/sale_validate.h"
#include "morvane/receipt/web_receipt.h"

namespace {

using namespace morvane;
using namespace morvane::receipt;

Config configFor(bool datecs) {
    Config c = DefaultConfig();
    c.Echipament->TipEchipament = datecs ? "Datecs" : "Daisy";
    c.General->PrevalidareValoareBon = true;
    return c;
}

size_t count(std::string_view s, char c) {
    size_t n = 0;
    for (char x : s)
        n += x == c;
    return n;
}

// The TAB fields each Datecs command of a receipt body has.
bool datecsFieldsIntact(const device::Command &c) {
    // A command without data counts as zero tabs, so it fails any case below. A tab smuggled into
    // a text of command 54 makes 8 instead of 7 and fails too.
    size_t tabs = count(c.data.value_or(""), '\t');
    switch (c.cmdID) {
    case 49:
        return tabs == 8;
    case 42:
    case 54:
        return tabs == 7;
    case 51:
        return tabs == 4;
    case 53:
        return tabs == 2;
    case 84:
        return tabs == 2 || tabs == 3;
    default:
        return true;
    }
}

void check(const SaleReceipt &decoded, bool datecs) {
    // Built once, on the first call, and kept for later inputs; `datecs` is the index, so false
    // picks Daisy and true picks Datecs.
    static Config cfgs[2] = {configFor(false), configFor(true)};
    device::DeviceInformation info;
    info.SetVats({{1, 19}, {2, 9}, {3, 0}, {4, device::kVatDisabled}});
    info.SetUnits({{1, "BUC"}, {2, "KG"}});
    WebReceipt wr(nullptr, &info, &cfgs[datecs], true);
    // Validate takes a pointer to a mutable receipt, so each run works on its own copy and the
    // commands are built from the very object that was checked.
    SaleReceipt r = decoded;
    if (!Validate(&r, wr).empty())
        return;
    // A refusal to build is an accepted outcome; only what was built is held to the rules below.
    auto built = wr.buildCommands(r);
    if (!built.ok())
        return;
    (void)wr.generateStartReceiptCommand(r);
    for (const auto &c : built.value().commands) {
        if (datecs && !datecsFieldsIntact(c))
            std::abort();
        if (c.seq != 0)
            std::abort();
    }
    for (const auto &item : built.value().soldProducts) {
        if (!item)
            continue;
        if (item->produsVandut.denumire.find('\r') != std::string::npos)
            std::abort();
        // The bound comes first because the next check indexes the commands with this value.
        if (item->commandIndex >= built.value().commands.size())
            std::abort();
        if (built.value().commands[item->commandIndex].cmdID != 58)
            std::abort();
    }
    if (datecs) {
        auto open = wr.generateStartReceiptCommand(r);
        if (!r.IsNonFiscalReceipt && count(*open.data, '\t') != 5)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    auto decoded = DecodeSaleReceipt(text);
    if (!decoded.ok())
        return 0;
    // Decoding can succeed and still yield no receipt; Validate must then report exactly one
    // error, even with a WebReceipt made of null pointers.
    if (!decoded->has_value()) {
        if (Validate(nullptr, WebReceipt(nullptr, nullptr, nullptr)).size() != 1)
            std::abort();
        return 0;
    }
    const SaleReceipt &r = **decoded;
    auto written = WriteJson(SaleReceiptToJson(r));
    if (!written.ok())
        std::abort();
    auto again = DecodeSaleReceipt(*written);
    if (!again.ok() || !again->has_value())
        std::abort();
    // The two written forms are compared, not the input, whose spacing or key order may differ.
    if (*WriteJson(SaleReceiptToJson(**again)) != *written)
        std::abort();
    check(r, true);
    // The Daisy run skips the tab counts but keeps the sequence, name and index checks.
    check(r, false);
    return 0;
}

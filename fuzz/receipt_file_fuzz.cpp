// Any text given as a receipt file, on either device: the reader and every line validator run
// without a crash; a line that fails validation carries no device command; and a file with an
// invalid line sends nothing at all (the device's stream stops the process on any write).
//
// The first byte chooses the device family and the settings; the rest is the file. With bit 5
// set, every line's first byte is followed by a well-formed line start ",1,______,_,__;", so
// that the fields of every letter are reached quickly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "morvane/core/clock.h"
#include "morvane/receipt/receipt_file.h"

namespace {

using namespace morvane;

// A device that must never be written to.
class UntouchableDevice : public device::Stream {
public:
    Result<size_t> readSome(char *, size_t, device::Duration) override { std::abort(); }
    Status writeAll(std::string_view, device::Duration) override { std::abort(); }
    Status close() override { return okStatus(); }
};

std::shared_ptr<device::ReadWriteCloserConn> openLink(device::DeviceFamily family, Clock &clock) {
    device::DeviceSettings s;
    s.port = "/dev/ttyFUZZ0";
    s.family = family;
    device::LinkEnvironment env;
    env.clock = &clock;
    env.emit = [](std::string_view, std::string_view, const device::EventFields &) {};
    env.serialOpen = [](const device::SerialOptions &) -> Result<std::shared_ptr<device::Stream>> {
        return std::shared_ptr<device::Stream>(std::make_shared<UntouchableDevice>());
    };
    static device::PaperEventState paper;
    static device::CommandTraceState trace(clock);
    static device::LinkSharedState shared;
    env.paperEvents = &paper;
    env.trace = &trace;
    env.shared = &shared;
    auto link = device::ReadWriteCloserConn::NewClient(device::FixedSettings(s), Logger(), env);
    if (!link.ok())
        std::abort();
    return *link;
}

std::string withLineStarts(const std::string &text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        out.push_back(c);
        if (lineStart && c != '\n')
            out += ",1,______,_,__;";
        lineStart = c == '\n';
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    uint8_t flags = data[0];
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (flags & 32)
        text = withLineStarts(text);
    bool datecs = (flags & 1) == 0;

    static FakeClock clock;
    static auto datecsLink = openLink(device::DeviceFamily::Datecs, clock);
    static auto daisyLink = openLink(device::DeviceFamily::Daisy, clock);
    auto &link = datecs ? *datecsLink : *daisyLink;

    device::DeviceInformation info;
    info.SerialNumber = "FZ000001";
    info.LogicalNumber = (flags & 2) ? 1 : 12;
    if (datecs)
        info.SetVats({{1, 21}, {2, 11}, {3, 0}, {4, 19}, {5, 100.02}, {6, 100}, {7, 100.01}});
    else
        info.SetVats({{1, 21}, {2, 11}, {3, 19}, {4, 100.02}});
    info.SetUnits({{1, "BUC"}, {2, "KG"}, {10, "M"}});
    Config config = DefaultConfig();
    config.Echipament->TipEchipament = datecs ? "datecs" : "daisy";
    config.General->RaspundeCuNrEroareInFisierRaspuns = flags & 4;
    config.General->PrevalidareValoareBon = flags & 8;
    if (flags & 16)
        config.General->TransformaCifDinTextPublicitarInFactura = "CUI:";

    auto receipt = receipt::NewReceipt(link, info, config, text, Logger());
    bool invalid = false;
    for (size_t i = 0; i < receipt.comenziFisier().size(); ++i) {
        auto [record, facts] = receipt.validareComandaDinBon(i);
        if (!record.esteComandaValida) {
            invalid = true;
            if (record.comandaGenerata)
                std::abort();
        }
    }
    if (!invalid)
        return 0;
    auto result = receipt::NewReceipt(link, info, config, text, Logger())
                      .ValidateAndExecuteReceiptFromClient();
    if (result.BonExecutatCuSucces || result.ListaComenzi.size() != receipt.comenziFisier().size())
        std::abort();
    return 0;
}

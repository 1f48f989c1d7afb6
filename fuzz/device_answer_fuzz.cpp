// The device's answer bytes as the link reads them from its stream (serial or TCP, Datecs or
// Daisy framing): control bytes, frames cut anywhere, wrong lengths, sequence numbers and
// checksums, an end of stream. The first byte picks the family and the transport. An answer
// the exchange hands back always carries the sequence number of the command that was sent.
#include <cstdint>
#include <cstdlib>

#include "device_link_fuzz.h"

using namespace morvane;
using namespace morvane::device;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    DeviceFamily family = data[0] & 1 ? DeviceFamily::Daisy : DeviceFamily::Datecs;
    bool tcp = family == DeviceFamily::Datecs && (data[0] & 2);
    auto reads = fuzzing::piecesEndingWith(
        std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1), '\x03');
    fuzzing::LinkFixture f(family, tcp, 1s);
    bool answered = false;
    f.device.script = [&](device::testing::FakeDevice &d, const device::testing::Request &) {
        if (answered)
            return;
        answered = true;
        for (const auto &r : reads)
            d.send(r);
        if (tcp)
            d.hangUp();
    };
    f.open();
    auto answer = f.run(74, family == DeviceFamily::Datecs ? "" : "X", true, 7);
    if (answer.ok()) {
        const Response &r = *answer;
        if (r.GetSeqNumber() != 7)
            std::abort();
        (void)r.GetContent();
        (void)r.GetErrorListAsCommaDelimited();
        (void)r.DeviceRefused();
    }
    return 0;
}

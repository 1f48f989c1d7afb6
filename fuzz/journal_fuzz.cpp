// The electronic-journal reader against a device whose answers are the input, one answer's
// data per line: the document's metadata, its text lines or its Base64 records, the end
// markers and refusals, in any order. Never a crash, and a document stays within its limits.
#include <cstdint>
#include <cstdlib>

#include "device_link_fuzz.h"
#include "morvane/device/memory_document.h"

using namespace morvane;
using namespace morvane::device;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    auto answers = fuzzing::piecesEndingWith(
        std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1), '\n');
    for (auto &a : answers)
        if (!a.empty() && a.back() == '\n')
            a.pop_back();
    fuzzing::LinkFixture f(DeviceFamily::Datecs, false, 1s);
    size_t next = 0;
    // Once the input is used up the device falls silent.
    f.device.script = [&](device::testing::FakeDevice &d, const device::testing::Request &r) {
        if (next < answers.size())
            d.answer(r, answers[next++]);
    };
    f.open();
    const char *type = data[0] % 3 == 0 ? "0" : data[0] % 3 == 1 ? "1" : "2";
    auto doc = data[0] & 4 ? ReadMemoryDocumentData(Context::Background(), *f.link, "12", type)
                           : ReadMemoryDocument(Context::Background(), *f.link, "12", type);
    if (doc.ok()) {
        size_t bytes = 0;
        for (const auto &line : doc->Lines)
            bytes += line.size();
        if (doc->Lines.size() > kMemoryDocumentMaxLines || bytes > kMemoryDocumentMaxBytes ||
            doc->DocumentTimestamp.size() != 19)
            std::abort();
    }
    return 0;
}

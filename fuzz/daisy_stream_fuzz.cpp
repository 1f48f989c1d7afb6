// The Daisy ANAF export stream as the device sends it after the report command: stuffed
// blocks (one read per block, each piece of the input up to a 7C), cut anywhere, of any type
// and number. The export never writes outside its folder and never leaves a half-written file.
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "device_link_fuzz.h"
#include "morvane/device/daisy_anaf.h"
#include "morvane/testing/device/fake_anaf.h"
#include "morvane/testing/temp_dir.h"

using namespace morvane;
using namespace morvane::device;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzing::LinkFixture f(DeviceFamily::Daisy, false, 1s);
    device::testing::DaisyStreamDevice daisy(f.device);
    for (auto &block : fuzzing::piecesEndingWith(
             std::string_view(reinterpret_cast<const char *>(data), size), '\x7c'))
        daisy.stream.push_back({block});
    f.open();
    DeviceInformation info;
    info.SerialNumber = "DY123";
    info.Name = "Daisy Compact M";
    morvane::testing::TempDir dir;
    Command report = f.link->NewCommand(73, "5,10,SignRep", true);
    (void)PornesteExtragereFisiereXml(*f.link, report, info, dir.path().string(), "Z5-10");
    auto made = device::testing::namesIn(dir.path());
    if (made.size() > 1 || (made.size() == 1 && made[0] != "Z5-10") ||
        device::testing::hasTemporaryFiles(dir / "Z5-10"))
        std::abort();
    for (const auto &name : device::testing::namesIn(dir / "Z5-10"))
        if (!std::filesystem::is_regular_file(dir / ("Z5-10/" + name)))
            std::abort();
    return 0;
}

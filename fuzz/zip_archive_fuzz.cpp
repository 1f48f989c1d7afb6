// A release archive as the release server may hand it out (damaged, crafted or merely odd):
// the ZIP reader under the inspection, and the extraction of what the inspection accepted.
// Whatever the archive, nothing is written outside the payload folder, and what is written
// there is exactly the inspected files with their recorded sizes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_files.h"
#include "morvane/updater/archive.h"
#include "morvane/updater/release.h"

using namespace morvane::updater;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const fs::path work = morvane::fuzzing::folder("zip");
    static const releaseTarget target = *resolveTarget("linux", "amd64");
    const fs::path archive = work / "morvane.zip", payload = work / "payload";
    morvane::fuzzing::writeFile(archive,
                                std::string_view(reinterpret_cast<const char *>(data), size));

    auto inspected = inspectArchive(archive, target);
    if (!inspected.ok())
        return 0;
    if (inspected->executable.relativePath != target.executable)
        std::abort();
    fs::create_directory(payload);
    if (extractArchive(archive, payload, inspected->entries).ok()) {
        std::map<std::string, uint64_t> expected;
        for (const auto &e : inspected->entries)
            expected[e.relativePath] = e.size;
        size_t files = 0;
        for (const auto &e : fs::recursive_directory_iterator(payload)) {
            if (e.is_directory())
                continue;
            auto found = expected.find(fs::relative(e.path(), payload).generic_string());
            if (!e.is_regular_file() || found == expected.end() || e.file_size() != found->second)
                std::abort();
            ++files;
        }
        if (files != expected.size())
            std::abort();
    }
    std::error_code ec;
    fs::remove_all(payload, ec);
    for (const auto &e : fs::directory_iterator(work))
        if (e.path() != archive)
            std::abort(); // something was written beside the payload
    return 0;
}

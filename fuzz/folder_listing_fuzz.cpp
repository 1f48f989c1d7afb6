// Request paths for the listings of the response and executed folders, as the engine decodes
// them from the request target: whatever the path, nothing outside the listed folder is ever
// served (a file beside it, and one a symbolic link inside it points to, carry a marker that
// must never appear in a reply), and a listing or a file comes back only with 200.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_files.h"
#include "morvane/http/folder_listing.h"
#include "morvane/http/request.h"

using namespace morvane::http;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = "SECRET-BESIDE-THE-FOLDER";

// raspuns/ with files, a sub-folder, names that need escaping and links that lead out; the
// marked files beside it. Made once, left for the end of the process.
std::string makeTree() {
    fs::path root(morvane::fuzzing::folder("listing"));
    fs::create_directories(root / "raspuns" / "sub dir");
    fs::create_directories(root / "raspuns-alt");
    auto write = [](const fs::path &p, std::string_view text) { std::ofstream(p) << text; };
    write(root / "raspuns" / "bon_1.txt", "raspuns 1\n");
    write(root / "raspuns" / "r.json", "{\"ok\":true}\n");
    write(root / "raspuns" / "a%2fb <&>.txt", "escapat\n");
    write(root / "raspuns" / "sub dir" / "bon_2.txt", "raspuns 2\n");
    write(root / "secret.txt", kMarker);
    write(root / "raspuns-alt" / "x.txt", kMarker);
    fs::create_symlink(root / "secret.txt", root / "raspuns" / "link-out.txt");
    fs::create_symlink(root, root / "raspuns" / "link-up");
    fs::create_symlink("../raspuns-alt", root / "raspuns" / "link-rel");
    return (root / "raspuns").string();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const Handler *listing = new Handler(FolderListing("/raspuns", makeTree()));
    std::string_view target(reinterpret_cast<const char *>(data), size);
    Request r;
    r.Method = !target.empty() && (target[0] & 1) ? "HEAD" : "GET";
    r.Target = std::string(target);
    size_t q = target.find('?');
    auto path = DecodePath(target.substr(0, q));
    if (!path)
        return 0;
    r.Path = "/raspuns" + (path->starts_with('/') ? *path : "/" + *path);
    if (q != std::string_view::npos)
        r.RawQuery = std::string(target.substr(q + 1));
    RecordingWriter w;
    (*listing)(w, r);
    if (w.body.find(kMarker) != std::string::npos)
        std::abort();
    if (w.status != 200 && w.status != 301 && w.status != 400 && w.status != 404 && w.status != 500)
        std::abort();
    return 0;
}

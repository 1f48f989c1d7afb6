#include "curl_library.h"

#include <string>

namespace morvane::util {

namespace {

Result<const CurlLibrary *> open() {
    // Kept open for the life of the process: handles and callbacks may outlive any caller.
    const CurlLibrary *lib = TRY(detail::OpenSymbolTable<CurlLibrary>(
        MORVANE_CURL_SONAME, "libcurl",
        [](CurlLibrary &lib, auto bind) { MORVANE_CURL_FUNCTIONS(MORVANE_LIBRARY_BIND) }));
    if (CURLcode rc = lib->curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        return Error(std::string("libcurl: ") + lib->curl_easy_strerror(rc));
    return lib;
}

} // namespace

Result<const CurlLibrary *> OpenCurl() {
    static const Result<const CurlLibrary *> opened = open();
    return opened;
}

} // namespace morvane::util

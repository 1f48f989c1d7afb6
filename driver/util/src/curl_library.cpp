#include "morvane/util/curl_library.h"

#include <string>

#include "library_symbols.h"

namespace morvane::util {

namespace {

// The table with curl_global_init, which is called once, before any other function.
struct CurlTable : CurlLibrary {
    decltype(&::curl_global_init) globalInit = nullptr;
};

Result<const CurlLibrary *> open() {
    // Kept open for the life of the process: handles and callbacks may outlive any caller.
    const CurlTable *lib = TRY(detail::OpenSymbolTable<CurlTable>(
        MORVANE_CURL_SONAME, "libcurl", [](CurlTable &t, auto bind) {
            bind(t.easy_init, "curl_easy_init");
            bind(t.easy_cleanup, "curl_easy_cleanup");
            bind(t.easy_setopt, "curl_easy_setopt");
            bind(t.easy_getinfo, "curl_easy_getinfo");
            bind(t.easy_strerror, "curl_easy_strerror");
            bind(t.multi_init, "curl_multi_init");
            bind(t.multi_cleanup, "curl_multi_cleanup");
            bind(t.multi_add_handle, "curl_multi_add_handle");
            bind(t.multi_remove_handle, "curl_multi_remove_handle");
            bind(t.multi_perform, "curl_multi_perform");
            bind(t.multi_info_read, "curl_multi_info_read");
            bind(t.multi_poll, "curl_multi_poll");
            bind(t.multi_wakeup, "curl_multi_wakeup");
            bind(t.multi_strerror, "curl_multi_strerror");
            bind(t.slist_append, "curl_slist_append");
            bind(t.slist_free_all, "curl_slist_free_all");
            bind(t.url, "curl_url");
            bind(t.url_cleanup, "curl_url_cleanup");
            bind(t.url_set, "curl_url_set");
            bind(t.url_get, "curl_url_get");
            bind(t.url_strerror, "curl_url_strerror");
            bind(t.free, "curl_free");
            bind(t.globalInit, "curl_global_init");
        }));
    if (CURLcode rc = lib->globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        return Error(std::string("libcurl: ") + lib->easy_strerror(rc));
    return lib;
}

} // namespace

Result<const CurlLibrary *> OpenCurl() {
    static const Result<const CurlLibrary *> opened = open();
    return opened;
}

} // namespace morvane::util

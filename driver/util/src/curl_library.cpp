#include "morvane/util/curl_library.h"

#include <dlfcn.h>

#include <string>

#include "library_symbols.h"

namespace morvane::util {

namespace {

Result<const CurlLibrary *> open() {
    // Kept open for the life of the process: handles and callbacks may outlive any caller.
    void *handle = ::dlopen(MORVANE_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return Error(std::string("libcurl: ") + ::dlerror());
    static CurlLibrary lib;
    std::string missing;
    auto bind = [&](auto &fn, const char *name) { detail::bindSymbol(handle, fn, name, missing); };
    bind(lib.easy_init, "curl_easy_init");
    bind(lib.easy_cleanup, "curl_easy_cleanup");
    bind(lib.easy_setopt, "curl_easy_setopt");
    bind(lib.easy_getinfo, "curl_easy_getinfo");
    bind(lib.easy_strerror, "curl_easy_strerror");
    bind(lib.multi_init, "curl_multi_init");
    bind(lib.multi_cleanup, "curl_multi_cleanup");
    bind(lib.multi_add_handle, "curl_multi_add_handle");
    bind(lib.multi_remove_handle, "curl_multi_remove_handle");
    bind(lib.multi_perform, "curl_multi_perform");
    bind(lib.multi_info_read, "curl_multi_info_read");
    bind(lib.multi_poll, "curl_multi_poll");
    bind(lib.multi_wakeup, "curl_multi_wakeup");
    bind(lib.multi_strerror, "curl_multi_strerror");
    bind(lib.slist_append, "curl_slist_append");
    bind(lib.slist_free_all, "curl_slist_free_all");
    bind(lib.url, "curl_url");
    bind(lib.url_cleanup, "curl_url_cleanup");
    bind(lib.url_set, "curl_url_set");
    bind(lib.url_get, "curl_url_get");
    bind(lib.url_strerror, "curl_url_strerror");
    bind(lib.free, "curl_free");
    decltype(&::curl_global_init) globalInit = nullptr;
    bind(globalInit, "curl_global_init");
    if (!missing.empty())
        return Error("libcurl: " MORVANE_CURL_SONAME " lacks " + missing);
    if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        return Error(std::string("libcurl: ") + lib.easy_strerror(rc));
    return &lib;
}

} // namespace

Result<const CurlLibrary *> OpenCurl() {
    static const Result<const CurlLibrary *> opened = open();
    return opened;
}

} // namespace morvane::util

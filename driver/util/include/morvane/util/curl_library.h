// libcurl, opened the first time the driver sends a request or reads a URL with it. Linked in,
// it would load with every start of the driver, together with the two dozen libraries it
// needs itself (TLS, Kerberos, LDAP, SSH, IDN ...), which costs a start more processor time
// than all of the start's own work; many runs never send a request at all.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "morvane/core/result.h"

namespace morvane::util {

// The libcurl functions the driver calls, with the signatures of libcurl's own header.
struct CurlLibrary {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_strerror) multi_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_strerror) url_strerror;
    decltype(&::curl_free) free;
};

// The library, opened and globally initialised once for the whole process (from any thread);
// an error says why it cannot be used, the same error on every call.
Result<const CurlLibrary *> OpenCurl();

// A URL handle of `curl` that cleans up after itself (empty when out of memory).
using CurlUrl = std::unique_ptr<CURLU, decltype(&::curl_url_cleanup)>;
inline CurlUrl NewCurlUrl(const CurlLibrary &curl) { return CurlUrl(curl.url(), curl.url_cleanup); }

} // namespace morvane::util

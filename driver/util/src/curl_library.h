// libcurl, opened the first time the driver sends a request or reads a URL with it. Linked in,
// it would load with every start of the driver, together with the two dozen libraries it
// needs itself (TLS, Kerberos, LDAP, SSH, IDN ...), which costs a start more processor time
// than all of the start's own work; many runs never send a request at all. Private to util:
// the rest of the driver sends through the HTTPS client and reads URLs with ParseUrl and
// ResolveUrl (morvane/util/https_client.h).
#pragma once

#include <curl/curl.h>

#include <memory>

#include "library_symbols.h"

// The libcurl functions the driver calls; curl_global_init is called once, before any other.
#define MORVANE_CURL_FUNCTIONS(X)                                                                  \
    X(curl_easy_init)                                                                              \
    X(curl_easy_cleanup)                                                                           \
    X(curl_easy_setopt)                                                                            \
    X(curl_easy_getinfo)                                                                           \
    X(curl_easy_strerror)                                                                          \
    X(curl_multi_init)                                                                             \
    X(curl_multi_cleanup)                                                                          \
    X(curl_multi_add_handle)                                                                       \
    X(curl_multi_remove_handle)                                                                    \
    X(curl_multi_perform)                                                                          \
    X(curl_multi_info_read)                                                                        \
    X(curl_multi_poll)                                                                             \
    X(curl_multi_wakeup)                                                                           \
    X(curl_multi_strerror)                                                                         \
    X(curl_slist_append)                                                                           \
    X(curl_slist_free_all)                                                                         \
    X(curl_url)                                                                                    \
    X(curl_url_cleanup)                                                                            \
    X(curl_url_set)                                                                                \
    X(curl_url_get)                                                                                \
    X(curl_url_strerror)                                                                           \
    X(curl_free)                                                                                   \
    X(curl_global_init)

namespace morvane::util {

struct CurlLibrary {
    MORVANE_CURL_FUNCTIONS(MORVANE_LIBRARY_MEMBER)
};

// The library, opened and globally initialised once for the whole process (from any thread);
// an error says why it cannot be used, the same error on every call.
Result<const CurlLibrary *> OpenCurl();

// A URL handle of `curl` that cleans up after itself (empty when out of memory).
using CurlUrl = std::unique_ptr<CURLU, decltype(&::curl_url_cleanup)>;
inline CurlUrl NewCurlUrl(const CurlLibrary &curl) {
    return CurlUrl(curl.curl_url(), curl.curl_url_cleanup);
}

} // namespace morvane::util

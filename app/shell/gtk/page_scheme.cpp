/*
 * Answers requests for "morvane" addresses from the resources built into the executable.
 * RegisterPageScheme connects the scheme to serve, which turns an address into a resource path,
 * looks it up and sends the result through finish, so error answers carry the same security
 * headers as files. PageSchemeText and PageSchemeIcon read single resources for other callers;
 * finish uses the former for its policy.
 */
#include "page_scheme.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "page_paths.h"

namespace morvane::app {

namespace {

constexpr const char *kPageRoot = "/morvane/page";

// Borrows the body, which the caller releases. A null body gives an empty stream with a length of
// 0.
void finish(WebKitURISchemeRequest *request, int status, const char *reason, GBytes *body,
            const char *type) {
    // Built at the first request and kept, as the resource cannot change while the program runs.
    static const std::string policy = PolicyHeader(PageSchemeText("/morvane/csp.txt"));
    gsize size = body ? g_bytes_get_size(body) : 0;
    GInputStream *stream =
        body ? g_memory_input_stream_new_from_bytes(body) : g_memory_input_stream_new();
    WebKitURISchemeResponse *response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes over the headers, so they are not freed here, unlike the response and the
    // stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void serve(WebKitURISchemeRequest *request, gpointer) {
    const char *method = webkit_uri_scheme_request_get_http_method(request);
    if (g_strcmp0(method, "GET") != 0) {
        finish(request, 405, "Method Not Allowed", nullptr, "text/plain; charset=utf-8");
        return;
    }
    // The host must be the page's own; the path is read from the address as written.
    const char *uri = webkit_uri_scheme_request_get_uri(request);
    GUri *parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    std::optional<std::string> path;
    // An address that cannot be parsed, a foreign host and a path that PageFilePath refuses all
    // leave the path empty and end as 404.
    if (parsed && g_strcmp0(g_uri_get_host(parsed), "app") == 0)
        path = PageFilePath(g_uri_get_path(parsed));
    if (parsed)
        g_uri_unref(parsed);
    GBytes *body = nullptr;
    if (path) {
        // A path of "/index.html" is looked up as "/morvane/page/index.html", so resources outside
        // that folder, such as the policy text, are not addressed by plain page paths.
        std::string resource = std::string(kPageRoot) + *path;
        body = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    }
    if (!body) {
        finish(request, 404, "Not Found", nullptr, "text/plain; charset=utf-8");
        return;
    }
    std::string type(PageContentType(*path));
    finish(request, 200, "OK", body, type.c_str());
    g_bytes_unref(body);
}

} // namespace

// Must run before the first load. Marking the scheme as secure lets the page use features that
// WebKit keeps for secure origins, and the CORS mark lets it make cross-origin style requests to
// the scheme.
void RegisterPageScheme(WebKitWebContext *context) {
    webkit_web_context_register_uri_scheme(context, "morvane", serve, nullptr, nullptr);
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "morvane");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "morvane");
}

std::string PageSchemeText(const char *resource) {
    GBytes *data = g_resources_lookup_data(resource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!data)
        return {};
    gsize size = 0;
    const char *bytes = static_cast<const char *>(g_bytes_get_data(data, &size));
    // Copied by length, because resource data need not end in a zero byte.
    std::string out(bytes, size);
    g_bytes_unref(data);
    return out;
}

GdkPixbuf *PageSchemeIcon(const char *resource) {
    return gdk_pixbuf_new_from_resource(resource, nullptr);
}

} // namespace morvane::app

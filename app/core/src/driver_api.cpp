/*
 * Carries a page's device request to the driver's HTTP interface on the loopback address and
 * brings back its status and body. The page's arguments are first decoded into a request; sending
 * then checks it against the permitted methods and paths, builds the URL, headers and body, and
 * runs one blocking transfer. Callbacks collect the reply in an object on the sender's stack, and
 * their notes decide how a failure is worded. A reply with an HTTP error status is still an
 * answer, not a failure.
 */
#include "morvane/app/driver_api.h"

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "morvane/app/json_value.h"
#include "morvane/core/text.h"

namespace morvane::app {

namespace {

constexpr std::string_view kNoAnswer = "Driverul nu a răspuns: ";
constexpr std::string_view kUnreadable = "Răspunsul driverului nu poate fi citit: ";

Error argumentMissing(const PageArgs &args, const std::string &field) {
    return Error("Comanda " + args.command() + ": argumentul " + field + " lipsește.");
}

// Appends to `out` and recurses into arrays and objects, with no spaces between tokens. Object
// keys keep the order of their first appearance unless `sortKeys` is set, which then applies at
// every level.
void writeCompact(const JsonNode &node, bool sortKeys, std::string &out) {
    switch (node.kind) {
    case JsonKind::Null:
        out += "null";
        return;
    case JsonKind::Bool:
        out += node.boolean ? "true" : "false";
        return;
    case JsonKind::Number:
        // The number's source text is copied, so no digits are lost through a conversion to
        // floating point.
        out += node.text;
        return;
    case JsonKind::String:
        out += JsonQuote(node.text, false);
        return;
    case JsonKind::Array:
        out += '[';
        for (size_t i = 0; i < node.items.size(); ++i) {
            if (i)
                out += ',';
            writeCompact(node.items[i], sortKeys, out);
        }
        out += ']';
        return;
    case JsonKind::Object: {
        // Of a repeated key the last value counts, as for any reader of the text.
        std::vector<std::pair<std::string_view, const JsonNode *>> members;
        // Maps a key to its place in `members`, so a repeat replaces the value but keeps the first
        // position: {"a":1,"b":2,"a":3} is written as {"a":3,"b":2}.
        std::map<std::string_view, size_t> at;
        for (const auto &m : node.members) {
            auto [it, added] = at.try_emplace(m.first, members.size());
            if (added)
                members.emplace_back(m.first, &m.second);
            else
                members[it->second].second = &m.second;
        }
        if (sortKeys)
            std::sort(members.begin(), members.end(),
                      [](const auto &a, const auto &b) { return a.first < b.first; });
        out += '{';
        for (size_t i = 0; i < members.size(); ++i) {
            if (i)
                out += ',';
            out += JsonQuote(members[i].first, false);
            out += ':';
            writeCompact(*members[i].second, sortKeys, out);
        }
        out += '}';
        return;
    }
    }
}

// The state of one call, seen by the library's callbacks.
struct Exchange {
    std::string body;
    bool overLimit = false;
    // The status of the reply head being read, and whether a final head (not 1xx) has ended.
    long headStatus = 0;
    bool headArrived = false;
};

size_t onBody(char *data, size_t size, size_t count, void *user) {
    auto &x = *static_cast<Exchange *>(user);
    size_t n = size * count;
    // Checked before appending, so the kept body never exceeds the limit, while one of exactly the
    // limit passes. This also covers replies that declare no length.
    if (x.body.size() + n > kDriverApiBodyLimit) {
        x.overLimit = true;
        return 0; // ends the transfer with a write error
    }
    x.body.append(data, n);
    return n;
}

size_t onHeader(char *data, size_t size, size_t count, void *user) {
    auto &x = *static_cast<Exchange *>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        size_t space = line.find(' ');
        // Each status line starts a new head: "HTTP/1.1 404 Not Found" has its first space at 8,
        // and the three characters after it give 404. A line without a space gives 0, which never
        // counts as a final head.
        x.headStatus =
            space == std::string_view::npos
                ? 0
                : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    } else if ((line == "\r\n" || line == "\n") && x.headStatus >= 200) {
        x.headArrived = true;
    }
    return n;
}

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

std::string escaped(CURL *curl, const std::string &text) {
    // A length of 0 makes the library measure the string itself, which still gives an empty result
    // for an empty text.
    char *e = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
    if (!e)
        return {};
    std::string out(e);
    curl_free(e);
    return out;
}

} // namespace

// The library's global setup must run once per process; callers arriving together wait until the
// first has finished. Sending calls this too, so it does not depend on an AppCore having been
// built.
void InitDriverApiClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string CompactJson(const JsonNode &node, bool sortKeys) {
    std::string out;
    writeCompact(node, sortKeys, out);
    return out;
}

// Checks the shape only; whether the method and path are permitted is decided by
// check_driver_operation when the request is sent. Errors name the nested field, such as the key
// followed by ".path".
Result<DeviceRequest> DecodeDeviceRequest(const PageArgs &args, std::string_view key) {
    const JsonNode *root = TRY(args.value(key));
    std::string name(key);
    if (root->kind != JsonKind::Object)
        return args.invalid(name, "un obiect");
    DeviceRequest request;
    for (const char *field : {"method", "path"}) {
        const JsonNode *v = root->exactMember(field);
        if (!v)
            return argumentMissing(args, name + "." + field);
        if (v->kind != JsonKind::String)
            return args.invalid(name + "." + field, "un text");
        (std::string_view(field) == "method" ? request.method : request.path) = v->text;
    }
    if (const JsonNode *query = root->exactMember("query")) {
        if (query->kind != JsonKind::Array)
            return args.invalid(name + ".query", "o listă de perechi de texte");
        // Pairs rather than an object keep the order and allow repeated names:
        // [["a","1"],["a","2"]] gives two entries. One malformed pair fails the whole request.
        for (const auto &pair : query->items) {
            if (pair.kind != JsonKind::Array || pair.items.size() != 2 ||
                pair.items[0].kind != JsonKind::String || pair.items[1].kind != JsonKind::String)
                return args.invalid(name + ".query", "o listă de perechi de texte");
            request.query.emplace_back(pair.items[0].text, pair.items[1].text);
        }
    }
    // A null body counts as none, whereas a null `query` is refused above because it is not an
    // array.
    if (const JsonNode *body = root->exactMember("body"); body && !body->isNull())
        request.body = *body;
    return request;
}

Json DriverApiResponseJson(const DriverApiResponse &response) {
    return Json::object({{"status", Json(unsigned{response.status})}, {"body", response.body}});
}

// The path must equal a listed entry as a whole, so query arguments have to travel in
// `request.query`.
Status check_driver_operation(const DeviceRequest &request) {
    if (request.method != "GET" && request.method != "POST")
        return Error("Operația nu este permisă.");
    if (std::find(DRIVER_API_PATHS.begin(), DRIVER_API_PATHS.end(), request.path) ==
        DRIVER_API_PATHS.end())
        return Error("Operația " + request.path + " nu este cunoscută.");
    return {};
}

Result<DriverApiResponse> send_driver_api_request(uint64_t port, const std::string &token,
                                                  const DeviceRequest &request,
                                                  const DriverApiOptions &options) {
    // Refused before a handle exists, so an operation that is not permitted never reaches the
    // driver.
    TRY(check_driver_operation(request));
    InitDriverApiClient();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return Error(std::string(kNoAnswer) + "clientul HTTP nu a putut fi pregătit");
    CURL *c = curl.get();

    std::string url = "http://127.0.0.1:" + std::to_string(port) + request.path;
    // Names and values are escaped separately, so a "&" or "=" inside them cannot split a pair:
    // ("a", "1&2") becomes "?a=1%262".
    for (size_t i = 0; i < request.query.size(); ++i) {
        url += i == 0 ? '?' : '&';
        url += escaped(c, request.query[i].first);
        url += '=';
        url += escaped(c, request.query[i].second);
    }

    curl_slist *raw = nullptr;
    std::string tokenHeader = "X-Morvane-App-Token: " + token;
    raw = curl_slist_append(raw, tokenHeader.c_str());
    std::string body;
    bool post = request.method == "POST";
    if (post) {
        raw = curl_slist_append(raw, "Content-Type: application/json");
        // The library would otherwise hold a larger body back for a "100 Continue".
        raw = curl_slist_append(raw, "Expect:");
        // A body given with a GET is ignored; a POST without one sends zero bytes.
        if (request.body)
            body = CompactJson(*request.body, false);
    }
    // The library does not copy the header list, so it must live until the transfer has ended.
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

    Exchange exchange;
    char errorText[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Straight to 127.0.0.1 whatever the proxy variables say: the token never reaches a proxy.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Keeps the library from using signals for its timeouts, which would be unsafe in a process
    // with many threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Bounds the whole transfer, connecting and reading the body included.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.limit.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kDriverApiBodyLimit));
    if (post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // The library keeps only this pointer, so `body` must stay unchanged until the transfer
        // ends. The size set above is used instead of searching for a terminating zero.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // A declared length over the limit is refused as soon as the head says it.
        bool tooLarge = exchange.overLimit || rc == CURLE_FILESIZE_EXCEEDED;
        std::string why = tooLarge ? "corpul răspunsului depășește " +
                                         std::to_string(kDriverApiBodyLimit) + " octeți"
                          : errorText[0] ? std::string(errorText)
                                         : std::string(curl_easy_strerror(rc));
        // Once a final head has ended, the driver did answer, so a connection broken in the body
        // is worded as unreadable and a refused connection as no answer. The size test is needed
        // too, because a declared length can end the transfer before the head's blank line is
        // seen.
        return Error(std::string(exchange.headArrived || tooLarge ? kUnreadable : kNoAnswer) + why);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Tested before parsing, because a body that is not JSON is handed on as a text value.
    if (!isValidUtf8(exchange.body))
        return Error(std::string(kUnreadable) + "corpul răspunsului nu este text UTF-8");

    DriverApiResponse response;
    response.status = static_cast<uint16_t>(status);
    auto parsed = ParseJson(exchange.body);
    // The body is moved from only when parsing failed; it then reaches the page as one JSON string
    // instead of an error.
    response.body =
        parsed.ok() ? JsonFromNode(*parsed, JsonKeys::AsWritten) : Json(std::move(exchange.body));
    return response;
}

} // namespace morvane::app

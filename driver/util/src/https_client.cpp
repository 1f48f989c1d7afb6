/*
 * Sends one HTTP or HTTPS request through a libcurl opened at run time, and offers URL, status and
 * form helpers beside it. A send checks the request, builds the header list, sets the options on
 * an easy handle and drives it on a private multi handle until it finishes, fails, is cancelled or
 * waits too long for an answer. The callbacks libcurl calls meanwhile share one state object on
 * the sender's stack: they feed the request body, collect headers and body, and note when the
 * request was sent. Callbacks can return only a number, so they leave their errors in that state,
 * and the last step turns it into a response or an error.
 */
#include "morvane/util/https_client.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "curl_library.h"
#include "morvane/core/discard.h"
#include "morvane/core/text.h"

namespace morvane::util {

// Becomes the cause of the error when the answer deadline passes, which sets this case apart from
// libcurl's own time-outs.
const Error ErrAnswerTimeout("timeout awaiting response headers");

namespace {

using SteadyClock = std::chrono::steady_clock;

using Easy = std::unique_ptr<CURL, decltype(&::curl_easy_cleanup)>;
using Multi = std::unique_ptr<CURLM, decltype(&::curl_multi_cleanup)>;
using Slist = std::unique_ptr<curl_slist, decltype(&::curl_slist_free_all)>;

// Lets a context's end wake the transfer loop; the loop clears `multi` before it goes away,
// so a late callback finds nothing to wake.
struct Waker {
    explicit Waker(const CurlLibrary &library) : curl(library) {}
    const CurlLibrary &curl;
    // Held during curl_multi_wakeup as well, so clear() cannot return while another thread is
    // still using the handle.
    std::mutex mu;
    CURLM *multi = nullptr;
    void wake() {
        std::lock_guard lock(mu);
        if (multi)
            curl.curl_multi_wakeup(multi);
    }
    void clear() {
        std::lock_guard lock(mu);
        multi = nullptr;
    }
};

// The state of one exchange, shared with libcurl's callbacks.
struct Transfer {
    explicit Transfer(const CurlLibrary &lib) : curl(lib) {}
    // Not copyable: libcurl holds raw pointers to this object and to errbuf, and the destructor
    // frees connectTo, which a copy would free twice.
    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;
    const CurlLibrary &curl;
    const HttpsRequest *request = nullptr;
    CURL *easy = nullptr;
    // Bytes of request body to send; onRead counts bodySent up to it.
    uint64_t bodySize = 0;
    size_t maxBody = SIZE_MAX;
    HttpsResponse response;
    uint64_t bodySent = 0;
    // When the request was completely handed over; the answer time-out counts from here. Empty
    // while the body is still being sent, so a slow upload does not use up that time.
    std::optional<SteadyClock::time_point> sentAt;
    // Set by the first header line, even one of an interim 1xx answer, and it ends the answer
    // time-out.
    bool answerBegun = false;
    bool headChecked = false;
    // The caller's own error from the body reader, kept because libcurl would report only an
    // aborted callback.
    std::optional<Error> readError;
    std::optional<Error> answerError; // of the head check or the body writer
    char errbuf[CURL_ERROR_SIZE] = {};
    // Owned here, since libcurl uses the list during the transfer without copying it.
    curl_slist *connectTo = nullptr;
    ~Transfer() { curl.curl_slist_free_all(connectTo); }
};

// Adds one header line, already stripped of its line end, to the response. The line must not be
// empty, because front() is read below; onHeader sends empty lines to checkHead instead. Repeated
// headers stay separate entries in the order received.
void addHeaderLine(HttpsResponse &r, std::string_view line) {
    if (startsWith(line, "HTTP/")) {
        // A new status line (a later response after an interim one): start over.
        r.headers.clear();
        auto sp = line.find(' ');
        // From "HTTP/1.1 404 Not Found" rest is "404 Not Found" and the reason becomes "Not
        // Found". With no second space, as in "HTTP/2 200", the reason is empty.
        auto rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
        auto sp2 = rest.find(' ');
        r.reason =
            sp2 == std::string_view::npos ? std::string() : std::string(rest.substr(sp2 + 1));
        return;
    }
    // A line that starts with a blank continues the previous header: "X: a" followed by "  b"
    // gives the value "a b".
    if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
        r.headers.back().second += " " + std::string(trimSpace(line));
        return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(trimSpace(line.substr(colon + 1))));
}

// The end of a header block: the head check sees a final answer (not an interim 1xx one).
bool checkHead(Transfer *t) {
    long status = 0;
    t->curl.curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // The head of an interim answer passes unchecked; the final status line will clear its
    // headers.
    if (status >= 100 && status < 200)
        return true;
    t->headChecked = true;
    if (!t->request->onHead)
        return true;
    // Filled in before the call so that onHead can judge the status as well as the headers.
    // finish() sets it again for requests without a head check.
    t->response.status = static_cast<int>(status);
    if (auto checked = t->request->onHead(t->response); !checked.ok()) {
        t->answerError = checked.error();
        return false;
    }
    return true;
}

size_t onHeader(char *data, size_t size, size_t n, void *user) {
    auto *t = static_cast<Transfer *>(user);
    t->answerBegun = true;
    std::string_view line(data, size * n);
    // libcurl passes each header line with its line end. What is empty after stripping is the
    // blank line that closes the header block.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (!line.empty())
        addHeaderLine(t->response, line);
    else if (!checkHead(t))
        return 0;
    return size * n;
}

size_t onBody(char *data, size_t size, size_t n, void *user) {
    auto *t = static_cast<Transfer *>(user);
    size_t len = size * n;
    // With a writer the body goes straight to the caller: response.body stays empty and maxBody
    // does not apply.
    if (t->request->bodyWriter) {
        if (auto written = t->request->bodyWriter(std::string_view(data, len)); !written.ok()) {
            t->answerError = written.error();
            return 0;
        }
        return len;
    }
    auto &body = t->response.body;
    // The min keeps the subtraction from wrapping below zero. With maxBody 10 and 8 bytes stored,
    // room is 2: a chunk of 5 adds 2 bytes and marks the body truncated, while a chunk of 2 fits
    // exactly and does not.
    size_t room = t->maxBody - std::min(t->maxBody, body.size());
    if (len > room) {
        body.append(data, room);
        t->response.bodyTruncated = true;
        return 0; // ends the transfer; the answer so far is the result
    }
    body.append(data, len);
    return len;
}

size_t onRead(char *buf, size_t size, size_t n, void *user) {
    auto *t = static_cast<Transfer *>(user);
    const HttpsRequest &req = *t->request;
    uint64_t left = t->bodySize - t->bodySent;
    // Bounded by both the rest of the body and libcurl's buffer. A body of 40000 bytes with a
    // 16384-byte buffer goes out as 16384, 16384 and 7232.
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, size * n));
    size_t got = 0;
    if (req.bodyReader) {
        auto r = req.bodyReader(buf, want);
        if (!r.ok()) {
            t->readError = r.error();
            return CURL_READFUNC_ABORT;
        }
        // Capped so that a reader claiming more than it was asked for cannot push bodySent past
        // bodySize, which would wrap the subtraction above.
        got = std::min(*r, want);
    } else {
        // In this branch bodySize equals body.size(), as send() sets it, so the offset stays
        // within the body.
        got = std::min<size_t>(want, req.body.size() - t->bodySent);
        std::copy_n(req.body.data() + t->bodySent, got, buf);
    }
    t->bodySent += got;
    // The last byte has now been handed to libcurl, so the wait for the answer starts.
    if (t->bodySent == t->bodySize && !t->sentAt)
        t->sentAt = SteadyClock::now();
    return got;
}

// Called right before a request without a body goes out.
int onPrereq(void *user, char *, char *, int, int) {
    auto *t = static_cast<Transfer *>(user);
    // A request with a body gets its time from onRead instead, once its last byte is handed over.
    if (t->bodySize == 0 && !t->sentAt)
        t->sentAt = SteadyClock::now();
    return CURL_PREREQFUNC_OK;
}

// The code is a CURLcode, or 0 where none fits, as for a rejected header or an error of the multi
// handle.
Error transportError(std::string text, int code) {
    return Error::withDetail(std::move(text), HttpsTransportDetail{code});
}

bool hasHeader(const HttpHeaders &headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto &h) { return equalFold(h.first, name); });
}

// Turns the request's headers into a libcurl list. The caller must keep the returned list until
// the transfer ends, because CURLOPT_HTTPHEADER stores only the pointer.
Result<Slist> buildHeaders(const CurlLibrary &curl, const HttpsRequest &req) {
    Slist list(nullptr, curl.curl_slist_free_all);
    auto add = [&](const std::string &line) {
        // On failure this returns null and leaves the old list intact, so `list` still owns it and
        // frees it.
        curl_slist *next = curl.curl_slist_append(list.get(), line.c_str());
        if (next) {
            // Ownership is given up before the reset, which would otherwise free the nodes that
            // `next` still contains.
            Discard(list.release(), "the old head is part of `next` now");
            list.reset(next);
        }
        return next != nullptr;
    };
    for (const auto &[name, value] : req.headers) {
        // A line break in a name or value would start another header line, and a colon in the name
        // would move the point where name and value are split.
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos)
            return transportError("invalid header field name " + quote(name), 0);
        if (value.find_first_of("\r\n") != std::string::npos)
            return transportError("invalid header field value for " + quote(name), 0);
        // "Name;" sends a header with an empty value; "Name:" would remove it.
        if (!add(value.empty() ? name + ";" : name + ": " + value))
            return transportError("out of memory", CURLE_OUT_OF_MEMORY);
    }
    // Nothing the caller did not ask for: no "Expect: 100-continue" pause before the body, no
    // default "Accept" or form "Content-Type".
    std::vector<std::string> removals = {"Expect:"};
    if (!hasHeader(req.headers, "Accept"))
        removals.push_back("Accept:");
    if (!hasHeader(req.headers, "Content-Type"))
        removals.push_back("Content-Type:");
    for (const auto &r : removals)
        if (!add(r))
            return transportError("out of memory", CURLE_OUT_OF_MEMORY);
    return list;
}

// Picks the libcurl mode by method and body. The body decides first: a GET or HEAD that has one
// takes the POST path, and only the method word is replaced.
void setMethod(const CurlLibrary &curl, CURL *h, const HttpsRequest &req, uint64_t bodySize) {
    bool hasBody = bodySize > 0;
    if (req.method == "GET" && !hasBody) {
        curl.curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD" && !hasBody) {
        curl.curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST" || hasBody) {
        curl.curl_easy_setopt(h, CURLOPT_POST, 1L);
        // No POSTFIELDS is set here, so libcurl fetches the body through onRead. The size set here
        // lets it announce a Content-Length.
        if (hasBody) {
            curl.curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                  static_cast<curl_off_t>(bodySize));
        } else {
            // With POSTFIELDS set and size 0, libcurl sends an empty POST without asking onRead
            // for data.
            curl.curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
            curl.curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        }
        // Changes only the word in the request line. A PUT of 5 bytes is set up as a POST of size
        // 5 and then renamed.
        if (req.method != "POST")
            curl.curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else {
        // A method without a body, such as DELETE, keeps the handle's default GET behaviour under
        // its own name.
        curl.curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
}

void setProxy(const CurlLibrary &curl, CURL *h, const HttpsProxy &proxy) {
    switch (proxy.kind) {
    case HttpsProxy::Kind::None:
        curl.curl_easy_setopt(h, CURLOPT_PROXY, ""); // also ignores the environment's proxies
        break;
    case HttpsProxy::Kind::Fixed:
        curl.curl_easy_setopt(h, CURLOPT_PROXY, proxy.url.c_str());
        // Setting this option also overrides a no_proxy variable in the environment.
        curl.curl_easy_setopt(h, CURLOPT_NOPROXY, ""); // every host through it
        break;
    case HttpsProxy::Kind::Environment:
        break; // libcurl reads the proxy variables itself
    }
}

// Prepares the easy handle for one transfer. libcurl copies the string options but not the lists,
// the error buffer or the callback data, so `headers`, `resolve` and `t` must outlive the
// transfer.
void setOptions(CURL *h, Transfer &t, const HttpsClientOptions &o, curl_slist *headers,
                curl_slist *resolve) {
    const HttpsRequest &req = *t.request;
    const CurlLibrary &curl = t.curl;
    curl.curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl.curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which would affect the other threads of
    // the process.
    curl.curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A redirect comes back as an ordinary answer with its 3xx status and headers, left for the
    // caller to follow.
    curl.curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Together with the next option this gives each send its own connection, neither taken from a
    // pool nor left in one.
    curl.curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl.curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // Both the certificate chain and the host name are checked, and the next lines ask the same of
    // an HTTPS proxy.
    curl.curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl.curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl.curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!o.testCaFile.empty()) {
        curl.curl_easy_setopt(h, CURLOPT_CAINFO, o.testCaFile.c_str());
        // Drops the default certificate directory, so that the given file is not merely added to
        // it.
        curl.curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl.curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, o.testCaFile.c_str());
        curl.curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    }
    if (resolve)
        curl.curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    // Without this the proxy's reply to CONNECT would reach onHeader, where it would end the
    // answer time-out and be checked as if it were the server's answer.
    curl.curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    for (const auto &entry : o.testConnectTo)
        t.connectTo = curl.curl_slist_append(t.connectTo, entry.c_str());
    if (t.connectTo)
        curl.curl_easy_setopt(h, CURLOPT_CONNECT_TO, t.connectTo);
    setProxy(curl, h, o.proxy);
    // A value of 0 selects libcurl's default connect limit here, while 0 for the total time-out
    // below means no limit.
    curl.curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                          static_cast<long>(o.connectTimeout.count()));
    // Covers the whole transfer, including the time spent receiving the body.
    curl.curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.totalTimeout.count()));
    if (o.acceptCompressed)
        curl.curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl.curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    setMethod(curl, h, req, t.bodySize);
    curl.curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl.curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl.curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
    curl.curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl.curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl.curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl.curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl.curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl.curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
}

// The outcome of a finished transfer.
Result<HttpsResponse> finish(CURL *h, Transfer &t, CURLcode code) {
    const CurlLibrary &curl = t.curl;
    // The callbacks' errors come first: they are the reason the transfer stopped, and `code` shows
    // only that a callback ended it. The original error is kept as the cause.
    if (t.readError)
        return Error::withDetail(t.readError->text(), HttpsTransportDetail{code}, *t.readError);
    if (t.answerError)
        return Error::withDetail(t.answerError->text(), HttpsTransportDetail{code}, *t.answerError);
    // Reaching the body limit also ends in a write error, but one onBody caused on purpose, so the
    // shortened answer counts as a success.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.response.bodyTruncated)) {
        // The buffer usually names the concrete problem; the general text for the code stands in
        // when libcurl left it empty.
        std::string text = t.errbuf[0] ? std::string(t.errbuf) : curl.curl_easy_strerror(code);
        return transportError(std::move(text), code);
    }
    long status = 0;
    curl.curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    // Moves the response out, so `t.response` must not be read afterwards.
    return std::move(t.response);
}

// Runs the transfer on a multi handle so that the answer time-out and the context can end it
// at the right moment.
Result<HttpsResponse> run(CURL *h, Transfer &t, const HttpsClientOptions &o, const Context *ctx) {
    const CurlLibrary &curl = t.curl;
    Multi multi(curl.curl_multi_init(), curl.curl_multi_cleanup);
    if (!multi)
        return transportError("out of memory", CURLE_OUT_OF_MEMORY);
    curl.curl_multi_add_handle(multi.get(), h);
    // Shared with the context's callback, so a callback that runs late still finds a live Waker
    // even if this function has returned.
    auto waker = std::make_shared<Waker>(curl);
    waker->multi = multi.get();
    // Registered only after the handle is stored, so a context that ends from now on can already
    // wake the loop. One that ended earlier is caught by the done() check below.
    uint64_t callback = ctx ? ctx->onDone([waker] { waker->wake(); }) : 0;
    // Has to run before each return from here on, since nothing calls it automatically. The
    // callback is removed and the Waker cleared before `multi` goes away, and the easy handle is
    // detached before either handle is destroyed.
    auto cleanup = [&] {
        if (ctx)
            ctx->removeOnDone(callback);
        waker->clear();
        curl.curl_multi_remove_handle(multi.get(), h);
    };
    for (;;) {
        int running = 0;
        if (CURLMcode rc = curl.curl_multi_perform(multi.get(), &running); rc != CURLM_OK) {
            cleanup();
            return transportError(curl.curl_multi_strerror(rc), 0);
        }
        int queued = 0;
        // Read before the context is checked, so a transfer that finished just as the context
        // ended still returns its result.
        while (CURLMsg *msg = curl.curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                // Copied out first, because the message is no longer valid once cleanup() removes
                // the easy handle.
                CURLcode code = msg->data.result;
                cleanup();
                return finish(h, t, code);
            }
        }
        if (ctx && ctx->done()) {
            cleanup();
            Error cause = ctx->err().value_or(ErrCanceled);
            return Error::withDetail(cause.text(), HttpsTransportDetail{}, cause);
        }
        // An upper bound for one sleep; socket activity or a wake-up ends the poll sooner.
        auto wait = std::chrono::milliseconds(1000);
        // Applies only between the end of sending and the first header line; an answerTimeout of 0
        // turns it off. With a time-out of 3000 ms and a request sent 2400 ms ago, 600 ms are left
        // and replace the 1000 ms wait.
        if (o.answerTimeout.count() > 0 && t.sentAt && !t.answerBegun) {
            auto left = *t.sentAt + o.answerTimeout - SteadyClock::now();
            if (left <= SteadyClock::duration::zero()) {
                cleanup();
                return Error::withDetail(ErrAnswerTimeout.text(), HttpsTransportDetail{},
                                         ErrAnswerTimeout);
            }
            // Rounded up: 0.4 ms left would otherwise become a wait of 0, and the loop would spin
            // until the deadline.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
            wait = std::min(wait, ms);
        }
        if (CURLMcode rc = curl.curl_multi_poll(multi.get(), nullptr, 0,
                                                static_cast<int>(wait.count()), nullptr);
            rc != CURLM_OK) {
            cleanup();
            return transportError(curl.curl_multi_strerror(rc), 0);
        }
    }
}

} // namespace

// Returns a copy of the first header with this name, ignoring case; later ones of the same name
// are not looked at.
std::optional<std::string> HttpsResponse::header(std::string_view name) const {
    for (const auto &[k, v] : headers)
        if (equalFold(k, name))
            return v;
    return std::nullopt;
}

// Parses Content-Length strictly. A missing or empty value, a sign, a blank inside or another
// non-digit gives nullopt, so "12a" is not read as 12.
std::optional<uint64_t> HttpsResponse::declaredLength() const {
    auto value = header("Content-Length");
    if (!value || value->empty())
        return std::nullopt;
    uint64_t n = 0;
    for (char c : *value) {
        // The bound guarantees that n * 10 + 9 still fits. The largest value accepted is
        // 18446744073709551609; larger ones give nullopt instead of wrapping.
        if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10)
            return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

std::string HttpsResponse::statusText() const {
    // The server's own phrase wins. HTTP/2 answers carry none, so 404 then becomes "404 Not Found"
    // from the table, and a status the table lacks, such as 599, is just "599".
    std::string_view phrase = reason.empty() ? StatusReasonPhrase(status) : reason;
    std::string text = std::to_string(status);
    if (!phrase.empty())
        text += " " + std::string(phrase);
    return text;
}

// Performs the exchange and blocks until it ends. A null ctx means that only the time-outs can cut
// it short. An answer such as 404 or 500 is a successful result here, unless onHead rejects it.
Result<HttpsResponse> HttpsClient::send(const HttpsRequest &request, const Context *ctx) const {
    auto lib = OpenCurl();
    if (!lib.ok())
        return Error::withDetail(lib.error().text(), HttpsTransportDetail{CURLE_FAILED_INIT},
                                 lib.error());
    const CurlLibrary &curl = **lib;
    // For a plain body the size may stay 0 or must match exactly, because the body's own length is
    // what gets sent.
    if (!request.bodyReader && request.bodySize != 0 && request.bodySize != request.body.size())
        return transportError("body size does not match the body", 0);

    Easy easy(curl.curl_easy_init(), curl.curl_easy_cleanup);
    if (!easy)
        return transportError("out of memory", CURLE_OUT_OF_MEMORY);
    auto headers = TRY(buildHeaders(curl, request));
    // The handle keeps only a pointer to this list, so it lives in this scope until run() returns.
    Slist resolve(nullptr, curl.curl_slist_free_all);
    for (const auto &entry : options_.testResolve) {
        curl_slist *next = curl.curl_slist_append(resolve.get(), entry.c_str());
        if (!next)
            return transportError("out of memory", CURLE_OUT_OF_MEMORY);
        Discard(resolve.release(), "the old head is part of `next` now");
        resolve.reset(next);
    }
    Transfer t(curl);
    t.request = &request;
    // A reader's length cannot be measured, so the caller's figure is used. With a figure of 0 the
    // request goes out without a body and the reader is not called.
    t.bodySize = request.bodyReader ? request.bodySize : request.body.size();
    t.maxBody = options_.maxBodyBytes;
    t.easy = easy.get();
    setOptions(easy.get(), t, options_, headers.get(), resolve.get());
    return run(easy.get(), t, options_, ctx);
}

// Checks only that the library can be opened and has the needed functions; no connection is made.
Status HttpsAvailable() {
    TRY(OpenCurl());
    return okStatus();
}

Result<std::string> ResolveUrl(const std::string &base, const std::string &reference) {
    const CurlLibrary &curl = *TRY(OpenCurl());
    CurlUrl u = NewCurlUrl(curl);
    if (!u)
        return Error("out of memory");
    // The order matters: setting a URL on a handle that already holds one resolves the new one
    // against it. The flag lets through schemes that libcurl itself cannot transfer.
    for (const std::string *url : {&base, &reference})
        if (CURLUcode rc =
                curl.curl_url_set(u.get(), CURLUPART_URL, url->c_str(), CURLU_NON_SUPPORT_SCHEME);
            rc != CURLUE_OK)
            return Error("parse " + quote(*url) + ": " + curl.curl_url_strerror(rc));
    char *text = nullptr;
    if (curl.curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text)
        return Error("parse " + quote(reference) + ": no URL");
    // Copied before the free below, as the text belongs to libcurl.
    std::string out(text);
    curl.curl_free(text);
    return out;
}

Status CheckRequestUrl(const std::string &url) {
    const CurlLibrary &curl = *TRY(OpenCurl());
    CurlUrl u = NewCurlUrl(curl);
    if (!u)
        return Error("out of memory");
    // Unknown schemes are let through here so that the check below can refuse them by name, for
    // example "ftp".
    CURLUcode rc = curl.curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
        return Error("parse " + quote(url) + ": " + curl.curl_url_strerror(rc));
    char *scheme = nullptr;
    curl.curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
    std::string s = scheme ? toLowerAscii(scheme) : std::string();
    curl.curl_free(scheme);
    if (s != "https" && s != "http")
        return Error("parse " + quote(url) + ": unsupported protocol scheme " + quote(s));
    return okStatus();
}

Result<UrlParts> ParseUrl(const std::string &url) {
    const CurlLibrary &curl = *TRY(OpenCurl());
    CurlUrl u = NewCurlUrl(curl);
    if (!u)
        return Error("out of memory");
    // PATH_AS_IS keeps dot segments, so "/a/../b" stays as written instead of becoming "/b".
    CURLUcode rc = curl.curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                                     CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK)
        return Error("parse " + quote(url) + ": " + curl.curl_url_strerror(rc));
    // A part the URL lacks reads as absent; the others as written.
    auto part = [&](CURLUPart which, std::string &out) {
        char *text = nullptr;
        bool present = curl.curl_url_get(u.get(), which, &text, 0) == CURLUE_OK && text;
        out = present ? text : "";
        curl.curl_free(text);
        return present;
    };
    UrlParts parts;
    std::string ignored;
    part(CURLUPART_SCHEME, parts.scheme);
    parts.scheme = toLowerAscii(parts.scheme);
    part(CURLUPART_HOST, parts.host);
    // Empty when the URL names no port; the scheme's default is not filled in.
    part(CURLUPART_PORT, parts.port);
    if (!part(CURLUPART_PATH, parts.path) || parts.path.empty())
        parts.path = "/";
    // The text goes to `ignored` because only its presence counts. The password is looked up only
    // if there is no user.
    parts.hasUserInfo = part(CURLUPART_USER, ignored) || part(CURLUPART_PASSWORD, ignored);
    parts.hasQuery = part(CURLUPART_QUERY, ignored);
    parts.hasFragment = part(CURLUPART_FRAGMENT, ignored);
    return parts;
}

// Searches the table in order and returns an empty view for a status it lacks, such as 306. The
// view points at static text, so it stays valid after the call.
std::string_view StatusReasonPhrase(int status) {
    struct Phrase {
        int status;
        std::string_view text;
    };
    static constexpr Phrase kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Requested Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto &p : kPhrases)
        if (p.status == status)
            return p.text;
    return {};
}

std::string FormEscape(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // Read as unsigned so that the shift below gives an index from 0 to 15 for bytes above 0x7F
    // too. The bytes C3 A9 become "%C3%A9", and "a b&c" becomes "a+b%26c".
    for (unsigned char c : value) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

// Joins the pairs into a form body sorted by key. The list is taken by value, so sorting leaves
// the caller's order alone.
std::string EncodeForm(HttpHeaders pairs) {
    // Stable, so values of a repeated key keep their order: (b,1), (a,x y), (b,0) gives
    // "a=x+y&b=1&b=0".
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::string out;
    for (const auto &[k, v] : pairs) {
        // An empty `out` marks the first pair. Even a pair with empty key and value writes "=", so
        // the test holds from the second pair on.
        if (!out.empty())
            out += '&';
        out += FormEscape(k) + "=" + FormEscape(v);
    }
    return out;
}

} // namespace morvane::util

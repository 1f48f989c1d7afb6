// Carrying out a validated command: in process through the driver's own HTTP handlers, or as a
// command file that the scan loop of a resident driver prints; and the log tail of
// "driver_logs".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "morvane/cloud/commands.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/text.h"
#include "morvane/http/request.h"
#include "morvane/util/files.h"

namespace morvane::cloud {

const Error ErrCommandFileRemoved(
    "fisierul comenzii a fost sters din directorul de bonuri, comanda nu s-a executat");
// Carries ErrCommandFileRemoved as both text and cause. It has to stay below it, since its
// initialiser reads that object and globals of one file are built in order.
const Error ErrCommandNotStartedInTime("comanda nu a pornit la timp pe casa: " +
                                           ErrCommandFileRemoved.text(),
                                       ErrCommandFileRemoved);

namespace {

constexpr mode_t kCommandFileMode = 0600;

// A body that is not set means a request without Content-Type and ContentLength, which differs
// from an empty body.
struct Route {
    std::string method, path, query;
    std::optional<std::string> body;
};

// Maps a command type to the method and path of the driver's own HTTP handler. The content is
// validated again first, so a bad command never becomes a request.
Result<Route> embeddedRoute(const Command &command) {
    const std::string &type = command.command_type;
    std::string amount = TRY(commandAmount(type, command.command_content));
    if (type == kRaportX)
        return Route{"POST", "/reports/x", "", std::nullopt};
    if (type == kRaportZ)
        return Route{"POST", "/reports/z", "", std::nullopt};
    if (type == kBonFiscal) {
        // commandAmount also lets through a receipt given as a JSON string; the handler gets the
        // object form, so that is checked separately.
        TRY(validateEmbeddedReceiptContent(command.command_content));
        return Route{"POST", "/receipts", "", command.command_content};
    }
    if (type == kCitireTva)
        return Route{"GET", "/cloud/vat", "", std::nullopt};
    if (type == kModificareTva)
        return Route{"POST", "/cloud/vat", "", command.command_content};
    if (type == kDeviceStatus)
        return Route{"GET", "/status", "", std::nullopt};
    if (type == kInformatiiRetea)
        return Route{"GET", "/status/network", "", std::nullopt};
    if (type == kUltimaSincronizareAnaf)
        return Route{"GET", "/status/lastsync", "", std::nullopt};
    if (type == kSincronizareData)
        return Route{"POST", "/datetime/sync", "", std::nullopt};
    // amountForm admits only digits and a point, so the amount needs no escaping in the query.
    if (type == kDepunereNumerar)
        return Route{"POST", "/money/deposit", "amount=" + amount, std::nullopt};
    if (type == kRetragereNumerar)
        return Route{"POST", "/money/withdraw", "amount=" + amount, std::nullopt};
    return Error("comanda embedded nesuportata");
}

http::Request embeddedRequest(const Context &ctx, const Route &route) {
    http::Request r;
    r.Method = route.method;
    r.Path = route.path;
    r.RawQuery = route.query;
    // Target repeats path and query joined, for example "/money/deposit?amount=25.50", because the
    // request is filled by hand and not parsed from a request line.
    r.Target = route.query.empty() ? route.path : route.path + "?" + route.query;
    r.Header.Set("Host", "localhost");
    if (route.body) {
        r.Body = *route.body;
        r.ContentLength = r.Body.size();
        r.Header.Set("Content-Type", "application/json");
    }
    r.ctx = ctx;
    return r;
}

// The in-memory reply: at most 2 MiB of body.
class embeddedResponse : public http::ResponseWriter {
public:
    http::Headers &Header() override { return headers_; }
    void WriteHeader(int status) override {
        // The first status wins; later calls change nothing.
        if (status_ == 0)
            status_ = status;
    }
    Status Write(std::string_view data) override {
        // A write that would pass the limit is refused whole and the refusal is remembered.
        // ExecuteEmbedded asks for it afterwards, so a cut body is not taken for the reply even if
        // the handler ignores the error.
        if (body_.size() + data.size() > kEmbeddedReplyLimit) {
            refused_ = Error("raspuns embedded prea mare");
            return *refused_;
        }
        // A body written before any status implies 200, as in usual HTTP servers.
        if (status_ == 0)
            status_ = 200;
        body_.append(data);
        return okStatus();
    }

    int status() const { return status_; }
    const std::string &body() const { return body_; }
    bool refused() const { return refused_.has_value(); }

private:
    http::Headers headers_;
    // Zero means that no status was set; embeddedResult counts it as a failure, being outside 200
    // to 299.
    int status_ = 0;
    std::string body_;
    std::optional<Error> refused_;
};

// Joins the non-blank "message" texts of the "errorMessages" array, so two entries "a" and "b"
// give "a; b". Entries of another shape are skipped, and with none left the HTTP status is the
// message.
std::string embeddedFailureMessage(int status, std::string_view body) {
    auto node = ParseJson(body);
    std::vector<std::string> messages;
    if (node.ok() && node->kind == JsonKind::Object)
        if (const JsonNode *list = node->member("errorMessages");
            list && list->kind == JsonKind::Array)
            for (const auto &item : list->items)
                if (item.kind == JsonKind::Object)
                    if (const JsonNode *m = item.member("message");
                        m && m->kind == JsonKind::String && !trimSpace(m->text).empty())
                        messages.push_back(trimSpaceCopy(m->text));
    if (!messages.empty())
        return joinText(messages, "; ");
    return "Comanda embedded a esuat, HTTP " + std::to_string(status);
}

// The "success" flag of a reply envelope; an error when the body is not a JSON object.
Result<bool> replySuccess(std::string_view body) {
    auto node = TRY(ParseJson(body));
    // A null body and a missing or null flag read as false, a plain failure. Errors are kept for
    // bodies that are not understood.
    if (node.isNull())
        return false;
    if (node.kind != JsonKind::Object)
        return Error("json: cannot unmarshal " + std::string(JsonKindName(node.kind)));
    const JsonNode *flag = node.member("success");
    if (!flag || flag->isNull())
        return false;
    return JsonToBool(*flag);
}

// Sets executed and success together: no result built here claims that a command ran but failed.
CommandResult outcome(bool ok, std::string error, std::optional<std::string> response) {
    CommandResult r;
    r.executed = ok;
    r.success = ok;
    r.error = std::move(error);
    r.response = std::move(response);
    return r;
}

// The status of a response-file line: the fifth field before the first ";".
std::optional<std::string> fileResultStatus(std::string_view line) {
    // Without a ";" the whole line is the head. "a,b,c,d,Ok;rest" gives "Ok"; four or six fields
    // give nothing.
    std::string_view head = line.substr(0, line.find(';'));
    auto fields = split(head, ",");
    if (fields.size() != 5)
        return std::nullopt;
    return trimSpaceCopy(fields[4]);
}

// The tail of a file: at most `limit` + 1 bytes from its end, and where they begin.
struct FileTail {
    std::string bytes;
    int64_t offset = 0;
};
Result<FileTail> readFileTail(const std::string &path, int64_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return systemError("open", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first because close may overwrite errno.
        int code = errno;
        ::close(fd);
        return systemError("stat", path, code);
    }
    FileTail tail;
    int64_t size = st.st_size;
    if (size == 0) {
        ::close(fd);
        return tail;
    }
    // The extra byte shows whether the window starts on a line boundary. With a limit of 100 and a
    // file of 1000 bytes, reading starts at 899: if that byte is a line feed, the 100 after it are
    // whole lines.
    int64_t want = std::min<int64_t>(limit + 1, size);
    tail.offset = size - want;
    tail.bytes.resize(size_t(want));
    ssize_t n = ::pread(fd, tail.bytes.data(), size_t(want), off_t(tail.offset));
    int code = errno;
    ::close(fd);
    if (n < 0)
        return systemError("read", path, code);
    // The file may have shrunk since fstat, so the length follows what was really read.
    tail.bytes.resize(size_t(n));
    return tail;
}

// Line feeds, plus one when the text does not end with a line feed.
int countLines(std::string_view text) {
    if (text.empty())
        return 0;
    int n = int(std::count(text.begin(), text.end(), '\n'));
    return text.back() == '\n' ? n : n + 1;
}

std::string truncatedLine(std::string_view line, int64_t limit) {
    std::string_view kept;
    std::string prefix;
    // 19 is the byte length of the prefix, so prefix and text together stay within the limit: 100
    // leaves 81 bytes of text. A smaller limit goes to the text alone. The end of the line is
    // kept, not its start.
    if (limit > 19) {
        prefix = "[linie trunchiata] ";
        kept = line.substr(line.size() - std::min<size_t>(line.size(), size_t(limit - 19)));
    } else {
        kept = line.substr(line.size() - std::min<size_t>(line.size(), size_t(limit)));
    }
    // The cut may fall inside a UTF-8 character; its leftover continuation bytes are dropped so
    // that the text starts on a whole one.
    while (!kept.empty() && (static_cast<unsigned char>(kept.front()) & 0xC0) == 0x80)
        kept.remove_prefix(1);
    return prefix + std::string(kept);
}

// Waits on after the cloud context has ended, because a command that has started can no longer be
// taken back and its result still counts. The wait ends at ResponseBy or kResidentAfterStop from
// now, whichever is earlier.
Result<CommandResult> awaitStartedResident(const Error &cause, const std::string &responseDir,
                                           const std::string &name,
                                           const std::vector<std::string> &snapshot,
                                           const ResidentOutcome &ended,
                                           const CommandWindow &window, Clock &clock) {
    SysTime deadline = std::min(window.ResponseBy, clock.systemNow() + kResidentAfterStop);
    while (true) {
        if (auto done = ended())
            return *done;
        auto found = TRY(residentResponse(responseDir, name, snapshot));
        if (found)
            return *found;
        // Tested after both lookups, so at least one look for a result happens even if the
        // deadline has passed.
        if (clock.systemNow() > deadline)
            return Error("Cloud s-a oprit, iar raspunsul comenzii pornite nu a venit in " +
                             durationText(kResidentAfterStop) + ": " + cause.text(),
                         cause);
        // Takes no context: the cloud one is already over and could not time the polls.
        clock.sleepFor(kResidentPoll);
    }
}

} // namespace

// Success needs both a 2xx status and a true flag: HTTP 200 with {"success":false} is a failure. A
// non-empty body is kept as the response in either case.
CommandResult embeddedResult(int status, const std::string &body) {
    std::optional<std::string> response;
    if (!body.empty())
        response = body;
    auto success = replySuccess(body);
    if (!success.ok())
        return outcome(false,
                       "Raspunsul comenzii embedded nu poate fi interpretat, HTTP " +
                           std::to_string(status),
                       std::move(response));
    bool ok = status >= 200 && status <= 299 && *success;
    return outcome(ok, ok ? "" : embeddedFailureMessage(status, body), std::move(response));
}

// An ended context gives an Error, while a command with no route or an oversized reply gives a
// failed result. The context is looked at before the handler call, which runs to its end on this
// thread.
Result<CommandResult> ExecuteEmbedded(const Context &ctx, CloudDeviceApi &handler,
                                      const Command &command, device::DeviceWork *work) {
    if (auto err = ctx.err())
        return *err;
    auto route = embeddedRoute(command);
    if (!route.ok())
        return FailedCommand("Comanda nu poate fi executata: " + route.error().text());
    http::Request request = embeddedRequest(ctx, *route);
    request.deviceWork = work;
    embeddedResponse reply;
    handler.ServeHTTP(reply, request);
    if (reply.refused())
        return FailedCommand("Raspunsul comenzii depaseste limita de 2 MiB");
    return embeddedResult(reply.status(), reply.body());
}

// Lists the response files of one command, sorted by name. The underscore in the prefix keeps the
// command "a1" from matching "a10_x.txt".
Result<std::vector<std::string>> responseFiles(const std::string &responseDir,
                                               const std::string &name) {
    DIR *folder = ::opendir(responseDir.c_str());
    if (!folder)
        return systemError("open", responseDir, errno);
    std::vector<std::string> out;
    const std::string prefix = name + "_";
    errno = 0;
    while (const dirent *e = ::readdir(folder)) {
        std::string_view entry(e->d_name);
        if (!startsWith(entry, prefix) || !endsWith(entry, ".txt"))
            continue;
        struct stat st {};
        std::string p = responseDir + "/" + std::string(entry);
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        out.emplace_back(entry);
    }
    int code = errno;
    ::closedir(folder);
    if (code != 0)
        return systemError("readdirent", responseDir, code);
    std::sort(out.begin(), out.end());
    return out;
}

// The first non-blank line must carry a status; without one the format is unknown. Each line is
// then judged, and one failing line makes the whole result a failure.
Result<CommandResult> parseFileResult(std::string_view bytes) {
    bool statusSeen = false, failure = false;
    int counted = 0;
    for (const auto &raw : split(bytes, "\n")) {
        std::string line = trimSpaceCopy(raw);
        if (line.empty())
            continue;
        auto status = fileResultStatus(line);
        if (!status) {
            if (!statusSeen)
                return Error("format de raspuns rezident necunoscut");
            // After a status line, a line without one counts as a failure, not as a format error.
            failure = true;
            ++counted;
            continue;
        }
        statusSeen = true;
        // A prefix is enough for an error, but success must read exactly "Ok"; another word makes
        // the format unknown.
        if (startsWith(*status, "Er")) {
            failure = true;
            ++counted;
        } else if (*status == "Ok") {
            ++counted;
        } else {
            return Error("status de raspuns rezident necunoscut");
        }
    }
    // Reached with zero when the file holds nothing but blank lines.
    if (counted == 0)
        return Error("format de raspuns rezident necunoscut");
    if (failure)
        return outcome(false, trimSpaceCopy(bytes), std::string(bytes));
    return outcome(true, "", std::string(bytes));
}

// Returns the result from the first file by name that is not in the snapshot, or an empty optional
// while there is none. Files of the same name from before the command are thus ignored.
Result<std::optional<CommandResult>> residentResponse(const std::string &responseDir,
                                                      const std::string &name,
                                                      const std::vector<std::string> &snapshot) {
    auto files = TRY(responseFiles(responseDir, name));
    for (const auto &file : files) {
        if (std::find(snapshot.begin(), snapshot.end(), file) != snapshot.end())
            continue;
        std::string bytes = TRY(ReadContentFromFile(responseDir + "/" + file));
        return std::optional<CommandResult>(residentResult(bytes));
    }
    return std::optional<CommandResult>();
}

// Text that cannot be parsed becomes a failed result with the raw bytes attached, not an Error, so
// the caller stops polling.
CommandResult residentResult(std::string_view bytes) {
    auto parsed = parseFileResult(bytes);
    if (!parsed.ok())
        return outcome(false,
                       "Raspunsul rezident nu poate fi interpretat: " + parsed.error().text(),
                       std::string(bytes));
    return *parsed;
}

// Writes the command file and polls until there is a result, the context ends or a limit of the
// window passes. Failures before the wait come back as failed results; a stop or a missed limit
// comes back as an Error.
Result<CommandResult> ExecuteResident(const Context &cloud, const std::string &scanDir,
                                      const std::string &responseDir, const std::string &name,
                                      const std::function<bool()> &withdraw,
                                      std::string_view content, const CommandWindow &window,
                                      Clock &clock, const ResidentOutcome &ended) {
    const ResidentOutcome done = ended ? ended : [] { return std::optional<CommandResult>(); };
    // Must be taken before the file is written: a quick answer would otherwise be in the snapshot
    // and be skipped as old.
    auto snapshot = responseFiles(responseDir, name);
    if (!snapshot.ok())
        return FailedCommand("Directorul de raspuns nu poate fi citit: " + snapshot.error().text());
    const std::string file = scanDir + "/" + name;
    if (auto written = WriteFileDurably(file, content, kCommandFileMode); !written.ok())
        return FailedCommand("Fisierul comenzii nu poate fi scris: " + written.error().text());
    // Becomes true once withdraw refuses after StartBy; until then false means just that a start
    // is not known.
    bool started = false;
    while (true) {
        clock.sleepFor(kResidentPoll, &cloud);
        if (auto stopped = cloud.err()) {
            // The file is deleted only if withdraw succeeds. Otherwise the command counts as
            // started and its answer is awaited past the stop.
            if (!started && withdraw()) {
                ::unlink(file.c_str());
                return Error("Cloud s-a oprit inainte de pornirea comenzii (" + stopped->text() +
                                 "): " + ErrCommandFileRemoved.text(),
                             Error::join({*stopped, ErrCommandFileRemoved}));
            }
            return awaitStartedResident(*stopped, responseDir, name, *snapshot, done, window,
                                        clock);
        }
        // What the scan loop's run of the file ended with, kept by the journal: the response
        // file is only its copy for the shop, and may be late on a full disk.
        if (auto result = done())
            return *result;
        // Results are looked for before the time limits, so an answer that came during the last
        // sleep still wins over a timeout.
        auto found = TRY(residentResponse(responseDir, name, *snapshot));
        if (found)
            return *found;
        SysTime now = clock.systemNow();
        // Withdrawing is tried once when StartBy passes. A refusal marks the command as started,
        // and from then on ResponseBy is the limit.
        if (!started && now > window.StartBy) {
            if (withdraw()) {
                ::unlink(file.c_str());
                return ErrCommandNotStartedInTime;
            }
            started = true;
        }
        if (now > window.ResponseBy)
            return ErrDeadlineExceeded;
    }
}

// Returns at most `lines` lines and at most `bytes` bytes from the end of the file, any notice
// included. The byte limit is applied first by the read, then the line limit, and last the size
// with the notice added.
Result<std::string> ReadLogTail(const std::string &path, int lines, int64_t bytes) {
    if (lines < 1 || bytes < 1)
        return Error("invalid log tail limits");
    auto tail = TRY(readFileTail(path, bytes));
    std::string_view text = tail.bytes;
    if (text.empty())
        return std::string();
    // The window begins inside the file, so the text up to the first line feed may be part of a
    // line and is dropped. With no line feed, or one at the very end, the window lies within a
    // single line and its end is returned.
    if (tail.offset > 0) {
        auto lf = text.find('\n');
        if (lf == std::string_view::npos || lf == text.size() - 1)
            return truncatedLine(text, bytes);
        text.remove_prefix(lf + 1);
    }
    // The last `lines` lines, a line feed at the very end not counted.
    size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n')
        --end;
    size_t start = 0;
    int found = 0;
    // Walking backwards, the line feed numbered `lines` closes the line before the wanted ones.
    // For "a\nb\nc\n" and 2 lines, the feeds after b and a are counted and the result starts at b.
    for (size_t i = end; i-- > 0;) {
        if (text[i] == '\n' && ++found == lines) {
            start = i + 1;
            break;
        }
    }
    std::string_view kept = text.substr(start);
    // Needed when the byte limit cut lines off; a short file that was read whole gets no notice.
    bool notice = tail.offset > 0 && countLines(kept) < lines;
    // The notice takes up part of the byte limit, so each round drops the oldest line and rebuilds
    // the count until both fit. With 10 lines asked and 7 kept, it reports 3.
    while (true) {
        std::string head;
        if (notice)
            head = "[" + std::to_string(lines - countLines(kept)) +
                   " linii mai vechi nu au incaput in limita de " + std::to_string(bytes) +
                   " octeti]\n";
        if (int64_t(head.size() + kept.size()) <= bytes)
            return head + std::string(kept);
        auto lf = kept.find('\n');
        // A single line is left and still does not fit, so its end is returned without the notice.
        if (lf == std::string_view::npos || lf == kept.size() - 1)
            return truncatedLine(kept, bytes);
        kept.remove_prefix(lf + 1);
        // A file of exactly `bytes` + 1 bytes is read from offset 0 and can be one byte too long
        // with no notice yet; dropping a line makes it due.
        notice = true;
    }
}

} // namespace morvane::cloud

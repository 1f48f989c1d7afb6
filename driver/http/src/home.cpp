/*
 * Answers the home page and takes receipts uploaded over HTTP. An upload passes the checks on
 * method, body, size and waiting receipts, then is stored in the receipts scan folder under a
 * stamped name, and that name goes back to the client. The body is written and synced under a
 * temporary name and renamed last, so the scan loop meets the final name only with the whole
 * content behind it. The home page variants and the last stamp given are shared by all requests.
 */
#include "morvane/http/home.h"
#include "morvane/core/encoding.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "morvane/core/discard.h"
#include "morvane/http/reply.h"
#include "morvane/intake/leftovers.h"
#include "morvane/intake/waiting_receipts.h"
#include "morvane/settings.h"
#include "morvane/util/dates.h"
#include "morvane/util/posix.h"
#include "morvane/util/receipt_checks.h"
#include "morvane/util/retry.h"

namespace morvane::http {

namespace {

constexpr std::string_view kUploadHowTo =
    "Pentru a putea tipari bonuri este necesar un request POST /bonuri iar body-ul trebuie sa "
    "contina comenzile de bon.";

// Only settings constants go into the page, nothing from a request, which is why the four results
// can be kept for good.
std::string buildPage(bool listing, bool embedded) {
    std::string docs = EscapeHtml(settings::kDocsUrl);
    std::string page = "<!DOCTYPE html>\n<html lang=\"ro\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<title>Interfata web pentru driverul Morvane</title>\n</head>\n<body>\n"
                       "<h1 style=\"text-align:center\">Morvane Interfata web v" +
                       std::string(settings::kVersion) + "</h1>\n";
    if (listing)
        page += "<p>Bonurile executate si cele de raspuns pot fi vizualizate prin link-urile de "
                "mai jos:</p>\n<p><a href=\"/executate\">Bonuri executate</a></p>\n"
                "<p><a href=\"/raspuns\">Bonuri raspuns</a></p>\n";
    else
        page += "<p>Pentru a vizualiza bonurile executate si cele de raspuns este necesar ca "
                "optiunea <b>httpPermiteListareDirBonuri</b> sa fie setata pe <b>true</b> in "
                "config.json.</p>\n";
    if (embedded)
        page += "<p><b>Pentru tiparirea unui bon sau vizualizarea ori rularea rapoartelor va "
                "rugam sa consultati documentatia:</b> <a href=\"" +
                docs + "\">" + docs + "</a></p>\n";
    else
        page += "<p><b>Pentru a putea tipari este necesar un request POST /bonuri iar body-ul "
                "trebuie sa contina comenzile de bon.</b></p>\n<p><a href=\"" +
                docs +
                "\">Daca aveti nevoie de ajutor va rugam sa consultati documentatia "
                "online</a></p>\n";
    return page + "</body>\n</html>\n";
}

// Go's filepath.Base: the last element, without closing slashes.
std::string lastElement(std::string_view name) {
    if (name.empty())
        return ".";
    // Stops at one character, so "///" ends as "/" and not as an empty name; "a/b/" gives "b".
    while (name.size() > 1 && name.back() == '/')
        name.remove_suffix(1);
    if (name == "/")
        return "/";
    size_t slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Searches from the start after each erase, so a part that an erase puts together goes too:
// ".i.inpnp" less ".inp" becomes ".inp" and then "". An empty part would be found at 0 forever,
// hence the early return.
std::string removeAll(std::string text, std::string_view part) {
    if (part.empty())
        return text;
    for (size_t at; (at = text.find(part)) != std::string::npos;)
        text.erase(at, part.size());
    return text;
}

// An ending the scan loop never takes for a receipt file.
std::string temporaryEnding(const std::vector<std::string> &permitted) {
    // Takes the first ending the configuration does not permit: with ".part" permitted the answer
    // is ".tmp". The last resort below is returned without a check.
    for (const char *ending : {".part", ".tmp", ".upload", ".partial"})
        if (!IsPermittedExtension(permitted, ending))
            return ending;
    return ".morvane-partial-upload";
}

// The sync comes before the caller's rename, so that after a power loss the final name does not
// stand for content that never reached the disk.
Status writeWhole(int fd, std::string_view body, const std::string &path) {
    TRY(util::WriteAll(fd, body, path));
    if (::fsync(fd) != 0)
        return systemError("sync", path, errno);
    return okStatus();
}

// Writes `body` to a new file in `dir` under a temporary name and moves it to `target`.
Status storeFile(const std::string &dir, const std::string &target, std::string_view body,
                 const std::vector<std::string> &permitted) {
    // Placed in the target's own folder, because rename works only within one file system. O_EXCL
    // below makes the open fail if the name is already taken, instead of writing into that file.
    std::string temporary = dir + "/" + std::string(intake::kUploadTemporaryPrefix) +
                            RandomString(12) + temporaryEnding(permitted);
    // Everyone may read and write it, less the process's file-creation mask.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return systemError("open", temporary, errno);
    Status written = writeWhole(fd, body, temporary);
    // Closed in every case, but its error counts only when the write went well, so the first
    // failure is the one reported.
    if (::close(fd) != 0 && written.ok())
        written = systemError("close", temporary, errno);
    // rename replaces an existing target without notice; the caller's stamp is what keeps two
    // uploads from sharing a name.
    if (written.ok() && ::rename(temporary.c_str(), target.c_str()) != 0)
        written = systemError("rename", temporary + " " + target, errno);
    // Any failure after the open ends here, so no temporary file is left in the scan folder.
    if (!written.ok())
        ::unlink(temporary.c_str());
    return written;
}

} // namespace

// The index is 2 for listing plus 1 for embedded, so listing without embedded gives pages[2],
// built with (true, false). The order of the initializer must match this sum. The pages are built
// at the first call, once even with several threads, and the reference stays valid afterwards.
const std::string &HomePage(bool listing, bool embedded) {
    static const std::string pages[4] = {buildPage(false, false), buildPage(false, true),
                                         buildPage(true, false), buildPage(true, true)};
    return pages[(listing ? 2 : 0) + (embedded ? 1 : 0)];
}

// The two options are read at each request and select one of the prebuilt pages.
void homepage(const Env &env, ResponseWriter &w, Request &) {
    w.Header().Set("Content-Type", kContentTypeHtml);
    w.WriteHeader(200);
    Discard(w.Write(HomePage(env.cfg->PermitHttpDirectoryListing(), env.cfg->Rulare->Embedded)),
            "a client that went away has no use for the rest");
}

// Every check answers and returns before anything touches the disk. A refused request leaves no
// file behind.
void printareBon(const Env &env, ResponseWriter &w, Request &r) {
    if (r.Method != "POST") {
        w.Header().Set("Allow", "POST");
        PlainError(w, kUploadHowTo, 405);
        return;
    }
    if (r.Body.empty()) {
        PlainError(w, "Nu exista in body bon pentru tiparire!", 400);
        return;
    }
    std::string name = r.Query("nume");
    if (name.empty())
        name = "bon_HTTP.inp";
    // A body not read whole is past the limit, also when the server stopped reading it to stay
    // within what it may hold at once.
    uint64_t size =
        r.BodyComplete ? r.BodySize() : std::max<uint64_t>(r.BodySize(), kReceiptUploadLimit + 1);
    // An incomplete body counts as at least kReceiptUploadLimit + 1 bytes, even if only ten of
    // them are held, so a cut receipt is not judged by the part that arrived.
    if (auto checked = VerificaMarimeFisierBon(name, static_cast<int64_t>(size)); !checked.ok()) {
        PlainError(w, checked.error().text(), 400);
        return;
    }
    // At most one printed receipt waits for space to write its answer: no other is taken.
    if (auto waiting = intake::PrintedReceiptsWaiting(); !waiting.empty()) {
        PlainError(w, intake::NotTakenWhileWaitingText(waiting), 503);
        return;
    }
    auto file = createBonFileFromHTTPRequest(env, name, r.Body, r.RemoteAddr);
    if (!file.ok()) {
        PlainError(w, file.error().text(), 500);
        return;
    }
    // As text, so that a name that looks like HTML never becomes a page in a browser.
    w.Header().Set("Content-Type", kContentTypePlain);
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
    Discard(w.Write(*file), "a client that went away has no use for the rest");
}

Result<std::string> createBonFileFromHTTPRequest(const Env &env, std::string_view name,
                                                 std::string_view body,
                                                 std::string_view remoteAddr) {
    // The C calls that open and rename the file stop at a NUL, so the file would get another name
    // than the one returned.
    if (name.find('\0') != std::string_view::npos)
        return Error("numele fisierului de bon nu este valid");
    // Only the last element is kept, so a name such as "../../bon.inp" cannot choose another
    // folder. The extension is taken out here and put back once, at the end.
    std::string base = removeAll(lastElement(name), env.firstExtension);
    std::string address(remoteAddr);
    std::replace(address.begin(), address.end(), '.', '_');
    std::replace(address.begin(), address.end(), ':', '_');
    std::string fileName = base + "_" + address + "_" + UniqueFileStamp() + env.firstExtension;
    std::string dir = env.cfg->GetScanReceiptsDir();
    TRY(storeFile(dir, dir + "/" + fileName, body, env.cfg->GetPermittedExtensionList()));
    return fileName;
}

// Gives a local time text from a millisecond count that rises with each call in this process. With
// the clock at 1000 and 1000 already given, the result is 1001; a clock set back also continues
// from the last value.
std::string UniqueFileStamp(Clock &clock) {
    static std::atomic<int64_t> lastGiven{0};
    using namespace std::chrono;
    int64_t now = duration_cast<milliseconds>(clock.systemNow().time_since_epoch()).count();
    int64_t last = lastGiven.load();
    int64_t stamp;
    // When another thread gets in first, the exchange loads its value into last and the stamp is
    // worked out again from that.
    do {
        stamp = std::max(now, last + 1);
    } while (!lastGiven.compare_exchange_weak(last, stamp));
    CivilTime c = ToCivil(ZonedTime{Clock::SysTime(milliseconds(stamp)), Zone::Local});
    // With a four-digit year the text takes 23 characters and the NUL, so it fits.
    char text[32];
    std::snprintf(text, sizeof text, "%04d_%02d_%02d_%02d_%02d_%02d_%03d", c.year, c.month, c.day,
                  c.hour, c.minute, c.second, c.millisecond);
    return text;
}

} // namespace morvane::http

/*
 * Serves a directory tree over HTTP: a folder as an HTML page of links, a regular file as its
 * bytes. The handler cuts the prefix off the request path, turns away ".." elements, resolves the
 * rest with realpath and goes on only when the result lies inside the resolved root. A folder
 * asked for without a closing slash is redirected to the form with one. A file is checked again
 * after the open, through its descriptor, before a byte is sent.
 */
#include "morvane/http/folder_listing.h"
#include "morvane/core/encoding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/http/reply.h"

namespace morvane::http {

namespace {

namespace fs = std::filesystem;
constexpr size_t kFileChunk = 64 * 1024;

// The resolved path, or "" when it does not exist.
std::string resolved(const std::string &path) {
    // realpath follows every link and drops "." and ".." elements, which is what lets inside()
    // compare plain text. Any failure gives "", not only a missing path.
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Both paths must already be resolved. The slash test keeps "/srv/bonuri2" out of the root
// "/srv/bonuri", which a bare prefix test would let in.
bool inside(const std::string &path, const std::string &root) {
    return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// Compares whole elements: "/a/../b" is caught, "/a..b" passes. The last element sets slash to the
// size, so i ends one past it and the loop stops.
bool hasDotDot(std::string_view path) {
    size_t i = 0;
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string_view::npos)
            slash = path.size();
        if (path.substr(i, slash - i) == "..")
            return true;
        i = slash + 1;
    }
    return false;
}

void redirect(ResponseWriter &w, const std::string &location) {
    w.Header().Set("Location", location);
    w.WriteHeader(301);
}

// Lowered first, so "X.JSON" counts as JSON too. Every other file, HTML included, gets the one
// fallback type.
std::string contentType(const std::string &name) {
    std::string lower = toLowerAscii(name);
    return lower.ends_with(".json") ? std::string(kContentTypeJson)
                                    : std::string(kContentTypePlain);
}

void listFolder(ResponseWriter &w, Request &r, const std::string &dir, const std::string &root) {
    std::vector<std::string> names;
    std::error_code ec;
    // When the folder cannot be opened, ec is set and the iterator equals the end, so the loop is
    // skipped and the check below answers 500.
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        // Only entries that stay inside the folder once resolved, and only files and folders.
        std::string target = resolved(entry.path().string());
        struct stat st {};
        if (target.empty() || !inside(target, root) || ::stat(target.c_str(), &st) != 0)
            continue;
        // The closing slash takes the link straight to the listing, without the redirect.
        if (S_ISDIR(st.st_mode))
            names.push_back(name + "/");
        else if (S_ISREG(st.st_mode))
            names.push_back(name);
    }
    if (ec) {
        PlainError(w, "Error reading directory", 500);
        return;
    }
    // The directory gives its entries in no fixed order.
    std::sort(names.begin(), names.end());
    std::string page =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    // The name is escaped for the URL first and for the HTML attribute second; the visible text
    // needs only the HTML step.
    for (const auto &name : names) {
        // "./" keeps a name with a ":" from reading as a scheme.
        page += "<a href=\"./" + EscapeHtml(EscapePath(name)) + "\">" + EscapeHtml(name) + "</a>\n";
    }
    page += "</pre>\n";
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
    if (r.Method != "HEAD")
        Discard(w.Write(page), "a client that went away has no use for the rest");
}

// The path an open descriptor names, for the check after the open: a link swapped in between
// the resolution and the open must not lead out either.
std::string openedPath(int fd) {
    char buf[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no closing NUL, so the length comes from n. A failure gives "", which
    // inside() refuses.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void sendFile(ResponseWriter &w, Request &r, const std::string &path, const std::string &root) {
    // The path is already resolved, so a link as its last element means it changed since;
    // O_NOFOLLOW refuses it. O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    // Type and size are read from the descriptor, so they belong to the file that is sent,
    // whatever the path names by now.
    if (fd >= 0 &&
        (!inside(openedPath(fd), root) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        PlainError(w, "404 page not found", 404);
        return;
    }
    w.Header().Set("Content-Type", contentType(path));
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Set("Content-Length", std::to_string(st.st_size));
    w.WriteHeader(200);
    // The connection sends the file as its client reads it; the handler is done.
    if (r.Method != "HEAD" && w.SendFile(fd, static_cast<uint64_t>(st.st_size)))
        return;
    // Reached with fd still owned here: either SendFile returned false or the request is HEAD. The
    // status is already out, so a failed read or write can only end the loop.
    if (r.Method != "HEAD") {
        std::string chunk(kFileChunk, '\0');
        while (true) {
            ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            if (!w.Write(std::string_view(chunk.data(), static_cast<size_t>(n))).ok())
                break;
        }
    }
    ::close(fd);
}

} // namespace

Handler FolderListing(std::string prefix, std::string dir) {
    return [prefix = std::move(prefix), dir = std::move(dir)](ResponseWriter &w, Request &r) {
        // The min keeps substr from throwing when the path is shorter than the prefix. With the
        // prefix "/executate", "/executate/a.txt" gives "/a.txt" and "/executate" gives "", which
        // becomes "/".
        std::string path = r.Path.substr(std::min(prefix.size(), r.Path.size()));
        if (!path.starts_with('/'))
            path = "/" + path;
        if (hasDotDot(path)) {
            PlainError(w, "invalid URL path", 400);
            return;
        }
        // Resolved at each request, so a folder created or relinked later is picked up. An empty
        // root must stop here: with it, root + path would be looked up from the top of the file
        // system.
        std::string root = resolved(dir);
        std::string target = root.empty() ? std::string() : resolved(root + path);
        struct stat st {};
        if (target.empty() || !inside(target, root) || ::stat(target.c_str(), &st) != 0) {
            PlainError(w, "404 page not found", 404);
            return;
        }
        // For "/a/b" this is "b", and "./b/" resolved by the client against "/a/" gives "/a/b/".
        // The relative form works under any prefix.
        std::string last = path.substr(path.rfind('/') + 1);
        if (S_ISDIR(st.st_mode)) {
            if (!path.ends_with('/'))
                return redirect(w, "./" + EscapePath(last) + "/");
            return listFolder(w, r, target, root);
        }
        if (!S_ISREG(st.st_mode)) {
            PlainError(w, "404 page not found", 404);
            return;
        }
        // For a file path that resolved despite its closing slash, "/a/b.txt/" gives "../b.txt",
        // which the client reads as "/a/b.txt".
        if (path.ends_with('/')) {
            std::string trimmed = path.substr(0, path.size() - 1);
            return redirect(w, "../" + EscapePath(trimmed.substr(trimmed.rfind('/') + 1)));
        }
        sendFile(w, r, target, root);
    };
}

} // namespace morvane::http

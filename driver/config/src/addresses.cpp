// Address checks (device TCP address, FTP server, proxy URL), the log-level check, the
// receipt-extension list and the e-mail pattern.
#include <re2/re2.h>

#include "morvane/config/config.h"
#include "morvane/core/text.h"

namespace morvane {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four decimal numbers 0 to 255 without leading zeros, separated by single dots.
bool isDottedIPv4(std::string_view s) {
    // An empty part, as in "1..2.3", makes the address invalid even when the count of four is
    // right.
    auto parts = split(s, ".");
    if (parts.size() != 4)
        return false;
    for (const auto &p : parts) {
        if (p.empty() || p.size() > 3)
            return false;
        for (char c : p)
            if (!isDigit(c))
                return false;
        // A lone "0" passes, while "010" is refused because some address parsers read a leading
        // zero as octal.
        if (p.size() > 1 && p[0] == '0')
            return false;
        // The checks above leave one to three digits, at most 999, so std::stoi can neither throw
        // nor overflow here; they must stay ahead of it.
        if (std::stoi(p) > 255)
            return false;
    }
    return true;
}

} // namespace

Result<std::string> ValidateAndReturnTCPAddress(std::string_view port) {
    std::string lower = toLowerAscii(port);
    // Text without the prefix gives a successful empty result, which the caller must tell apart
    // from an error.
    if (lower.size() < 6 || !startsWith(lower, "tcp://"))
        return std::string();
    auto pieces = split(std::string_view(lower).substr(6), ":");
    if (trimSpace(pieces[0]).empty())
        return Error("adresa de IP nu a fost specificata");
    if (!isDottedIPv4(pieces[0]))
        return Error("adresa de IP nu este scrisa in format corect");
    std::string dialPort = pieces.size() > 1 && !pieces[1].empty() ? pieces[1] : "3999";
    return pieces[0] + ":" + dialPort;
}

Result<std::string> validateServerAddress(std::string_view address, std::string_view defaultPort) {
    auto pieces = split(address, ":");
    if (trimSpace(pieces[0]).empty())
        return Error("adresa de server nu a fost specificata");
    // A trailing colon counts as no port, so "srv:" with the default "21" becomes "srv:21".
    std::string port =
        pieces.size() > 1 && !pieces[1].empty() ? pieces[1] : std::string(defaultPort);
    return pieces[0] + ":" + port;
}

Status validateLogLevel(std::string_view level) {
    // Letter case and outer spaces are ignored for the test only; the configured text is not
    // normalised, so " Info " passes and stays as written.
    std::string l = toLowerAscii(trimSpace(level));
    if (l == "debug" || l == "info" || l == "error")
        return okStatus();
    return Error("log level incorect, valorile permise sunt: DEBUG, INFO sau ERROR");
}

std::vector<std::string> parseReceiptExtensions(std::string_view text) {
    std::vector<std::string> list;
    // Order and duplicates are kept: "TXT, .inp,,bon" gives ".txt", ".inp", ".bon".
    for (const auto &piece : split(text, ",")) {
        std::string ext = toLowerAscii(trimSpace(piece));
        if (ext.empty())
            continue;
        if (ext[0] != '.')
            ext.insert(ext.begin(), '.');
        list.push_back(std::move(ext));
    }
    // The list is never returned empty, so its first entry can be read without a check.
    if (list.empty())
        list.push_back(".inp");
    return list;
}

// Each domain label has at most 63 characters (1 + 61 + 1) and cannot start or end with "-". A
// domain without a dot, as in "a@b", is accepted.
bool IsValidEmailAddress(std::string_view text) {
    // The valid e-mail address of the HTML standard.
    static const RE2 pattern(
        "[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?"
        "(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*");
    // FullMatch requires the whole text to match, which is why the pattern carries no anchors.
    return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

// ---- proxy URL: the generic syntax of URL references ----

namespace {

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every "%" must start a two-digit hexadecimal escape.
bool validEscapes(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%')
            continue;
        // "%4" at the end fails the length test before s[i + 2] could be read out of range.
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
            return false;
        i += 2;
    }
    return true;
}

bool hasControlCharacter(std::string_view s) {
    for (char c : s) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and wrongly count as
        // below 0x20 without this cast.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return true;
    }
    return false;
}

// ":" followed by digits only, or nothing.
bool validOptionalPort(std::string_view port) {
    if (port.empty())
        return true;
    if (port[0] != ':')
        return false;
    for (char c : port.substr(1))
        if (!isDigit(c))
            return false;
    return true;
}

// Splits a scheme off the front: letters first, then letters, digits, "+", "-" or "."; a
// leading ":" is an error; any other character means there is no scheme.
bool splitScheme(std::string_view s, std::string &scheme, std::string_view &rest) {
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter)
            continue;
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0)
                break;
            continue;
        }
        if (c == ':') {
            if (i == 0)
                return false;
            scheme = toLowerAscii(s.substr(0, i));
            rest = s.substr(i + 1);
            return true;
        }
        break;
    }
    rest = s;
    return true;
}

bool parseHost(std::string_view host) {
    if (!host.empty() && host[0] == '[') {
        // The colons inside "[::1]:8080" belong to the address, so the port is looked for only
        // after the closing bracket.
        auto close = host.rfind(']');
        if (close == std::string_view::npos)
            return false;
        if (!validOptionalPort(host.substr(close + 1)))
            return false;
        return validEscapes(host.substr(0, close + 1));
    }
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon)))
        return false;
    return validEscapes(host);
}

} // namespace

Result<ProxyUrl> validateProxyAddressAndReturnUrl(std::string_view proxy) {
    const Error invalid(
        "Adresa proxy invalida. Ea trebuie sa fie de forma (http|https)://(hostname|ip):port");
    ProxyUrl url;
    url.text = trimSpaceCopy(proxy);
    // s and the views cut from it point into url.text, which must not change while they are in
    // use.
    std::string_view s = url.text;
    if (hasControlCharacter(s))
        return invalid;
    // The fragment is removed first so that a "?", "/" or "@" inside it cannot be taken for part
    // of the address. Its escapes must still be valid, although it is not stored.
    if (auto hash = s.find('#'); hash != std::string_view::npos) {
        if (!validEscapes(s.substr(hash + 1)))
            return invalid;
        s = s.substr(0, hash);
    }
    if (s == "*") {
        url.path = "*";
        return url;
    }
    std::string_view rest;
    if (!splitScheme(s, url.scheme, rest))
        return invalid;
    // The query is dropped without an escape check and survives only in url.text.
    if (auto q = rest.find('?'); q != std::string_view::npos)
        rest = rest.substr(0, q);
    if (!startsWith(rest, "/")) {
        // "scheme:opaque" is complete; without a scheme a colon in the first path segment
        // would read as one.
        if (!url.scheme.empty())
            return url;
        auto colon = rest.find(':');
        if (colon != std::string_view::npos && colon < rest.find('/'))
            return invalid;
    }
    if (startsWith(rest, "//") && (!url.scheme.empty() || !startsWith(rest, "///"))) {
        std::string_view authority = rest.substr(2);
        rest = {};
        // Cutting at the first slash before searching for "@" keeps an "@" in the path from being
        // read as the end of the user information.
        if (auto slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        // The last "@" separates the parts, so "u:p@ss@h:80" gives userinfo "u:p@ss" and host
        // "h:80".
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            url.userinfo = std::string(authority.substr(0, at));
            if (!validEscapes(url.userinfo))
                return invalid;
            authority = authority.substr(at + 1);
        }
        if (!parseHost(authority))
            return invalid;
        url.host = std::string(authority);
    }
    // Only the path is left in rest by now; it may be empty.
    if (!validEscapes(rest))
        return invalid;
    url.path = std::string(rest);
    return url;
}

} // namespace morvane

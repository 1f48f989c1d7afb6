#include "morvane/cloud/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/util/crypto.h"
#include "morvane/util/files.h"

namespace morvane::cloud {

namespace {

constexpr std::string_view kPemType = "PRIVATE KEY";
constexpr mode_t kKeyFileMode = 0600;

std::string besideConfig(const std::string &configPath, const char *name) {
    return (std::filesystem::path(configPath).parent_path() / name).string();
}

std::string octalMode(mode_t mode) {
    char buf[8];
    snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Reads the key file, refusing one that other users may read: a private key that leaked
// through its mode must not go on signing for the device.
Result<std::string> readKeyFile(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Error::wrap(systemError("open", path, errno), "read cloud private key");
    struct stat st = {};
    if (::fstat(fd, &st) != 0) {
        int code = errno;
        ::close(fd);
        return Error::wrap(systemError("stat", path, code), "read cloud private key");
    }
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        return Error("cloud private key " + path + " has mode " + octalMode(st.st_mode) +
                     " and may be read by other users; its mode must be 0600");
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            return Error::wrap(systemError("read", path, code), "read cloud private key");
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > 65536)
            break; // no key file is this long; the PEM check refuses it
    }
    ::close(fd);
    return text;
}

// A line of the PEM text: up to its line feed, which is consumed.
std::string_view takeLine(std::string_view &rest) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// The DER bytes of the one "PRIVATE KEY" block, which nothing may follow but its own line end.
// Text before the block is ignored, as PEM readers do.
Result<std::string> pemBlock(std::string_view text) {
    const Error invalid("invalid cloud private key PEM");
    constexpr std::string_view kBegin = "-----BEGIN ";
    size_t at = 0;
    for (;;) {
        at = text.find(kBegin, at);
        if (at == std::string_view::npos)
            return invalid;
        if (at == 0 || text[at - 1] == '\n')
            break;
        at += kBegin.size();
    }
    std::string_view rest = text.substr(at);
    std::string_view begin = takeLine(rest);
    if (begin != "-----BEGIN " + std::string(kPemType) + "-----")
        return invalid;
    std::string body;
    const std::string end = "-----END " + std::string(kPemType) + "-----";
    for (;;) {
        if (rest.empty())
            return invalid;
        std::string_view line = takeLine(rest);
        if (trimSpace(line) == end && startsWith(line, end))
            break;
        if (line.find(':') != std::string_view::npos || startsWith(line, "-----"))
            return invalid; // headers of an encrypted block, or another block's markers
        for (char c : line)
            if (c != ' ' && c != '\t')
                body += c;
    }
    if (!rest.empty())
        return invalid;
    auto der = Base64Decode(body);
    if (!der.ok())
        return invalid;
    return *der;
}

std::string pemText(std::string_view der) {
    std::string b64 = Base64Encode(der);
    std::string out = "-----BEGIN " + std::string(kPemType) + "-----\n";
    for (size_t i = 0; i < b64.size(); i += 64)
        out += b64.substr(i, 64) + "\n";
    return out + "-----END " + std::string(kPemType) + "-----\n";
}

} // namespace

std::string KeyPath(const std::string &configPath) {
    return besideConfig(configPath, "cloud-private.pem");
}

std::string PendingKeyPath(const std::string &configPath) {
    return besideConfig(configPath, "cloud-private.pending.pem");
}

Result<std::string> LoadKey(const std::string &path) {
    auto text = TRY(readKeyFile(path));
    auto der = TRY(pemBlock(text));
    auto key = TRY_WRAP(util::ParsePkcs8(der), "parse cloud private key");
    if (!key.ed25519)
        return Error("cloud key must be Ed25519");
    return key.privateKey;
}

Status SaveKey(const std::string &path, const std::string &privateKey) {
    if (privateKey.size() != util::kEd25519PrivateKeySize)
        return Error("invalid cloud private key");
    auto der = TRY_WRAP(util::Ed25519ToPkcs8(privateKey), "encode cloud key");
    // The temporary file of the atomic write is created with mode 0600 before a byte is written.
    return WriteFileAtomically(path, pemText(der), kKeyFileMode);
}

} // namespace morvane::cloud

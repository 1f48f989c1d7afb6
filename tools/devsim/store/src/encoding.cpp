/*
 * Converts between the forms that bytes and text take in transfers and XML: base64 through
 * OpenSSL, escaping of markup characters, and UTF-8 to and from Latin charsets. The functions
 * share no state, and those that can reject their input return no partial result.
 */
#include "devsim/store/encoding.h"

#include <iconv.h>

#include <cerrno>
#include <memory>

#include <openssl/evp.h>

namespace devsim::store {

std::string base64Encode(std::string_view bytes) {
    // Four characters for every started group of three bytes: 4 bytes need 8 characters.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    // Checked by hand because EVP_DecodeBlock is more lenient, for example about surrounding
    // whitespace.
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '+' || c == '/';
        // "=" may stand in the last two places, and in the last but one just when another "="
        // follows.
        bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!alpha && !pad)
            return std::nullopt;
    }
    std::string out(3 * (text.size() / 4), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes. "QQ==" therefore returns 3, and taking off 2
    // leaves the one real byte.
    size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=')
        ++padding;
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

// Works character by character, so the "&" of an inserted entity is not escaped again.
std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

namespace {

morvane::Result<std::string> fromUtf8(std::string_view text, const char *charset) {
    iconv_t cd = iconv_open(charset, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return morvane::errorf(std::string("iconv: ") + charset + " unavailable");
    // Closes the converter on the error path as well.
    std::unique_ptr<void, int (*)(iconv_t)> guard(cd, iconv_close);
    std::string in(text);
    // As large as the input is enough: the Latin targets use one byte per character, and UTF-8
    // uses at least one.
    std::string out(text.size(), '\0');
    char *inPtr = in.data();
    size_t inLeft = in.size();
    char *outPtr = out.data();
    size_t outLeft = out.size();
    if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
        // iconv leaves the input pointer at the sequence it could not convert, which gives the
        // offset for the message.
        size_t at = static_cast<size_t>(inPtr - in.data());
        return morvane::errorf("text has no " + std::string(charset) + " form at byte " +
                               std::to_string(at) + ": " + std::string(text));
    }
    // Cuts the unused tail; two-byte input characters shrink to one.
    out.resize(out.size() - outLeft);
    return out;
}

} // namespace

morvane::Result<std::string> utf8ToLatin2(std::string_view text) {
    return fromUtf8(text, "ISO-8859-2");
}

morvane::Result<std::string> utf8ToLatin1(std::string_view text) {
    return fromUtf8(text, "ISO-8859-1");
}

std::string latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // A Latin-1 byte equals its code point, so values from 0x80 up take two bytes: 0xE9
            // becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace devsim::store

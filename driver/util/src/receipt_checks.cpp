/*
 * Checks receipt file names and sizes and cuts decimal text to a fixed number of places, working
 * on the characters without rounding.
 */
#include "morvane/util/receipt_checks.h"

#include <fmt/format.h>

#include "morvane/core/text.h"

namespace morvane {

namespace {
constexpr double kMaxReceiptFileMb = 0.2;
constexpr int64_t kBytesPerMb = 1024 * 1024;
} // namespace

bool IsPermittedExtension(const std::vector<std::string> &extensions, std::string_view name) {
    std::string_view ext;
    auto dot = name.find_last_of('.');
    auto slash = name.find_last_of('/');
    // A dot counts only after the last slash, so "a.d/scan" has an empty extension. The extension
    // keeps its dot, so the permitted ones need it too.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
        ext = name.substr(dot);
    for (const auto &permitted : extensions)
        if (equalFold(permitted, ext))
            return true;
    return false;
}

Status VerificaMarimeFisierBon(std::string_view path, int64_t size) {
    if (size <= kMaxReceiptFileBytes)
        return okStatus();
    return Error(fmt::format("Marimea maxima admisa de {}MB per fisier de bon a fost atinsa la "
                             "fisierul {}! Marime actuala {} MB.",
                             floatText(kMaxReceiptFileMb), path, size / kBytesPerMb));
}

std::string TruncateString(std::string_view text, int decimals) {
    std::string_view trimmed = trimSpace(text);
    if (trimmed.empty())
        return "";
    auto dot = trimmed.find('.');
    std::string integer(trimmed.substr(0, dot));
    if (decimals <= 0)
        return integer;
    std::string fraction;
    if (dot != std::string_view::npos) {
        std::string_view rest = trimmed.substr(dot + 1);
        // A second dot ends the fraction: "1.2.3" yields "2".
        fraction = rest.substr(0, rest.find('.'));
    }
    // Cuts or pads with zeros: with 2 decimals "12.3456" gives "12.34" and "7" gives "7.00".
    fraction.resize(static_cast<size_t>(decimals), '0');
    return integer + "." + fraction;
}

} // namespace morvane

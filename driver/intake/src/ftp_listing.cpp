// Listing lines of the FTP client: MLSD facts (RFC 3659) when the server offers them, else the
// Unix "ls -l" and DOS forms that LIST gives.
#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/text.h"
#include "morvane/intake/ftp_client.h"

namespace morvane::intake {

namespace {

// Takes the text only when the whole of it is a number: "1234" passes, while "12a", "-5", an empty
// text and a value too large for uint64_t are refused. On "12a" the size has already been set to
// 12, so a caller must go by the returned bool and not by the size.
bool parseSize(std::string_view text, uint64_t &size) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

Error unsupported(std::string_view line) {
    return Error("ftp: linie de listare necunoscuta: " + quote(line));
}

// "type=file;size=12; a b.inp" is cut at its first space: the facts are on the left and everything
// after it is the name, so "a b.inp" keeps its own space. The empty piece after the last ";" has
// no "=" and is passed over, as is a fact with an unknown key.
Result<FtpEntry> parseMlsd(std::string_view line) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos)
        return unsupported(line);
    FtpEntry entry;
    entry.name = std::string(line.substr(space + 1));
    bool sized = false;
    for (const auto &fact : split(line.substr(0, space), ";")) {
        // Only the first "=" separates key from value: "OS.unix=slink:/x" after "type=" must stay
        // whole for the prefix tests on links below.
        size_t eq = fact.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = toLowerAscii(fact.substr(0, eq));
        std::string value = toLowerAscii(fact.substr(eq + 1));
        if (key == "type") {
            if (value == "file")
                entry.type = FtpEntryType::File;
            else if (value == "dir" || value == "cdir" || value == "pdir")
                entry.type = FtpEntryType::Folder;
            else if (startsWith(value, "os.unix=slink") || startsWith(value, "os.unix=symlink"))
                entry.type = FtpEntryType::Link;
        } else if (key == "size") {
            sized = parseSize(value, entry.size);
        }
    }
    // A file needs a readable size to be accepted; folders, links and types not recognised here
    // pass without one.
    if (entry.type == FtpEntryType::File && !sized)
        return unsupported(line);
    return entry;
}

// The white-space separated words of a line, each with where it starts.
struct Word {
    // A view into the line given to wordsOf, so it must not outlive that line.
    std::string_view text;
    // Lets a parser take the rest of the line from this word on, which keeps a name with several
    // blanks in a row exactly as the server sent it.
    size_t start;
};

std::vector<Word> wordsOf(std::string_view line) {
    std::vector<Word> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        // Trailing blanks end the line with start equal to i; without this test they would add an
        // empty word, and the parsers read text[0] of the first word unchecked.
        if (i > start)
            words.push_back({line.substr(start, i - start), start});
    }
    return words;
}

bool isMonth(std::string_view word) {
    static constexpr std::array<std::string_view, 12> kMonths{
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    for (auto m : kMonths)
        if (equalFold(word, m))
            return true;
    return false;
}

// "-rw-r--r--   1 owner group   1234 Mar  1 10:15 name" (the owner and group may be missing).
Result<FtpEntry> parseUnix(std::string_view line, const std::vector<Word> &words) {
    // The month is the anchor, because the number of columns before it varies. In the sample line
    // above it is word 5, so the size is word 4 (1234) and the name starts at word 8. Starting at
    // 2 keeps the size column clear of the permissions, and m + 3 < size guarantees that there is
    // a name.
    for (size_t m = 2; m + 3 < words.size(); ++m) {
        if (!isMonth(words[m].text))
            continue;
        FtpEntry entry;
        // A group called "mar" after an owner's name has no number before it, so the search goes
        // on to the real month.
        if (!parseSize(words[m - 1].text, entry.size))
            continue;
        entry.name = std::string(line.substr(words[m + 3].start));
        switch (words[0].text[0]) {
        case '-':
            entry.type = FtpEntryType::File;
            break;
        case 'd':
            entry.type = FtpEntryType::Folder;
            break;
        case 'l':
            entry.type = FtpEntryType::Link;
            // "a -> b" becomes "a": the entry is known by the link's own name, not by its target.
            if (size_t arrow = entry.name.find(" -> "); arrow != std::string::npos)
                entry.name.resize(arrow);
            break;
        default:
            entry.type = FtpEntryType::Other;
        }
        return entry;
    }
    return unsupported(line);
}

// "03-01-25  10:15AM       <DIR>          name" or "03-01-25  10:15AM   1234 name".
Result<FtpEntry> parseDos(std::string_view line, const std::vector<Word> &words) {
    // Date, time, size or <DIR>, and name: with fewer than four words there is no name to take.
    if (words.size() < 4)
        return unsupported(line);
    FtpEntry entry;
    entry.name = std::string(line.substr(words[3].start));
    if (words[2].text == "<DIR>") {
        entry.type = FtpEntryType::Folder;
    } else if (parseSize(words[2].text, entry.size)) {
        entry.type = FtpEntryType::File;
    } else {
        return unsupported(line);
    }
    return entry;
}

} // namespace

// An ok result with an empty name means a line that carries no entry, such as a blank one or the
// "total 12" heading; ParseFtpListing drops it without reporting it.
Result<FtpEntry> ParseFtpListLine(std::string_view line, bool mlsd) {
    if (trimSpace(line).empty())
        return FtpEntry{};
    if (mlsd)
        return parseMlsd(line);
    auto words = wordsOf(line);
    if (words.size() == 2 && words[0].text == "total")
        return FtpEntry{};
    // The blank test above leaves at least one word here, and wordsOf stores no empty ones.
    char first = words[0].text[0];
    if (first >= '0' && first <= '9')
        return parseDos(line, words);
    // A permissions word has a type letter and nine permission characters, ten in all; the length
    // may be greater because some servers add a mark at the end.
    if (std::string_view("-dlcbps").find(first) != std::string_view::npos &&
        words[0].text.size() >= 10)
        return parseUnix(line, words);
    return unsupported(line);
}

FtpListing ParseFtpListing(std::string_view text, bool mlsd) {
    FtpListing listing;
    for (auto &line : split(text, "\n")) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto entry = ParseFtpListLine(line, mlsd);
        // One unreadable line does not stop the listing: its error is kept beside the entries that
        // could be read.
        if (!entry.ok())
            listing.unreadable.push_back(entry.error());
        else if (!entry->name.empty())
            listing.entries.push_back(std::move(*entry));
    }
    return listing;
}

} // namespace morvane::intake

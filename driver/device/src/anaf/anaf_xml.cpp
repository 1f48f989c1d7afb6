// The Datecs side of the ANAF file transfer: command 128 with its sub-commands "0" (select) and
// "1" (describe what is selected, then hand it out in base64 chunks until -100003).
#include "morvane/device/anaf_xml.h"

#include <fmt/format.h>

#include <optional>

#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/device/answers.h"
#include "morvane/device/xml_validate.h"
#include "morvane/util/xml.h"

namespace morvane::device {

// These two also serve as causes inside more detailed errors, so callers test with is() and not by
// text. saveListedFile relies on this to stop its retries for a file over the limit.
const Error ErrXmlDeviceStopped("xml ANAF: casa nu mai trimite date");
const Error ErrXmlFileTooLarge("xml ANAF: fisierul depaseste limita de marime");

namespace {

// The normal end of a chunk transfer, although it arrives as a status code.
constexpr std::string_view kNoMoreData = "-100003";
constexpr std::string_view kAccessDenied = "-101014";
// Counts empty answers in a row, not over the whole transfer.
constexpr int kEmptyChunksLimit = 5;

std::string xmlTwoDigits(int v) { return fmt::format("{:02d}", v % 100); }

// Keeps the dashes, as in "05-03-24", the form that the date selection of command 128 is built
// with here.
std::string ddmmyy(const ZonedTime &t) {
    CivilTime c = ToCivil(t);
    return xmlTwoDigits(c.day) + "-" + xmlTwoDigits(c.month) + "-" + xmlTwoDigits(c.year);
}

// The device's own message is preferred for the text, and the step name appears there only when
// there is none. The detail carries step, code and message in both cases, which lets
// IsXmlAccessDenied look at the code and not at the wording.
Error xmlStatusError(std::string_view step, const Response &answer) {
    std::string code = answer.GetStatusCode();
    std::string message = answer.GetErrorListAsCommaDelimited();
    std::string text = message.empty()
                           ? fmt::format("xml ANAF: {} refuzat de casa ({})", step, code)
                           : fmt::format("{} ({})", message, code);
    return Error::withDetail(std::move(text), XmlStatusError{std::string(step), code, message});
}

// Marks a failure to get an answer, as opposed to a refusal by the device, and keeps the original
// error as its cause.
Error xmlTransportError(const Error &cause) {
    return Error::withDetail("xml ANAF: problema la executarea comenzii: " + cause.text(),
                             XmlTransportError{}, cause);
}

// One command 128; the answer whatever its validity, or the transport failure.
Result<Response> exchange(ReadWriteCloserConn &conn, std::string_view data) {
    // Status codes are not judged here, because readChunks has to see -100003 itself; xmlCommand
    // adds the check for the other commands.
    auto answer = sendCommand(conn, {CommandId::DatecsAnafXml, std::string(data)});
    if (!answer.ok())
        return xmlTransportError(answer.error());
    return answer;
}

// One command 128 that the device must accept.
Result<Response> xmlCommand(ReadWriteCloserConn &conn, std::string_view data,
                            std::string_view step) {
    auto answer = TRY(exchange(conn, data));
    if (!answer.IsValidCommand())
        return xmlStatusError(step, answer);
    return answer;
}

// The context is looked at before each step, so a cancelled transfer stops between two exchanges
// and not within one. Without a runner the step is called directly.
Status runStep(const Context &ctx, const XmlStepRunner &runner, const XmlStep &step) {
    if (auto ended = ctx.err())
        return *ended;
    return runner ? runner(step) : step();
}

Result<size_t> checkDeclaredSize(std::string_view text, size_t limit) {
    auto size = detail::parseDecimalInteger(text);
    // The sign is tested before the cast below, since a negative number would turn into a huge
    // unsigned one and be reported as too large instead of invalid.
    if (!size || *size < 0)
        return Error(fmt::format("xml ANAF: marime invalida {}", quote(text)));
    // The limit itself is allowed. Checking the declared size here refuses a file that is too
    // large before a single chunk is requested.
    if (static_cast<uint64_t>(*size) > limit)
        return Error(fmt::format("{} ({} octeti)", ErrXmlFileTooLarge.text(), *size),
                     ErrXmlFileTooLarge);
    return static_cast<size_t>(*size);
}

// The text between the first and the second TAB of the answer data, trimmed.
std::string_view chunkOf(std::string_view data) {
    auto first = data.find('\t');
    // An answer without a TAB counts as an empty chunk, not as an error. The second TAB may be
    // missing, and then the rest of the data is taken: "0\tQUJD\t" and "0\tQUJD" both give "QUJD".
    if (first == std::string_view::npos)
        return {};
    auto rest = data.substr(first + 1);
    return trimSpace(rest.substr(0, rest.find('\t')));
}

Result<std::string> finishChunks(std::string_view collected, size_t declared) {
    // The chunks are decoded after being joined, so a chunk may end in the middle of a
    // four-character base64 group.
    auto bytes = Base64Decode(collected);
    if (!bytes.ok())
        return Error::wrap(bytes.error(), "xml ANAF: base64 invalid");
    // The device announces the size of the decoded bytes, not of the base64 text: "QUJD" must have
    // been declared as 3. A lost or doubled chunk shows up here.
    if (bytes->size() != declared)
        return Error(fmt::format("xml ANAF: am primit {} octeti, casa a anuntat {}", bytes->size(),
                                 declared));
    return std::move(*bytes);
}

Result<std::string> readChunks(const Context &ctx, ReadWriteCloserConn &conn, size_t declared,
                               size_t limit, const XmlStepRunner &runner) {
    // Bounds the base64 text itself, so a device that sends far more than it declared is stopped
    // during the transfer and not only at the size check in finishChunks.
    const size_t largest = largestBase64(limit);
    std::string collected;
    int empties = 0;
    for (;;) {
        // Lives outside the step so that the answer outlasts it; once TRY has passed, the step has
        // filled it.
        std::optional<Response> answer;
        TRY(runStep(ctx, runner, [&]() -> Status {
            answer = TRY(exchange(conn, "1\t"));
            return okStatus();
        }));
        // Must come before the validity test, or the end of the data could be reported as a
        // refusal.
        if (answer->GetStatusCode() == kNoMoreData)
            return finishChunks(collected, declared);
        if (!answer->IsValidCommand())
            return xmlStatusError("citirea", *answer);
        std::string_view chunk = chunkOf(answer->GetContentByte());
        if (chunk.empty()) {
            // Four empty answers in a row are tolerated and the fifth ends the transfer. A chunk
            // with text sets the count back to zero, so scattered empty answers do not add up.
            if (++empties < kEmptyChunksLimit)
                continue;
            return Error(fmt::format("{}: {} raspunsuri goale la rand dupa {} caractere base64",
                                     ErrXmlDeviceStopped.text(), kEmptyChunksLimit,
                                     collected.size()),
                         ErrXmlDeviceStopped);
        }
        empties = 0;
        collected += chunk;
        // Tested after the append, so the buffer can pass the bound by one chunk at most.
        if (collected.size() > largest)
            return Error(
                fmt::format("{} (peste {} octeti base64)", ErrXmlFileTooLarge.text(), largest),
                ErrXmlFileTooLarge);
    }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSafeNameChar(char c) {
    // Setting bit 0x20 folds A-Z onto a-z and brings no other character into that range: "["
    // (0x5B) becomes 0x7B, just past "z".
    char l = static_cast<char>(c | 0x20);
    return isDigit(c) || (l >= 'a' && l <= 'z') || c == '_' || c == '.' || c == '-';
}

// Names that Windows keeps for devices, with or without an extension and in either letter case.
// "CON.xml" and "com1.p7b" match, while "console.xml" and "com12.xml" do not, since the reserved
// part must be followed by a dot or the end.
bool isReservedDeviceName(std::string_view saveAs) {
    std::string lower = toLowerAscii(saveAs);
    std::string_view s = lower;
    auto endsName = [&](size_t at) { return at == s.size() || s[at] == '.'; };
    for (std::string_view plain : {"con", "prn", "aux", "nul"})
        if (startsWith(s, plain) && endsName(plain.size()))
            return true;
    for (std::string_view numbered : {"com", "lpt"})
        if (startsWith(s, numbered) && s.size() > 3 && isDigit(s[3]) && endsName(4))
            return true;
    return false;
}

// Digits only, 1 to `most` of them.
std::optional<uint64_t> digitsValue(std::string_view s, size_t most) {
    // The cap on length is what keeps the sum below from overflowing: 19 digits still fit in 64
    // bits, and the callers here allow 9 and 12.
    if (s.empty() || s.size() > most)
        return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (!isDigit(c))
            return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// "Z<1-9 digits>_<1-12 digits>.p7b" or ".xml", letter case counting.
bool readZName(std::string_view base, uint64_t &z, int64_t &closedAt) {
    // "Z" and a four-character extension make five, which keeps both substr calls below within the
    // text.
    if (base.size() < 5 || base[0] != 'Z')
        return false;
    std::string_view ext = base.substr(base.size() - 4);
    if (ext != ".p7b" && ext != ".xml")
        return false;
    // Drops the "Z" and the extension: "Z0012_1709251200.p7b" leaves "0012_1709251200", read as Z
    // number 12 closed at 1709251200.
    std::string_view numbers = base.substr(1, base.size() - 5);
    auto underscore = numbers.find('_');
    if (underscore == std::string_view::npos)
        return false;
    auto first = digitsValue(numbers.substr(0, underscore), 9);
    auto second = digitsValue(numbers.substr(underscore + 1), 12);
    if (!first || !second)
        return false;
    // The outputs are written only after both numbers are read, so a name that does not match
    // leaves the caller's zeros in place.
    z = *first;
    closedAt = static_cast<int64_t>(*second);
    return true;
}

// Trailing slashes are dropped first, so "a/b/" gives "b". A name made only of slashes gives "/",
// and an empty one stays empty.
std::string_view lastPathElement(std::string_view name) {
    while (name.size() > 1 && name.back() == '/')
        name.remove_suffix(1);
    auto slash = name.rfind('/');
    return slash == std::string_view::npos || name.size() == 1 ? name : name.substr(slash + 1);
}

} // namespace

// Covers whole days, both ends included: 1 to 31 March 2024 gives "01-03-24 00:00:00", a TAB and
// "31-03-24 23:59:59". applyXmlSelection adds the leading "0" field and the closing TAB.
XmlSelection XmlSelectionByDate(const ZonedTime &from, const ZonedTime &to) {
    return {ddmmyy(from) + " 00:00:00\t" + ddmmyy(to) + " 23:59:59"};
}

XmlSelection XmlSelectionByZ(uint64_t from, uint64_t to) {
    return {fmt::format("{}\t{}", from, to)};
}

Status applyXmlSelection(ReadWriteCloserConn &conn, const XmlSelection &selection) {
    // Nothing is sent for an empty selection, so the device keeps its current one. The export uses
    // this to select once and then list and read files with an empty XmlSelection.
    if (selection.empty())
        return okStatus();
    TRY(xmlCommand(conn, "0\t" + selection.text + "\t", "selectia"));
    return okStatus();
}

Status SelectXmlByDate(ReadWriteCloserConn &conn, const ZonedTime &from, const ZonedTime &to) {
    return applyXmlSelection(conn, XmlSelectionByDate(from, to));
}

Status SelectXmlByZ(ReadWriteCloserConn &conn, uint64_t from, uint64_t to) {
    return applyXmlSelection(conn, XmlSelectionByZ(from, to));
}

Result<std::vector<XmlFile>> ReadXmlFileList(const Context &ctx, ReadWriteCloserConn &conn,
                                             const XmlSelection &selection,
                                             const XmlStepRunner &runner) {
    std::vector<std::string> fields;
    TRY(runStep(ctx, runner, [&]() -> Status {
        TRY(applyXmlSelection(conn, selection));
        // The first "1" after a selection describes it, and the same command sent again by
        // readChunks fetches the data. The description must therefore be taken exactly here,
        // between the two.
        fields = TRY(xmlCommand(conn, "1\t", "informatiile listei")).GetContent();
        return okStatus();
    }));
    // No fields at all means that nothing matched the selection, which is a valid empty list; a
    // count other than two is an error.
    if (fields.empty())
        return std::vector<XmlFile>{};
    if (fields.size() != 2)
        return Error(
            fmt::format("xml ANAF: casa a trimis {} campuri in loc de numele si marimea listei",
                        fields.size()));
    // The second field is the size; the name in the first one is not used.
    size_t declared = TRY(checkDeclaredSize(fields[1], kXmlListLimit));
    std::string list = TRY(readChunks(ctx, conn, declared, kXmlListLimit, runner));
    return parseXmlFileList(list);
}

Result<std::string> ReadXmlFile(const Context &ctx, ReadWriteCloserConn &conn,
                                const XmlSelection &selection, std::string_view name, size_t limit,
                                const XmlStepRunner &runner) {
    std::vector<std::string> fields;
    TRY(runStep(ctx, runner, [&]() -> Status {
        TRY(applyXmlSelection(conn, selection));
        // Selecting by name comes after the optional range selection and replaces the list as the
        // thing that the next "1" describes and hands out.
        TRY(xmlCommand(conn, fmt::format("0\t{}\t", name), "selectia fisierului"));
        fields = TRY(xmlCommand(conn, "1\t", "informatiile fisierului")).GetContent();
        return okStatus();
    }));
    // Unlike the list, a named file with no description is an error, not an empty result.
    if (fields.size() != 2)
        return Error(fmt::format("xml ANAF: casa nu a trimis numele si marimea pentru {}", name));
    size_t declared = TRY(checkDeclaredSize(fields[1], limit));
    std::string bytes = TRY(readChunks(ctx, conn, declared, limit, runner));
    // The cut comes after readChunks has compared sizes, because the declared size covers the
    // bytes behind the DER object too. The copy is needed because the view points into the local
    // `bytes`.
    return std::string(cutAfterDerObject(bytes));
}

// True only for a refusal that carries the status detail; a transport or parsing error has none
// and gives false.
bool IsXmlAccessDenied(const Error &err) {
    const auto *status = err.as<XmlStatusError>();
    return status && status->Code == kAccessDenied;
}

// The name comes from the device's list and is joined to the export folder when saving, so it must
// not lead out of it. Slashes and backslashes fail the character test, and ".." is refused
// wherever it stands, even in "a..xml".
bool isSafeXmlSaveAs(std::string_view s) {
    if (s.size() < 5 || s.find("..") != std::string_view::npos)
        return false;
    std::string ext = toLowerAscii(s.substr(s.size() - 4));
    if (ext != ".p7b" && ext != ".xml")
        return false;
    std::string_view stem = s.substr(0, s.size() - 4);
    // The minimum of five characters checked above leaves at least one in the stem, so stem[0]
    // exists.
    if (stem.size() > 100 || stem[0] == '_' || stem[0] == '.' || stem[0] == '-')
        return false;
    for (char c : stem)
        if (!isSafeNameChar(c))
            return false;
    return !isReservedDeviceName(s);
}

Result<XmlFile> xmlFileFromEntry(std::string_view name, std::string_view saveAs) {
    if (name.empty() || !isSafeXmlSaveAs(saveAs))
        return Error(fmt::format("xml ANAF: intrare invalida in lista ({}, {})", quote(name),
                                 quote(saveAs)));
    XmlFile file{std::string(name), std::string(saveAs), 0, 0, saveAs == kPeriodFileName};
    // The numbers are read from the device's path, not from the save name. A name of another shape
    // is no error: both stay 0 and monthFoundInFiles passes over the file.
    if (!file.Period)
        readZName(lastPathElement(name), file.ZNumber, file.ClosedAt);
    return file;
}

namespace {

// The entries of a list document and the first elements it does not know.
class ListReader : public util::XmlElementHandler {
public:
    void startElement(std::string_view name, const util::XmlAttributes &attributes) override {
        // Raised before the tests, so the root is at depth 1, "dir" at 2 and "file" at 3. Elements
        // nested deeper are ignored, and a "file" outside a "dir" is not an entry.
        ++depth_;
        if (depth_ == 1)
            root = name;
        else if (depth_ == 2 && name == "dir")
            inDir_ = true;
        else if (depth_ == 2 && unknownUnderRoot.empty())
            unknownUnderRoot = name;
        else if (depth_ == 3 && inDir_ && name == "file")
            entries.push_back(entryOf(attributes));
        else if (depth_ == 3 && inDir_ && unknownInDir.empty())
            unknownInDir = name;
    }
    void endElement(std::string_view) override {
        // The depth still belongs to the closing element here, so the test must come before the
        // decrement; 2 means that a child of the root ends.
        if (depth_ == 2)
            inDir_ = false;
        --depth_;
    }

    std::string root;
    std::vector<std::pair<std::string, std::string>> entries; // name, saveas
    // Only the first unknown name at each level is kept, for the message of parseXmlFileList when
    // no entry was found.
    std::string unknownUnderRoot, unknownInDir;

private:
    // A missing attribute leaves its text empty, and xmlFileFromEntry then refuses the entry.
    // Other attributes are ignored.
    static std::pair<std::string, std::string> entryOf(const util::XmlAttributes &attributes) {
        std::pair<std::string, std::string> entry;
        for (const auto &[key, value] : attributes) {
            if (key == "name")
                entry.first = value;
            else if (key == "saveas")
                entry.second = value;
        }
        return entry;
    }
    int depth_ = 0;
    bool inDir_ = false;
};

} // namespace

Result<std::vector<XmlFile>> parseXmlFileList(std::string_view xml) {
    ListReader reader;
    auto read = util::ReadStrictXml(xml, reader);
    if (read.ok() && reader.root != "list")
        read = Error(fmt::format("expected element type <list> but have <{}>", reader.root));
    if (!read.ok())
        return Error::wrap(read.error(), "xml ANAF: lista de fisiere nu se poate citi");
    // Tells an empty list from a layout that is not understood: "<list/>" gives no files and no
    // error, while "<list><folder/></list>" fails and names "folder". Unknown elements beside
    // recognised files are let through.
    if (reader.entries.empty()) {
        std::string unknown =
            reader.unknownUnderRoot.empty() ? reader.unknownInDir : reader.unknownUnderRoot;
        if (!unknown.empty())
            return Error(fmt::format(
                "xml ANAF: lista casei are elementul necunoscut <{}> si niciun fisier recunoscut",
                unknown));
    }
    std::vector<XmlFile> files;
    // One invalid entry fails the whole list, so no file is dropped from it unnoticed.
    for (const auto &[name, saveAs] : reader.entries)
        files.push_back(TRY(xmlFileFromEntry(name, saveAs)));
    return files;
}

// Drops what follows a leading DER SEQUENCE (tag 0x30). Other content, such as XML text starting
// with "<", comes back whole, as does an object that is cut short. The result is a view into the
// caller's buffer.
std::string_view cutAfterDerObject(std::string_view b) {
    if (b.size() < 2 || static_cast<uint8_t>(b[0]) != 0x30)
        return b;
    auto lengthByte = static_cast<uint8_t>(b[1]);
    uint64_t length = lengthByte;
    size_t header = 2;
    // From 0x80 up, the low seven bits count the length bytes that follow. 30 82 01 00 has two of
    // them, giving length 256, header 4 and total 260, so 300 bytes are cut to 260.
    if (lengthByte >= 0x80) {
        size_t n = lengthByte & 0x7F;
        // A count of 0 is the indefinite form, which states no length to cut by. The cap of four
        // bytes keeps the sums well inside 64 bits, and the size test keeps the loop inside the
        // data.
        if (n == 0 || n > 4 || b.size() < n + 2)
            return b;
        length = 0;
        for (size_t i = 0; i < n; ++i)
            length = length << 8 | static_cast<uint8_t>(b[2 + i]);
        header = n + 2;
    }
    uint64_t total = header + length;
    return total > 0 && total < b.size() ? b.substr(0, total) : b;
}

} // namespace morvane::device

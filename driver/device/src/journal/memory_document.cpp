/*
 * Reads one document out of the electronic journal by sending a series of journal commands over
 * the link. Both public readers first select the document with sub-command 0, whose answer carries
 * the metadata, then repeat sub-command 1 (text lines) or 2 (Base64 records) until the device
 * reports that nothing is left, and classify the result last. The selection has to come first
 * because its answer supplies the MemoryDocument that the reading loop fills. Link failures are
 * marked on the way up, so a caller can tell them from a refusal by the device.
 */
#include "morvane/device/memory_document.h"

#include <fmt/format.h>

#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/device/answers.h"
#include "morvane/device/decimal_results.h"

namespace morvane::device {

// The extern declaration in the header gives this object external linkage; a const at namespace
// scope would otherwise be private to this source file.
const Error ErrMemoryDocumentMissing("memory: fiscal document does not exist");

namespace {

// Means a missing document only in answer to the selection; during reading it is reported like any
// other refusal.
constexpr std::string_view kNoRecordsInJournal = "-105000";
// The normal end of the reading loop, although the device sends it as a refused command.
constexpr std::string_view kNoMoreInformation = "-100003";
constexpr std::string_view kUtf8 = "utf-8";
constexpr std::string_view kIso88592 = "iso-8859-2";

// The texts that differ between the two readers.
struct ReaderTexts {
    // These texts reach fmt through fmt::runtime, so the compiler does not check them: the
    // placeholders must match the arguments by hand, one here, three in metadataFailed and two in
    // invalidRequestedType.
    const char *selectFailed;
    const char *metadataFailed;
    const char *invalidRequestedType;
};

constexpr ReaderTexts kLinesTexts{"memory: selecting document failed ({})",
                                  "memory: TD {} requested document type {}: {}",
                                  "memory: TD {} requested invalid document type {}"};
constexpr ReaderTexts kDataTexts{"memory data: selecting document failed ({})",
                                 "memory data: TD {} requested document type {}: {}",
                                 "memory data: TD {} requested invalid document type {}"};

// Keeps the cause's text unchanged and adds only the detail type that IsMemoryTransportError looks
// for.
Error transportError(const Error &cause) {
    return Error::withDetail(cause.text(), MemoryTransportDetail{}, cause);
}

bool refusedWith(const Response &answer, std::string_view code) {
    return !answer.IsValidCommand() && answer.GetStatusCode() == code;
}

// A refusal by the device comes back as a successful Result, so callers must still test
// IsValidCommand. The context is checked before each command, which lets a cancelled read stop
// between two line reads; its error is returned without the transport mark.
Result<Response> sendMemoryCommand(const Context &ctx, ReadWriteCloserConn &link,
                                   std::string_view data) {
    if (auto err = ctx.err())
        return *err;
    auto answer = detail::runCommand(link, {CommandId::DatecsJournal, std::string(data)});
    if (!answer.ok())
        return transportError(answer.error());
    return answer;
}

std::string quotedFields(const std::vector<std::string> &fields) {
    std::vector<std::string> quoted;
    for (const auto &f : fields)
        quoted.push_back(quote(f));
    return listText(quoted);
}

Result<MemoryDocument> memoryDocumentMetadata(const std::vector<std::string> &fields) {
    // Fields 0 and 3 (number and time) are required. Type and Z number are taken only as a pair:
    // with four or five fields both stay at 0 and ProtocolTypeRaw stays empty.
    if (fields.size() < 4)
        return Error("memory: incomplete document metadata");
    MemoryDocument doc;
    // The parse only checks the field; the number is kept as the device's text, so leading zeros
    // survive.
    TRY_WRAP(detail::parseUnsignedField(fields[0]), "memory: invalid document number");
    doc.DocumentNumber = fields[0];
    doc.DocumentTimestamp = TRY(memoryDocumentTime(fields[3]));
    doc.DocumentTimestampRaw = fields[3];
    doc.Encoding = kUtf8;
    if (fields.size() < 6)
        return doc;
    doc.ProtocolTypeRaw = fields[4];
    auto type = parseMemoryDocumentType(fields[4]);
    if (!type.ok())
        return Error(type.error().text() + " (metadata=" + quotedFields(fields) + ")",
                     type.error());
    doc.ProtocolType = *type;
    doc.ZNumber = TRY_WRAP(detail::parseUnsignedField(fields[5]), "memory: invalid Z number");
    return doc;
}

// Select the document and read its metadata; steps shared by both readers.
Result<MemoryDocument> selectDocument(const Context &ctx, ReadWriteCloserConn &link,
                                      std::string_view number, std::string_view requestedType,
                                      const ReaderTexts &texts) {
    auto answer =
        TRY(sendMemoryCommand(ctx, link, fmt::format("0\t{}\t{}\t", number, requestedType)));
    // Returned as it is, without the reader's own text around it, because callers such as the
    // journal listing compare against this error.
    if (refusedWith(answer, kNoRecordsInJournal))
        return ErrMemoryDocumentMissing;
    if (!answer.IsValidCommand())
        return Error(fmt::format(fmt::runtime(texts.selectFailed), answer.GetStatusCode()));
    auto doc = memoryDocumentMetadata(answer.GetContent());
    if (!doc.ok())
        return Error(fmt::format(fmt::runtime(texts.metadataFailed), number, requestedType,
                                 doc.error().text()),
                     doc.error());
    return doc;
}

// The type that classifies the document: its own, else the requested one.
Result<int16_t> classificationType(const MemoryDocument &doc, std::string_view requestedType,
                                   const ReaderTexts &texts) {
    if (doc.ProtocolType != 0)
        return doc.ProtocolType;
    if (requestedType == "0")
        return int16_t{0};
    // Reached when the document has no type of its own and a specific one was asked for, so a
    // request for "2" classifies the document as type 2. A request that does not parse, or parses
    // to 0, is an error.
    auto requested = parseMemoryDocumentType(requestedType);
    if (requested.ok() && *requested != 0)
        return *requested;
    return Error(fmt::format(fmt::runtime(texts.invalidRequestedType), doc.DocumentNumber,
                             quote(requestedType)));
}

// Repeats a reading sub-command until "-100003", handing each answer's pieces to `take`.
template <class Take>
Status readUntilNoMore(const Context &ctx, ReadWriteCloserConn &link, const std::string &data,
                       const char *failedText, Take take) {
    // The loop has no counter of its own. It ends because memoryRawLines gives at least one piece
    // for each accepted answer and `take` fails once the document limits are passed; a new `take`
    // must keep such a limit.
    for (;;) {
        auto answer = TRY(sendMemoryCommand(ctx, link, data));
        if (refusedWith(answer, kNoMoreInformation))
            return okStatus();
        if (!answer.IsValidCommand())
            return Error(fmt::format(fmt::runtime(failedText), answer.GetStatusCode()));
        auto pieces = TRY(memoryRawLines(answer.GetContentByte()));
        for (auto &piece : pieces)
            TRY(take(std::move(piece)));
    }
}

Status readMemoryLines(const Context &ctx, ReadWriteCloserConn &link, std::string_view number,
                       MemoryDocument &doc) {
    size_t total = 0;
    TRY(readUntilNoMore(ctx, link, fmt::format("1\t{}\t", number),
                        "memory: reading document failed ({})", [&](std::string line) -> Status {
                            total += line.size();
                            // Tested before the line is stored: 20000 lines are accepted and the
                            // next one fails, as does the first byte over the byte limit.
                            if (total > kMemoryDocumentMaxBytes ||
                                doc.Lines.size() >= kMemoryDocumentMaxLines)
                                return Error("memory: fiscal document exceeds read limit");
                            // One invalid line switches the encoding of the whole document and no
                            // later line switches it back. The stored bytes are not converted.
                            if (!isValidUtf8(line))
                                doc.Encoding = kIso88592;
                            doc.Lines.push_back(std::move(line));
                            return okStatus();
                        }));
    if (doc.Lines.empty())
        return Error("memory: empty fiscal document");
    return okStatus();
}

Status readMemoryData(const Context &ctx, ReadWriteCloserConn &link, std::string_view number,
                      MemoryDocument &doc) {
    size_t total = 0;
    return readUntilNoMore(
        ctx, link, fmt::format("2\t{}\t", number), "memory data: reading document failed ({})",
        [&](std::string piece) -> Status {
            auto record = Base64Decode(piece);
            if (!record.ok())
                return Error("memory data: invalid Base64 record");
            // The limit counts decoded bytes, not the Base64 text: "QUJD" adds 3, not 4.
            total += record->size();
            if (total > kMemoryDocumentMaxBytes || doc.Lines.size() >= kMemoryDocumentMaxLines)
                return Error("memory data: fiscal document exceeds read limit");
            doc.Lines.push_back(std::move(*record));
            return okStatus();
        });
}

} // namespace

bool IsMemoryTransportError(const Error &err) { return err.as<MemoryTransportDetail>() != nullptr; }

Result<MemoryDocument> ReadMemoryDocument(const Context &ctx, ReadWriteCloserConn &link,
                                          std::string_view number, std::string_view requestedType) {
    auto doc = TRY(selectDocument(ctx, link, number, requestedType, kLinesTexts));
    TRY(readMemoryLines(ctx, link, number, doc));
    auto type = TRY(classificationType(doc, requestedType, kLinesTexts));
    doc.DocumentKind = classifyMemoryDocument(type, doc.Lines);
    return doc;
}

Result<MemoryDocument> ReadMemoryDocumentData(const Context &ctx, ReadWriteCloserConn &link,
                                              std::string_view number,
                                              std::string_view requestedType) {
    auto doc = TRY(selectDocument(ctx, link, number, requestedType, kDataTexts));
    // Checked before any record is read: with "0" requested and no type from the device, nothing
    // could classify the document, since the records are not searched for text.
    if (requestedType == "0" && doc.ProtocolTypeRaw.empty())
        return Error("memory data: missing document type");
    TRY(readMemoryData(ctx, link, number, doc));
    auto type = TRY(classificationType(doc, requestedType, kDataTexts));
    // Lines holds decoded records here, not printed text, so the classifier gets no lines. Type 1
    // therefore gives FiscalReceipt and type 4 gives NonFiscalReceipt.
    doc.DocumentKind = classifyMemoryDocument(type, {});
    return doc;
}

Result<std::vector<std::string>> memoryRawLines(std::string_view data) {
    size_t tab = data.find('\t');
    if (tab == std::string_view::npos)
        return Error("memory: malformed journal line response");
    std::string_view rest = data.substr(tab + 1);
    // Only one final TAB is dropped. "0\tA\tB\t" gives "A" and "B", "0\tA\t\t" gives "A" and an
    // empty line, and "0\t" gives a single empty line.
    if (!rest.empty() && rest.back() == '\t')
        rest.remove_suffix(1);
    std::vector<std::string> lines;
    for (;;) {
        size_t next = rest.find('\t');
        lines.emplace_back(rest.substr(0, next));
        if (next == std::string_view::npos)
            break;
        rest.remove_prefix(next + 1);
    }
    return lines;
}

Result<int16_t> parseMemoryDocumentType(std::string_view text) {
    auto v = detail::parseDecimalInteger(text);
    // The range test must stay ahead of the narrowing cast; without it 65537 would become 1 and
    // pass for a fiscal receipt.
    if (!v || *v < 0 || *v > INT16_MAX)
        return Error(fmt::format("invalid document type {}", quote(text)));
    return static_cast<int16_t>(*v);
}

} // namespace morvane::device

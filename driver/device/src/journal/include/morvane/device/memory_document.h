// The electronic-journal reader of a Datecs device: one journal document by its number
// (command 125), its metadata, its printed text lines or its Base64 structured records, its
// classification into a DocumentKind and the normalisation of device times. The caller holds
// the device lock for the whole read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/clock.h"
#include "morvane/core/context.h"
#include "morvane/core/result.h"
#include "morvane/device/cloud_files.h"
#include "morvane/device/conn.h"

namespace morvane::device {

// One electronic-journal document.
struct MemoryDocument {
    std::string DocumentNumber;
    // The device's document type; 0 when the metadata has none.
    int16_t ProtocolType = 0;
    // The type field as the device sent it; empty when absent.
    std::string ProtocolTypeRaw;
    ::morvane::device::DocumentKind DocumentKind = DocumentKind::Unknown;
    // The Z report the document belongs to; 0 when absent.
    uint64_t ZNumber = 0;
    // YYYY-MM-DDThh:mm:ss.
    std::string DocumentTimestamp;
    std::string DocumentTimestampRaw;
    // The text lines, or the decoded structured records, each as received.
    std::vector<std::string> Lines;
    // "utf-8", or "iso-8859-2" when some text line is not valid UTF-8.
    std::string Encoding;
};

// Limits of one document: lines (or records), and bytes over all of them.
inline constexpr size_t kMemoryDocumentMaxLines = 20000;
inline constexpr size_t kMemoryDocumentMaxBytes = 2097152;

// "memory: fiscal document does not exist": the journal has no document with that number.
extern const Error ErrMemoryDocumentMissing;

// Marks the failure of the link behind a journal command (worth trying again later), as
// opposed to a refusal by the device. Its text is the link error's text; that error is its
// cause.
struct MemoryTransportDetail {};
bool IsMemoryTransportError(const Error &err);

// Metadata and text lines. `requestedType` is the document type asked of the device: "0" any
// document, "1" fiscal receipts, "2" Z reports.
Result<MemoryDocument> ReadMemoryDocument(const Context &ctx, ReadWriteCloserConn &link,
                                          std::string_view number, std::string_view requestedType);
// Metadata and the decoded structured records in Lines.
Result<MemoryDocument> ReadMemoryDocumentData(const Context &ctx, ReadWriteCloserConn &link,
                                              std::string_view number,
                                              std::string_view requestedType);

// A device time ("DD-MM-YY hh:mm:ss" with an optional " DST", "DD-MM-YYYY hh:mm:ss" or
// "YYYY-MM-DDThh:mm:ss") as YYYY-MM-DDThh:mm:ss.
Result<std::string> memoryDocumentTime(std::string_view raw);

// The kind of a document from its device type (0: from its text) and its lines.
DocumentKind classifyMemoryDocument(int16_t protocolType, const std::vector<std::string> &lines);
DocumentKind classifyMemoryDocumentText(const std::vector<std::string> &lines);

// The lines of a journal answer's data (result code included): the pieces between TABs after
// the result code, a final TAB dropped; an empty piece is an empty line.
Result<std::vector<std::string>> memoryRawLines(std::string_view data);

// A decimal document type of 0 to 32767.
Result<int16_t> parseMemoryDocumentType(std::string_view text);

// The bounds of the journal's reading loops (reading_bound.h). The most steps a journal
// listing or printing between two times needs: the receipt numbers of a day's Z reports have
// four digits.
uint64_t JournalDocumentsCeiling(Clock::SysTime from, Clock::SysTime to);
// The most line reads of one journal document: each read brings at least one of its lines,
// and the end answer comes after the last.
uint64_t JournalDocumentLinesCeiling();

} // namespace morvane::device

// The transfer of the signed ANAF files a Datecs device keeps (one per Z report, plus a period
// file), over its command 128: selecting files by dates or Z numbers, reading the device's list
// of files and reading one file in base64 chunks, with size limits and distinct error kinds.
//
// The transfer is a conversation of several commands that relies on the device keeping its
// selection between them: the caller holds the device lock for the whole transfer, or gives a
// step runner that holds it for each step. Nothing is retried here and no partial data is
// returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/context.h"
#include "morvane/core/result.h"
#include "morvane/device/conn.h"
#include "morvane/util/dates.h"

namespace morvane::device {

// The device-side selection of files; empty keeps the device's current selection.
struct XmlSelection {
    std::string text;
    bool empty() const { return text.empty(); }
};
// From DD-MM-YY 00:00:00 to DD-MM-YY 23:59:59, each date read in its own zone.
XmlSelection XmlSelectionByDate(const ZonedTime &from, const ZonedTime &to);
XmlSelection XmlSelectionByZ(uint64_t from, uint64_t to);

// One file of the device's list.
struct XmlFile {
    std::string DeviceName; // the name by which the device knows the file
    std::string SaveAs;     // the file name to store it under (checked safe)
    uint64_t ZNumber = 0;   // 0 when the name tells none
    int64_t ClosedAt = 0;   // seconds since 1970 UTC of the Z report's closing; 0 when unknown
    bool Period = false;    // the period file "Perioada_raportare.p7b"

    bool operator==(const XmlFile &) const = default;
};

// The device refused a step. The error's text is "<Message> (<Code>)", or
// "xml ANAF: <Step> refuzat de casa (<Code>)" when the answer carried no message.
struct XmlStatusError {
    std::string Step;
    std::string Code;
    std::string Message;
};
// A command of the transfer could not be carried out; the cause stays in the chain.
// "xml ANAF: problema la executarea comenzii: <cause>".
struct XmlTransportError {};

// "xml ANAF: casa nu mai trimite date" (five empty chunks in a row).
extern const Error ErrXmlDeviceStopped;
// "xml ANAF: fisierul depaseste limita de marime" (declared or received data over the limit).
extern const Error ErrXmlFileTooLarge;

// The period file of an export, beside the files of the Z reports.
inline constexpr std::string_view kPeriodFileName = "Perioada_raportare.p7b";

// The largest list of files, and the largest file of the driver's own export, in bytes.
inline constexpr size_t kXmlListLimit = 524288;
inline constexpr size_t kXmlExportFileLimit = 1572864;
// The largest base64 text accepted for `limit` decoded bytes.
inline constexpr size_t largestBase64(size_t limit) { return (limit + 2) / 3 * 4; }

// Runs one step of a transfer once and gives its error (the cloud takes the device lock per
// step through one). An empty runner runs steps directly.
using XmlStep = std::function<Status()>;
using XmlStepRunner = std::function<Status(const XmlStep &)>;

// Sends the selection as step "selectia"; the empty selection sends nothing.
Status applyXmlSelection(ReadWriteCloserConn &conn, const XmlSelection &selection);
Status SelectXmlByDate(ReadWriteCloserConn &conn, const ZonedTime &from, const ZonedTime &to);
Status SelectXmlByZ(ReadWriteCloserConn &conn, uint64_t from, uint64_t to);

// The device's list of files for the selection (applied first when not empty).
Result<std::vector<XmlFile>> ReadXmlFileList(const Context &ctx, ReadWriteCloserConn &conn,
                                             const XmlSelection &selection,
                                             const XmlStepRunner &runner = {});
// The bytes of one file, cut after their DER object; `limit` bounds the declared and the
// received size.
Result<std::string> ReadXmlFile(const Context &ctx, ReadWriteCloserConn &conn,
                                const XmlSelection &selection, std::string_view name, size_t limit,
                                const XmlStepRunner &runner = {});

// Whether the first XmlStatusError in the chain is the device's access-denied "-101014".
bool IsXmlAccessDenied(const Error &err);

// What the transfer is made of, open to tests.
// One entry of the list as an XmlFile, or "xml ANAF: intrare invalida in lista (%q, %q)".
Result<XmlFile> xmlFileFromEntry(std::string_view name, std::string_view saveAs);
// A file name safe to store under in the export folder.
bool isSafeXmlSaveAs(std::string_view saveAs);
// The files of a list document, in document order.
Result<std::vector<XmlFile>> parseXmlFileList(std::string_view xml);
// The bytes up to the end of the DER object they begin with; all of them when they do not
// begin with one or it does not end inside them.
std::string_view cutAfterDerObject(std::string_view bytes);

} // namespace morvane::device

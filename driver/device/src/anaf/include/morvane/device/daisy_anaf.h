// The Daisy export of the signed ANAF files: after command 153 and a report command whose data
// ends in ",SignRep" the device sends a byte stream of stuffed blocks (7E type ... 7C, a 7D
// escaping the byte after it), waiting for a 12-byte confirmation of each, until an end block.
// The export unstuffs the blocks, cuts them into files in the export folder and confirms them.
//
// A numbered file is written under a temporary name and takes its final name only when its
// block closes, and so does the period file of the export; a stream that stops before its end
// block is an error and leaves no file of its own half-written. The caller holds the device
// lock; the stream and its confirmations are the only traffic on the link until the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "morvane/core/result.h"
#include "morvane/device/anaf_xml.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_information.h"

namespace morvane::device {

// Runs the export of one report command (73 for a Z range, 94 for a date range, with its
// sequence number and its ",SignRep" data) into `anafRoot`/`label`.
Status PornesteExtragereFisiereXml(ReadWriteCloserConn &conn, const Command &report,
                                   const DeviceInformation &info, std::string_view anafRoot,
                                   std::string_view label);

// Writes one Daisy request frame with a write deadline of the connection time-out.
Result<size_t> SendCommandWithTimeout(ReadWriteCloserConn &conn, const Command &report);
// Reads one unstuffed stream block within the connection time-out.
Result<std::string> ReadResponseWithTimeoutForReportXml(ReadWriteCloserConn &conn);
// Writes bytes to the link as they are; 0 and the error on failure.
Result<size_t> WriteData(ReadWriteCloserConn &conn, std::string_view bytes);

// The 12-byte confirmation of a block of `type` (any type without one of its own: 0x10).
std::string daisyBlockConfirmation(int type);

// A name part from the device's texts that stays inside one file name: "/", "\", control and
// NUL bytes become "_".
std::string safeFileNamePart(std::string_view text);

// serial_model_RO_FM_stamp_XML_NNNN.p7b, the model being the device name without "Daisy " and
// with blanks as "_"; `stamp` is YYYYMMDD_hhmmss.
std::string daisyXmlFileName(std::string_view serial, std::string_view deviceName,
                             std::string_view stamp, uint32_t number);

// The export folder `anafRoot`/`label` (the root itself for an empty label), created with its
// parents; when that fails, logged with "Problema creare director pentru intervalul specificat"
// and replaced by the root.
std::string makeAnafExportFolder(std::string_view anafRoot, std::string_view label,
                                 const Logger &log);

} // namespace morvane::device

// The driver's export of the signed ANAF files the fiscal device keeps, for a range of Z
// reports, a range of dates or the previous month, into a folder of the ANAF root named by a
// label ("Z<from>-<to>" or the month as MM-YY). A Datecs device hands out one file at a time
// (each checked to hold a readable XML document, retried, and saved atomically, plus the OPIS
// copy of the period file); a Daisy device streams its files (daisy_anaf.h).
//
// Each entry point gives no error exactly when the export saved everything it had to; the
// caller holds the device lock for the whole export. The Z and date texts are checked before
// anything reaches a path or a device command, whatever the device.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "morvane/config/config.h"
#include "morvane/core/clock.h"
#include "morvane/core/result.h"
#include "morvane/device/anaf_xml.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_information.h"

namespace morvane::device {

// The export of Z reports `from` to `to` (decimal texts, one leading "+" allowed).
Status GetXMLReportByZNumber(ReadWriteCloserConn &conn, const DeviceInformation &info,
                             std::string_view anafRoot, std::string_view from, std::string_view to);
// The export of the dates `from` to `to` (DD-MM-YY).
Status GetXMLReportByDate(ReadWriteCloserConn &conn, const DeviceInformation &info,
                          std::string_view anafRoot, std::string_view from, std::string_view to);
// The export of the month before the current local one.
Status GetXMLReportByPreviousMonth(ReadWriteCloserConn &conn, const DeviceInformation &info,
                                   std::string_view anafRoot);

// The same with the ANAF root of the configuration (`directorRapoarteAnaf`, made absolute).
Status GetXMLReportByZNumber(ReadWriteCloserConn &conn, const DeviceInformation &info,
                             const Config &cfg, std::string_view from, std::string_view to);
Status GetXMLReportByDate(ReadWriteCloserConn &conn, const DeviceInformation &info,
                          const Config &cfg, std::string_view from, std::string_view to);
Status GetXMLReportByPreviousMonth(ReadWriteCloserConn &conn, const DeviceInformation &info,
                                   const Config &cfg);

// "OPIS_morvane_<cif>_<serial>_<period>.p7b"; the CIF and the serial number are made safe for
// one file name (safeFileNamePart).
std::string OpisFileName(std::string_view cif, std::string_view serial, std::string_view period);

// Steps of the export, open to tests.
// The MM-YY of the latest Z report among the files: from its device folder (".../MMYY/..."),
// else from its closing time in UTC, else the current local month.
std::string monthFoundInFiles(const std::vector<XmlFile> &files, Clock &clock);
// The firm's fiscal code as it goes into the OPIS name: every "CIF:" removed, trimmed.
std::string opisCif(std::string_view deviceCif);

} // namespace morvane::device

// The XML documents the device prepares for ANAF and the names it keeps them under: one
// document per Z report, the period document of a selection, and the list of files that
// command 128 hands out first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devsim/store/fiscal_memory.h"

namespace devsim::store {

// The device identity written into every document.
struct AnafIdentity {
    std::string serialNumber = "DT000001";
    std::string fiscalNumber = "4000000001";
    std::string cif = "RO12345678";
};

inline constexpr const char *kPeriodFileName = "Perioada_raportare.p7b";
// The name under which the device also hands out the period file of the last range.
inline constexpr const char *kPeriodExportName = "P7B_EXP/Perioada_raportare.p7b";

// One entry of the device's list.
struct AnafListEntry {
    std::string deviceName;
    std::string saveAs;
};

// "FM/MMYY/Z0012_1740770000.p7b": the folder of the closing month, the Z number and the
// closing time in seconds since 1970.
std::string zFileDeviceName(const ZRecord &z);
std::string zFileSaveAs(const ZRecord &z);
// "FM/MMYY/Perioada_raportare.p7b" for the month in which the selection starts.
std::string periodFileDeviceName(const DeviceTime &start);

std::string zReportXml(const AnafIdentity &id, const ZRecord &z);
std::string periodXml(const AnafIdentity &id, const DeviceTime &from, const DeviceTime &to,
                      const std::vector<const ZRecord *> &records);
// <list><dir name="FM"><file name=".." saveas=".."/>...</dir></list>
std::string listXml(const std::vector<AnafListEntry> &entries);

} // namespace devsim::store

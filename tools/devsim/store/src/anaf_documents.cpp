/*
 * Turns Z records and the device identity into XML texts and file names: one document per Z
 * report, one for a period and the list that names the files. The XML depends only on the
 * arguments, so the same input gives the same bytes, which the container cache in AnafFiles, keyed
 * by XML, needs in order to hit.
 */
#include "devsim/store/anaf_documents.h"

#include <fmt/format.h>

#include "devsim/store/encoding.h"

namespace devsim::store {
namespace {

constexpr const char *kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string isoTime(const DeviceTime &t) {
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.year, t.month, t.day, t.hour,
                       t.minute, t.second);
}

std::string isoDate(const DeviceTime &t) {
    return fmt::format("{:04d}-{:02d}-{:02d}", t.year, t.month, t.day);
}

// The sign is taken off first because integer division would lose it: -5 / 100 is 0, while this
// gives "-0.05". 12345 gives "123.45".
std::string lei(int64_t bani) {
    const char *sign = bani < 0 ? "-" : "";
    uint64_t a = static_cast<uint64_t>(bani < 0 ? -bani : bani);
    return fmt::format("{}{}.{:02d}", sign, a / 100, a % 100);
}

// Month first, then the two-digit year: March 2024 gives "FM/0324".
std::string monthFolder(const DeviceTime &t) {
    return fmt::format("FM/{:02d}{:02d}", t.month, t.year % 100);
}

std::string identityAttributes(const AnafIdentity &id) {
    return fmt::format("serie=\"{}\" numarFiscal=\"{}\" cif=\"{}\"", xmlEscape(id.serialNumber),
                       xmlEscape(id.fiscalNumber), xmlEscape(id.cif));
}

int64_t dayTotal(const ZRecord &z) {
    int64_t sum = 0;
    for (auto t : z.totals)
        sum += t;
    return sum;
}

} // namespace

// Four digits is a minimum width: 12 gives "Z0012_", 12345 gives "Z12345_". The epoch part reads
// the closing time in the simulator's local zone, so the name changes with that zone.
std::string zFileSaveAs(const ZRecord &z) {
    return fmt::format("Z{:04d}_{}.p7b", z.zNumber, z.closedAtEpoch());
}

std::string zFileDeviceName(const ZRecord &z) {
    return monthFolder(z.closedAt) + "/" + zFileSaveAs(z);
}

// Only the folder follows the start date, so two periods that start in the same month get the same
// name.
std::string periodFileDeviceName(const DeviceTime &start) {
    return monthFolder(start) + "/" + kPeriodFileName;
}

std::string zReportXml(const AnafIdentity &id, const ZRecord &z) {
    std::string out = kDeclaration;
    out += fmt::format("<RaportZ {} numarZ=\"{}\" data=\"{}\" bonuri=\"{}\" total=\"{}\">\n",
                       identityAttributes(id), z.zNumber, isoTime(z.closedAt), z.receipts,
                       lei(dayTotal(z)));
    // Groups are lettered by position, index 2 being "C". The totals decide how many rows there
    // are: a total without a rate shows 0.00, and a surplus rate is left out.
    for (size_t i = 0; i < z.totals.size(); ++i)
        out += fmt::format("  <Cota grupa=\"{}\" procent=\"{:.2f}\" total=\"{}\"/>\n",
                           static_cast<char>('A' + i), i < z.rates.size() ? z.rates[i] : 0.0,
                           lei(z.totals[i]));
    out += "</RaportZ>\n";
    return out;
}

std::string periodXml(const AnafIdentity &id, const DeviceTime &from, const DeviceTime &to,
                      const std::vector<const ZRecord *> &records) {
    std::string out = kDeclaration;
    out += fmt::format("<RaportPerioada {} de=\"{}\" pana=\"{}\" rapoarteZ=\"{}\">\n",
                       identityAttributes(id), isoDate(from), isoDate(to), records.size());
    for (const auto *z : records)
        out += fmt::format("  <Z numar=\"{}\" data=\"{}\" bonuri=\"{}\" total=\"{}\"/>\n",
                           z->zNumber, isoTime(z->closedAt), z->receipts, lei(dayTotal(*z)));
    out += "</RaportPerioada>\n";
    return out;
}

// Escaping protects only the XML syntax; a saveAs such as "../x.p7b" comes out unchanged, so an
// unsafe name can reach the reader of the list.
std::string listXml(const std::vector<AnafListEntry> &entries) {
    std::string out = kDeclaration;
    out += "<list>\n <dir name=\"FM\">\n";
    for (const auto &e : entries)
        out += fmt::format("  <file name=\"{}\" saveas=\"{}\"/>\n", xmlEscape(e.deviceName),
                           xmlEscape(e.saveAs));
    out += " </dir>\n</list>\n";
    return out;
}

} // namespace devsim::store

// The daily totals files X.txt and Z.txt: the totals of the last X or Z report as key=value
// lines ended by CR LF, the VAT totals labelled with the device's cached VAT rates. Each file
// holds only the last report of its kind; the driver never reads it back.
#pragma once

#include <string>
#include <vector>

#include "morvane/core/clock.h"
#include "morvane/core/result.h"
#include "morvane/device/device_settings.h"

namespace morvane::device {

inline constexpr const char *kXReportTotalsFile = "X.txt";
inline constexpr const char *kZReportTotalsFile = "Z.txt";

// The label of a VAT rate in the totals: "Exempt", "Netaxabil", "Dezactivat", or the rate with
// two decimals ("19.00").
std::string vatTotalsLabel(double value);

// The Datecs layout (an answer of exactly 10 fields) and the Daisy layout (exactly 6 fields)
// written to `fileName`; each gives the text written. With an empty VAT list or another number
// of fields nothing is written and the text is empty. The file is written whole or not at all
// (a reader never sees it empty or cut); how the write went is left in `written` when given,
// and never changes the text: the report the file describes has been printed either way.
std::string scrieRaportTotaluriZilniceInFisier(const std::vector<std::string> &fields,
                                               const std::vector<Vat> &vats,
                                               const std::string &fileName,
                                               Clock &clock = RealClock(),
                                               Status *written = nullptr);
std::string scrieRaportTotaluriZilniceDaisyInFisier(const std::vector<std::string> &fields,
                                                    const std::vector<Vat> &vats,
                                                    const std::string &fileName,
                                                    Clock &clock = RealClock(),
                                                    Status *written = nullptr);

} // namespace morvane::device

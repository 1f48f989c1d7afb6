/*
 * Writes a day's totals as key and value lines to a file and returns the same text. The two public
 * functions differ only in the layout they give to writeTotals, which tells how many fields must
 * be there and where the VAT amounts start.
 */
#include "morvane/device/daily_totals.h"

#include "morvane/core/text.h"
#include "morvane/util/dates.h"
#include "morvane/util/files.h"

namespace morvane::device {

namespace {

constexpr size_t kDatecsTotalsFields = 10;
constexpr size_t kDaisyTotalsFields = 6;

// Where each layout reads its fields.
struct TotalsLayout {
    size_t fieldCount;
    // The field of the VAT rate at list position 0.
    size_t firstVatField;
    // Datecs: the invoice totals in fields 8 and 9; Daisy: the non-taxable amount in field 1.
    bool invoiceTotals;
};

constexpr TotalsLayout kDatecsLayout{kDatecsTotalsFields, 1, true};
constexpr TotalsLayout kDaisyLayout{kDaisyTotalsFields, 2, false};

// Each line ends in CR LF, whatever the platform.
void addLine(std::string &text, std::string_view key, std::string_view value) {
    text.append(key).append(value).append("\r\n");
}

std::string writeTotals(const TotalsLayout &layout, const std::vector<std::string> &fields,
                        const std::vector<Vat> &vats, const std::string &fileName, Clock &clock,
                        Status *written) {
    // Without rates, or with a field count other than the layout's, the result is empty, no file
    // is written and the status behind written stays as it was.
    if (vats.empty() || fields.size() != layout.fieldCount)
        return {};
    std::string text;
    addLine(text, "zNo=", fields[0]);
    addLine(text, "Date=", CurrentDate(clock));
    addLine(text, "Time=", CurrentTime(clock));
    if (layout.invoiceTotals) {
        addLine(text, "InvoiceSumm=", fields[8]);
        addLine(text, "InvoiceVAT=", fields[9]);
    } else {
        addLine(text, "Non-Taxable Amount=", fields[1]);
    }
    for (size_t i = 0; i < vats.size(); ++i) {
        size_t at = i + layout.firstVatField;
        // More rates than fields ends the list: with Daisy's 6 fields, rates 0 to 3 read fields 2
        // to 5, and a fifth rate would need field 6.
        if (at >= fields.size())
            break;
        addLine(text, "TotalSummVAT_" + vatTotalsLabel(vats[i].Value) + "=", fields[at]);
    }
    // The totals reach the caller all the same; the file is only their copy.
    Status done = WriteContentOnFile(fileName, text);
    // The pointer may be null when the caller does not need the outcome of the file write.
    if (written)
        *written = std::move(done);
    return text;
}

} // namespace

std::string vatTotalsLabel(double value) {
    // The special values are compared exactly and must be tested before the formatting, or they
    // would be labelled as if they were percentages.
    if (value == kVatExempt)
        return "Exempt";
    if (value == kVatNotTaxable)
        return "Netaxabil";
    if (value == kVatDisabled)
        return "Dezactivat";
    return fixedText(value, 2);
}

std::string scrieRaportTotaluriZilniceInFisier(const std::vector<std::string> &fields,
                                               const std::vector<Vat> &vats,
                                               const std::string &fileName, Clock &clock,
                                               Status *written) {
    return writeTotals(kDatecsLayout, fields, vats, fileName, clock, written);
}

std::string scrieRaportTotaluriZilniceDaisyInFisier(const std::vector<std::string> &fields,
                                                    const std::vector<Vat> &vats,
                                                    const std::string &fileName, Clock &clock,
                                                    Status *written) {
    return writeTotals(kDaisyLayout, fields, vats, fileName, clock, written);
}

} // namespace morvane::device

/*
 * Binds each device family to the functions that carry out its whole sequences, so callers such as
 * closeReceiptLeftOpen need no family test of their own.
 */
#include "family_sequences.h"

#include "morvane/device/daily_totals.h"

namespace morvane::device {

namespace {

constexpr FamilySequences kDatecsSequences{
    .readInformation = retriveDatecsDeviceInformation,
    .readFirmInformation = datecsFirmInformation,
    .readIsFiscalized = datecsIsFiscalized,
    .closeReceiptLeftOpen = cancelOrCloseNonFiscal,
    .writeDailyTotals = scrieRaportTotaluriZilniceInFisier,
};

// The lambdas adapt signatures to the table's pointer types: one drops the unused console stream,
// the other wraps a plain pointer in a Result. They must stay captureless to convert to function
// pointers.
constexpr FamilySequences kDaisySequences{
    .readInformation =
        [](ReadWriteCloserConn &link, int64_t logicalNumber, std::ostream &) {
            return retriveDaisyDeviceInformation(link, logicalNumber);
        },
    .readFirmInformation = [](ReadWriteCloserConn &link)
        -> Result<std::shared_ptr<FirmInformation>> { return daisyFirmInformation(link); },
    .readIsFiscalized = daisyIsFiscalized,
    .closeReceiptLeftOpen = forteazaInchidereBonFiscalNefiscalDaisy,
    .writeDailyTotals = scrieRaportTotaluriZilniceDaisyInFisier,
};

} // namespace

const FamilySequences &sequencesOf(const Family &family) {
    return family.id() == DeviceFamily::Datecs ? kDatecsSequences : kDaisySequences;
}

} // namespace morvane::device

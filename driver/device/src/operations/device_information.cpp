// The start-up read of the device information: one fixed sequence of commands per device type,
// and the VAT and unit lists of the record under the process's one read-write lock.
#include "morvane/device/device_information.h"

#include <iostream>
#include <mutex>
#include <shared_mutex>

#include "family_sequences.h"
#include "morvane/core/text.h"
#include "morvane/device/answers.h"

namespace morvane::device {

using detail::field;
using detail::runCommand;

namespace {

// Guards the VAT and unit lists (and the VAT version) of every DeviceInformation.
std::shared_mutex &listsLock() {
    // Built on first use, which the language makes thread-safe, and shared by all records.
    static std::shared_mutex lock;
    return lock;
}

bool sameVats(const std::vector<Vat> &a, const std::vector<Vat> &b) {
    // The order counts as well: the same rates in another order are a different list.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        // A value that is not a number differs from everything, itself included.
        if (a[i].Index != b[i].Index || !(a[i].Value == b[i].Value))
            return false;
    return true;
}

} // namespace

std::string EcrMode::String() const {
    switch (value) {
    case 0:
        return "Normal";
    case 1:
        return "Testare";
    case 2:
        return "Service";
    case 3:
        return "Scolarizare";
    default:
        return "Unknown";
    }
}

// Copying goes through the assignment, so the locking stands in one place. A new field must be
// added to the list there, or copies will silently lack it.
DeviceInformation::DeviceInformation(const DeviceInformation &other) { *this = other; }

DeviceInformation &DeviceInformation::operator=(const DeviceInformation &other) {
    if (this == &other)
        return *this;
    // The plain fields are copied outside the lock, which covers only the lists and the VAT
    // version.
    Name = other.Name;
    FirmwareRevision = other.FirmwareRevision;
    FirmwareDate = other.FirmwareDate;
    FirmwareTime = other.FirmwareTime;
    FirmwareChecksum = other.FirmwareChecksum;
    Switch = other.Switch;
    SerialNumber = other.SerialNumber;
    CurrentDateTime = other.CurrentDateTime;
    ZReportRequired = other.ZReportRequired;
    CurrentZNumber = other.CurrentZNumber;
    CoverIsOpen = other.CoverIsOpen;
    EcrMode = other.EcrMode;
    LogicalNumber = other.LogicalNumber;
    SyncStatus = other.SyncStatus;
    FirmInformation = other.FirmInformation;
    LeftOpenAtStart = other.LeftOpenAtStart;
    // One lock guards both records' lists.
    std::unique_lock lock(listsLock());
    // Both records use the same mutex, so it is taken once; locking it for each record would block
    // this thread on itself.
    vats_ = other.vats_;
    vatsVersion_ = other.vatsVersion_;
    units_ = other.units_;
    return *this;
}

std::vector<Vat> DeviceInformation::VatList() const {
    std::shared_lock lock(listsLock());
    // The caller gets a copy, made while the lock is held, and can go on using it when the list is
    // replaced.
    return vats_;
}

void DeviceInformation::SetVats(const std::vector<Vat> &vats) {
    std::unique_lock lock(listsLock());
    // The first fill is not a change. Starting at version 0, a first list leaves 0, the same list
    // again leaves 0, and a list with another rate gives 1.
    if (!vats_.empty() && !sameVats(vats_, vats))
        ++vatsVersion_;
    vats_ = vats;
}

uint64_t DeviceInformation::VatsVersion() const {
    std::shared_lock lock(listsLock());
    return vatsVersion_;
}

bool DeviceInformation::VatsChangedSince(uint64_t version) const {
    // VatsVersion takes the lock itself, so this must not be called with the lock held.
    return VatsVersion() != version;
}

std::vector<UnitOfMeasure> DeviceInformation::UnitList() const {
    std::shared_lock lock(listsLock());
    return units_;
}

void DeviceInformation::SetUnits(const std::vector<UnitOfMeasure> &units) {
    std::unique_lock lock(listsLock());
    units_ = units;
}

// No record counts as version 0, so a caller can compare versions before the device information
// exists.
uint64_t VatsVersion(const DeviceInformation *info) { return info ? info->VatsVersion() : 0; }

bool VatsChangedSince(const DeviceInformation *info, uint64_t version) {
    return VatsVersion(info) != version;
}

// The device is asked only while the record has no rates, and the lock is not held during that
// exchange. An empty answer is stored too, but the next call asks again.
std::vector<Vat> deviceVats(DeviceInformation &info, ReadWriteCloserConn &link) {
    auto vats = info.VatList();
    if (!vats.empty())
        return vats;
    vats = RetrieveVatList(link);
    info.SetVats(vats);
    return vats;
}

namespace {

// Identity, then a field list of the family's length.
Result<std::vector<std::string>> identityFields(ReadWriteCloserConn &link) {
    const Family &family = link.family();
    auto answer = TRY(runCommand(link, family.identity()));
    auto fields = answer.GetContent();
    // The callers read fixed positions, up to identity[6] for Datecs and identity[4] for Daisy,
    // without checks of their own; they rely on this count.
    if (!family.identityGiven(answer) || fields.size() != family.identityLayout().fields)
        return ErrCommandNotValid;
    for (auto &f : fields)
        f = trimSpaceCopy(f);
    return fields;
}

Result<Response> clockAnswer(ReadWriteCloserConn &link) {
    auto answer = TRY(runCommand(link, {CommandId::ReadClock, ""}));
    // Exactly one field is required, because both callers take element 0 without a check.
    if (!answer.IsValidCommand() || answer.GetContent().size() != 1)
        return Error("comanda de extragere datetime nu este valida");
    return answer;
}

Result<int64_t> datecsEcrMode(ReadWriteCloserConn &link) {
    auto answer = TRY(runCommand(link, {CommandId::DatecsParameter, "EcrMode\t\t\t"}));
    auto fields = answer.GetContent();
    if (!answer.IsValidCommand() || fields.size() != 1)
        return Error("comanda de extragere ecrmode nu este valida");
    auto mode = detail::parseDecimalInteger(trimSpace(fields[0]));
    // A refused command is an error, but a mode that cannot be read or lies outside 0 to 3 counts
    // as 0: "7" gives 0, which String shows as "Normal".
    if (!mode || *mode < 0 || *mode > 3)
        return int64_t{0};
    return *mode;
}

// The reads that do not stop the Datecs sequence: each failure is one line on the console. A
// stop request ends them: the start does not go on.
void datecsOptionalReads(ReadWriteCloserConn &link, DeviceInformation &info,
                         std::ostream &console) {
    // The stop request is looked at before each of the three reads, so at most the read in
    // progress is finished.
    if (link.StopRequested())
        return;
    if (auto sync = GetReportZSyncStatus(link); sync.ok())
        info.SyncStatus = std::make_shared<ZReportSyncStatus>(*sync);
    else
        console << "Starea de comunicare cu serverul ANAF a intampinat o problema: "
                << sync.error().text() << "\n";
    if (link.StopRequested())
        return;
    if (auto firm = RetriveFirmInformation(link); firm.ok())
        info.FirmInformation = *firm;
    else
        console << "Problema la extragerea informatiilor de firma: " << firm.error().text() << "\n";
    if (link.StopRequested())
        return;
    if (auto z = retrieveDeviceSetting(link, "nZreport"); z.ok())
        info.CurrentZNumber = detail::parseDecimalInteger(trimSpace(*z)).value_or(0);
    else
        console << "Problema la extragerea numarului curent Z\n";
}

} // namespace

Result<std::shared_ptr<DeviceInformation>> retriveDatecsDeviceInformation(ReadWriteCloserConn &link,
                                                                          int64_t logicalNumber,
                                                                          std::ostream &console) {
    auto info = std::make_shared<DeviceInformation>();
    // A failure of the identity, mode or clock read returns at once, and the partly filled record
    // is dropped.
    auto identity = TRY(identityFields(link));
    info->Name = identity[0];
    info->FirmwareRevision = identity[1];
    info->FirmwareDate = identity[2];
    info->FirmwareTime = identity[3];
    info->FirmwareChecksum = identity[4];
    info->Switch = identity[5];
    info->SerialNumber = identity[6];
    info->SetVats(RetrieveVatList(link));
    info->LogicalNumber = logicalNumber;
    info->EcrMode.value = TRY(datecsEcrMode(link));
    auto clock = TRY(clockAnswer(link));
    info->CurrentDateTime = trimSpaceCopy(clock.GetContent()[0]);
    // Datecs needs no further command for these two: the flags come with the clock answer.
    info->ZReportRequired = clock.ZReportRequired();
    info->CoverIsOpen = clock.CoverIsOpen();
    // Comes last, when the required fields are filled, so a failure or a stop in there still
    // leaves a usable record.
    datecsOptionalReads(link, *info, console);
    return info;
}

namespace {

std::string daisyModelName(std::string_view modelWord) {
    // The search is for parts of the lower-cased word, so "CompactM-1" gives "Daisy Compact M". A
    // word without a known part gives plain "Daisy".
    std::string word = toLowerAscii(modelWord);
    if (word.find("expert") != std::string::npos)
        return "Daisy eXpert SX";
    if (word.find("compactm") != std::string::npos)
        return "Daisy Compact M";
    if (word.find("compacts") != std::string::npos)
        return "Daisy Compact S";
    if (word.find("perfectm") != std::string::npos)
        return "Daisy Perfect M";
    return "Daisy";
}

// Paper, a receipt left open and the PLU-report parameter, before anything is read. A stop
// request ends the preparation between its steps. Gives the receipt it ended.
Result<ReceiptLeftOpen> prepareDaisy(ReadWriteCloserConn &link) {
    if (retrivePaperIsNeeded(link))
        return Error("Lipsa hartie! Va rugam schimbati rola! ");
    if (link.StopRequested())
        return ErrStopRequested;
    ReceiptLeftOpen ended = ReceiptLeftOpen::None;
    if (existaBonNefinalizatInCasa(link)) {
        auto closed = endDaisyReceiptLeftOpen(link);
        // An empty result means that the receipt could not be ended, and the start fails.
        // Otherwise it holds the kind of receipt that was ended.
        if (!closed) {
            link.log().error().msg("Bonul fiscal/nefiscal anterior deschis nu s-a putut inchide!");
            return Error("bonul fiscal/nefiscal anterior deschis nu s-a putut inchide");
        }
        ended = *closed;
    }
    if (link.StopRequested())
        return ErrStopRequested;
    // A failure here is only logged, and the start goes on.
    if (auto plu = modifyResetPluReportSystemParamForDaisy(link); !plu.ok())
        link.log()
            .error()
            .err(plu.error())
            .msg("ATENTIE: Parametrul 13 - resetarea raportului PLU odata cu raportul Z nu este "
                 "activ. Pentru a functiona corect este nevoie ca primul parametru din setarea 13 "
                 "sa "
                 "fie 1.");
    return ended;
}

} // namespace

Result<std::shared_ptr<DeviceInformation>> retriveDaisyDeviceInformation(ReadWriteCloserConn &link,
                                                                         int64_t logicalNumber) {
    // The preparation comes before the first read, and its result is kept until the record exists
    // to hold it.
    ReceiptLeftOpen ended = TRY(prepareDaisy(link));
    auto info = std::make_shared<DeviceInformation>();
    info->LeftOpenAtStart = ended;
    auto identity = TRY(identityFields(link));
    // "<revision> <date> <time>": missing words are empty.
    auto words = split(identity[0], " ");
    // The first word serves twice, as the source of the model name and as the firmware revision.
    info->Name = daisyModelName(field(words, 0));
    info->FirmwareRevision = trimSpaceCopy(field(words, 0));
    info->FirmwareDate = trimSpaceCopy(field(words, 1));
    info->FirmwareTime = trimSpaceCopy(field(words, 2));
    info->FirmwareChecksum = identity[1];
    info->Switch = identity[2];
    info->SerialNumber = identity[4];
    info->SetVats(RetrieveVatList(link));
    info->SetUnits(RetrieveUnitOfMeasureList(link));
    info->LogicalNumber = logicalNumber;
    auto clock = TRY(clockAnswer(link));
    info->CurrentDateTime = trimSpaceCopy(clock.GetContent()[0]);
    // Unlike Datecs, the need for a Z report is asked for separately and not taken from the clock
    // answer.
    info->ZReportRequired = retriveDaisyZReportRequired(link);
    // With a blank serial number, the firm's fiscal number takes its place. If the firm cannot be
    // read or has no such number, the serial number stays blank and the read still succeeds.
    if (trimSpace(info->SerialNumber).empty()) {
        auto firm = RetriveFirmInformation(link);
        // The order matters: the result must be good before it is opened, and the firm present
        // before its number is read.
        if (firm.ok() && *firm && !trimSpace((*firm)->FiscalNumber).empty())
            info->SerialNumber = trimSpaceCopy((*firm)->FiscalNumber);
    }
    return info;
}

Result<std::shared_ptr<DeviceInformation>>
RetriveDeviceInformation(ReadWriteCloserConn &link, int64_t logicalNumber, std::ostream &console) {
    // The family's own sequence is looked up here, so callers need not know the device type.
    return sequencesOf(link.family()).readInformation(link, logicalNumber, console);
}

Result<std::shared_ptr<DeviceInformation>> RetriveDeviceInformation(ReadWriteCloserConn &link,
                                                                    int64_t logicalNumber) {
    return RetriveDeviceInformation(link, logicalNumber, std::cout);
}

Result<std::shared_ptr<DeviceInformation>> RetriveDeviceInformation(ReadWriteCloserConn &link,
                                                                    const Config &cfg) {
    // The logical number comes from the configuration, and console lines go to standard output.
    return RetriveDeviceInformation(link, cfg.Echipament->NumarLogic, std::cout);
}

} // namespace morvane::device

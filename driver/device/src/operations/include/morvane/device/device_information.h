// What the driver knows of the fiscal device, read once at start with one fixed sequence of
// commands per device type, and the device-state probes other operations call first (paper
// out, receipt open, closing a receipt left open, the Daisy Z-due probe).
//
// The VAT and unit lists of every DeviceInformation are guarded by one read-write lock of the
// process; all other fields are written only by the information sequence, before the record is
// shared, and read without a lock afterwards.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/config/config.h"
#include "morvane/core/result.h"
#include "morvane/device/anaf_sync_status.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_settings.h"

namespace morvane::device {

// The device's operating mode.
struct EcrMode {
    int64_t value = 0;
    // "Normal", "Testare", "Service", "Scolarizare", else "Unknown".
    std::string String() const;
};

// What a start found left open on the device and ended before anything else ran: a Daisy
// start cancels a fiscal receipt, or closes a non-fiscal one, before it reads the device.
enum class ReceiptLeftOpen { None, FiscalCancelled, NonFiscalClosed };

class DeviceInformation {
public:
    DeviceInformation() = default;
    DeviceInformation(const DeviceInformation &other);
    DeviceInformation &operator=(const DeviceInformation &other);

    std::string Name;
    std::string FirmwareRevision;
    std::string FirmwareDate;
    std::string FirmwareTime;
    std::string FirmwareChecksum;
    std::string Switch;
    std::string SerialNumber;
    // The device clock as the device wrote it when the record was read.
    std::string CurrentDateTime;
    bool ZReportRequired = false;
    // 0 when its read failed and on a Daisy device.
    int64_t CurrentZNumber = 0;
    // Always false on a Daisy device.
    bool CoverIsOpen = false;
    ::morvane::device::EcrMode EcrMode;
    // The configured logical number, not read from the device.
    int64_t LogicalNumber = 0;
    // Datecs only; absent when their reads failed.
    std::shared_ptr<ZReportSyncStatus> SyncStatus;
    std::shared_ptr<::morvane::device::FirmInformation> FirmInformation;
    // The receipt the start ended (so that the settling of a receipt a kill interrupted can
    // say that its receipt was cancelled).
    ReceiptLeftOpen LeftOpenAtStart = ReceiptLeftOpen::None;

    // A copy of the VAT list.
    std::vector<Vat> VatList() const;
    // Replaces the VAT list; the version moves when a filled list is replaced by a different
    // one (or by an empty one), not when an empty list is filled.
    void SetVats(const std::vector<Vat> &vats);
    uint64_t VatsVersion() const;
    bool VatsChangedSince(uint64_t version) const;

    // The units of measure (Daisy only), under the same lock as the VAT list.
    std::vector<UnitOfMeasure> UnitList() const;
    void SetUnits(const std::vector<UnitOfMeasure> &units);

private:
    std::vector<Vat> vats_;
    uint64_t vatsVersion_ = 0;
    std::vector<UnitOfMeasure> units_;
};

// The version of a record's VAT list; 0 for no record.
uint64_t VatsVersion(const DeviceInformation *info);
// False for no record.
bool VatsChangedSince(const DeviceInformation *info, uint64_t version);

// The start-up read: the Datecs or the Daisy sequence. `logicalNumber` is the configured
// `numarLogic`; the reads that do not stop the sequence report on `console`.
Result<std::shared_ptr<DeviceInformation>>
RetriveDeviceInformation(ReadWriteCloserConn &link, int64_t logicalNumber, std::ostream &console);
Result<std::shared_ptr<DeviceInformation>> RetriveDeviceInformation(ReadWriteCloserConn &link,
                                                                    int64_t logicalNumber);
// The same with the `numarLogic` of the configuration, reporting on standard output.
Result<std::shared_ptr<DeviceInformation>> RetriveDeviceInformation(ReadWriteCloserConn &link,
                                                                    const Config &cfg);

// The cached VAT list, read from the device (and stored) when it is empty.
std::vector<Vat> deviceVats(DeviceInformation &info, ReadWriteCloserConn &link);

// Probes. None returns an error: a link failure reads as paper present, no receipt open,
// nothing closed, no Z report due.
bool retrivePaperIsNeeded(ReadWriteCloserConn &link);
bool existaBonNefinalizatInCasa(ReadWriteCloserConn &link);
bool forteazaInchidereBonFiscalNefiscalDaisy(ReadWriteCloserConn &link);
// The same, telling which it ended; none when neither was confirmed.
std::optional<ReceiptLeftOpen> endDaisyReceiptLeftOpen(ReadWriteCloserConn &link);
bool inchideBonNefiscal(ReadWriteCloserConn &link);
// Cancels the open fiscal receipt (the family's cancel command); true only when the device
// accepted it.
bool cancelFiscalReceipt(ReadWriteCloserConn &link);
// Closes a receipt left open, fiscal or not, the family's way; true when the device confirmed
// it.
bool closeReceiptLeftOpen(ReadWriteCloserConn &link);
// Refused with error 82: a Z report is due. A receipt the probe opened is closed at once.
bool retriveDaisyZReportRequired(ReadWriteCloserConn &link);
// Makes the Daisy Z report reset the PLU report (system parameter 13).
Status modifyResetPluReportSystemParamForDaisy(ReadWriteCloserConn &link);

// Whether some message's status code equals `code`, ignoring letter case.
bool ContineErrorStatusCode(std::string_view code, const std::vector<Message> &messages);

} // namespace morvane::device

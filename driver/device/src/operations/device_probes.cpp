// The device-state probes: paper out, receipt open, closing a receipt left open, the Daisy
// Z-due probe and the Daisy PLU-report parameter.
#include <fmt/format.h>

#include "family_sequences.h"
#include "morvane/core/text.h"
#include "morvane/device/answers.h"
#include "morvane/device/device_information.h"
#include "morvane/device/device_settings.h"
#include "morvane/device/receipt_counters.h"
#include "morvane/settings.h"

namespace morvane::device {

using detail::runCommand;

namespace {

using enum CommandId;

// Daisy error 25: closing a receipt without a sale (no fiscal receipt to close).
constexpr std::string_view kDaisyNoSale = "25";
// Daisy error 82: more than 24 hours without a daily report.
constexpr std::string_view kDaisyZDue = "82";
// Daisy status bit 10: more than 24 hours since the last Z report.
constexpr std::string_view kDaisyZDueBit = "Byte1Bit2";
// Daisy status bit: the command is not allowed in this mode.
constexpr std::string_view kDaisyNotAllowedInMode = "byte1Bit1";

} // namespace

bool ContineErrorStatusCode(std::string_view code, const std::vector<Message> &messages) {
    for (const auto &m : messages)
        if (equalFold(m.statusCode, code))
            return true;
    return false;
}

bool retrivePaperIsNeeded(ReadWriteCloserConn &link) {
    auto answer = runCommand(link, {StatusRead, ""});
    return answer.ok() && answer->PaperIsNeeded();
}

bool existaBonNefinalizatInCasa(ReadWriteCloserConn &link) {
    auto open = ReceiptOpenOnDevice(link);
    if (open.ok())
        return *open;
    // A refusal reads as no receipt open; only a failure of the link is logged.
    if (!is(open.error(), ErrCommandNotValid))
        link.log()
            .error()
            .err(open.error())
            .msg("[existaBonNefinalizatInCasa] - Problema intalnita la primirea raspunsului ");
    return false;
}

std::optional<ReceiptLeftOpen> endDaisyReceiptLeftOpen(ReadWriteCloserConn &link) {
    auto answer = runCommand(link, {DaisyCancelReceipt, ""});
    if (!answer.ok()) {
        link.log()
            .error()
            .err(answer.error())
            .msg("[forteazaInchidereBonFiscalNefiscalDaisy] - Problema intalnita la primirea "
                 "raspunsului");
        return std::nullopt;
    }
    if (answer->IsValidCommand())
        return ReceiptLeftOpen::FiscalCancelled;
    // No fiscal receipt to cancel: the open one is non-fiscal.
    if (ContineErrorStatusCode(kDaisyNoSale, answer->GetErrorList()) && inchideBonNefiscal(link))
        return ReceiptLeftOpen::NonFiscalClosed;
    return std::nullopt;
}

bool forteazaInchidereBonFiscalNefiscalDaisy(ReadWriteCloserConn &link) {
    return endDaisyReceiptLeftOpen(link).has_value();
}

bool inchideBonNefiscal(ReadWriteCloserConn &link) {
    auto answer = runCommand(link, {CloseNonFiscalReceipt, ""});
    return answer.ok() && answer->IsValidCommand();
}

bool cancelFiscalReceipt(ReadWriteCloserConn &link) {
    auto answer = runCommand(link, link.family().cancelReceipt());
    return answer.ok() && answer->IsValidCommand();
}

bool cancelOrCloseNonFiscal(ReadWriteCloserConn &link) {
    return cancelFiscalReceipt(link) || inchideBonNefiscal(link);
}

bool closeReceiptLeftOpen(ReadWriteCloserConn &link) {
    return sequencesOf(link.family()).closeReceiptLeftOpen(link);
}

bool retriveDaisyZReportRequired(ReadWriteCloserConn &link) {
    // The operator is always 1 here, whatever the configured operator; the password is the one
    // the devices expect for this probe. The command trace masks it.
    std::string data = std::string("1,") + settings::kDaisyProbePassword;
    auto answer = runCommand(link, {DaisyZReportDueProbe, data});
    if (!answer.ok())
        return false;
    // The device says a Z report is due either way: by status bit 10 on its answers, or by
    // refusing the receipt with error 82.
    bool due =
        ContineErrorStatusCode(kDaisyZDueBit, answer->GetErrorList()) ||
        (!answer->IsValidCommand() && ContineErrorStatusCode(kDaisyZDue, answer->GetErrorList()));
    if (!answer->IsValidCommand())
        return due;
    // The device opened a fiscal receipt for the probe: close it before anything else runs.
    if (!forteazaInchidereBonFiscalNefiscalDaisy(link))
        link.log().error().msg(
            "Bonul fiscal deschis la verificarea raportului Z nu s-a putut inchide!");
    return due;
}

Status modifyResetPluReportSystemParamForDaisy(ReadWriteCloserConn &link) {
    auto read = TRY(runCommand(link, {DaisySystemParameter, "R13"}));
    if (!read.IsValidCommand()) {
        if (ContineErrorStatusCode(kDaisyNotAllowedInMode, read.GetErrorList()))
            return okStatus();
        return Error("comanda de citire a parametrului 13 nu a fost executata cu succes");
    }
    auto fields = read.GetContent();
    if (fields.size() < 2)
        return okStatus();
    std::string value = fields[1];
    if (value.size() < 2)
        value += "0";
    if (value.size() != 2 || value[0] == '1')
        return okStatus();
    auto write = TRY(runCommand(link, {DaisySystemParameter, std::string("P13,1") + value[1]}));
    if (!write.IsValidCommand())
        return detail::deviceRefusal(write);
    return okStatus();
}

} // namespace morvane::device

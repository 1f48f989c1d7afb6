// The "receipt_failed" event that tells the desktop application a receipt was not printed, and
// the choice of its reason for a receipt file and for a reply of the HTTP API.
#pragma once

#include <string>
#include <string_view>

#include "morvane/events/events.h"
#include "morvane/intake/receipt_run.h"

namespace morvane::intake {

// The "source" of the event.
inline constexpr std::string_view kReceiptSourceFile = "fisier";
inline constexpr std::string_view kReceiptSourceCloud = "cloud";
inline constexpr std::string_view kReceiptSourceHttp = "http";

// Emits "receipt_failed" with the message "Bonul nu a fost tipărit." (followed by a blank and
// the trimmed reason when it is not blank), "source", and "receipt" when `receipt` is not
// empty. Nothing while event lines are off.
void EmitReceiptFailed(std::string_view source, std::string_view receipt, std::string_view reason);
// The same on a given event-line writer.
void EmitReceiptFailed(events::EventLines &lines, std::string_view source, std::string_view receipt,
                       std::string_view reason);

// The reason of a failed receipt-file run: its remarks, else the first response line that
// reports an error (",er;" or ",er-" in any letter case), else the empty text (also for no
// result).
std::string FirstReceiptError(const ReceiptRunResult *result);

// The reason of a failed HTTP reply: the non-blank, trimmed "message" texts of the JSON reply
// envelope's "errorMessages", joined with "; "; empty when the body is not such an envelope.
std::string webResponseError(std::string_view body);

} // namespace morvane::intake

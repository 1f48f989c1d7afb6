/*
 * Turns a failed receipt into an event line and finds the text that explains the failure. The
 * reason can come from a run's result or from the JSON body of a web response. Both lookups return
 * an empty text when they find nothing, and the event then carries only the general message.
 */
#include "morvane/intake/receipt_events.h"

#include <cstdint>
#include <vector>

#include "morvane/core/json_reader.h"
#include "morvane/core/text.h"

namespace morvane::intake {

namespace {

constexpr std::string_view kNotPrinted = "Bonul nu a fost tipărit.";

// The messages of one "errorMessages" entry list; false when the list does not decode as the
// reply envelope's list of error entries.
bool collectMessages(const JsonNode &list, std::vector<std::string> &out) {
    if (list.isNull())
        return true;
    if (list.kind != JsonKind::Array)
        return false;
    for (const auto &item : list.items) {
        if (item.isNull())
            continue;
        if (item.kind != JsonKind::Object)
            return false;
        std::string message;
        for (const auto &[key, value] : item.members) {
            // Keys match in either letter case. errorCode is decoded only to check that it is of a
            // fitting type, since a wrong one makes the whole list unreadable; its value is not
            // used.
            if (!equalFold(key, "message") && !equalFold(key, "errorCode"))
                continue;
            if (value.isNull())
                continue;
            auto text = JsonToString(value);
            if (!text.ok())
                return false;
            // When the key appears twice, the later message replaces the earlier one.
            if (equalFold(key, "message"))
                message = *text;
        }
        std::string trimmed = trimSpaceCopy(message);
        if (!trimmed.empty())
            out.push_back(std::move(trimmed));
    }
    return true;
}

} // namespace

void EmitReceiptFailed(events::EventLines &lines, std::string_view source, std::string_view receipt,
                       std::string_view reason) {
    if (!lines.enabled())
        return;
    std::string_view trimmed = trimSpace(reason);
    std::string message(kNotPrinted);
    // A reason " lipsa hartie " gives "Bonul nu a fost tipărit. lipsa hartie"; a blank one leaves
    // the sentence without a trailing space.
    if (!trimmed.empty()) {
        message += ' ';
        message += trimmed;
    }
    events::Fields fields{{"source", Json(source)}};
    // The field is left out, not sent empty, when the receipt is unknown.
    if (!receipt.empty())
        fields.emplace("receipt", Json(receipt));
    lines.emit("receipt_failed", message, fields);
}

void EmitReceiptFailed(std::string_view source, std::string_view receipt, std::string_view reason) {
    EmitReceiptFailed(events::ProcessEventLines(), source, receipt, reason);
}

// Observatii comes first; failing that, the first command line with ",er;" or ",er-" in either
// letter case. "1,ER;x" matches through its lower-case copy but is returned as it was written. A
// null result gives an empty text.
std::string FirstReceiptError(const ReceiptRunResult *result) {
    if (!result)
        return {};
    if (!result->Observatii.empty())
        return result->Observatii;
    for (const auto &line : result->ListaComenzi) {
        std::string lower = toLowerAscii(line);
        if (lower.find(",er;") != std::string::npos || lower.find(",er-") != std::string::npos)
            return line;
    }
    return {};
}

std::string webResponseError(std::string_view body) {
    auto root = ParseJson(body);
    // An empty answer does not tell an unreadable body from one without messages.
    if (!root.ok() || root->kind != JsonKind::Object)
        return {};
    // Every field of the envelope must decode: one of the wrong type makes the whole body
    // unreadable, as for the envelope's own decoder.
    std::vector<std::string> messages;
    for (const auto &[key, value] : root->members) {
        if (value.isNull())
            continue;
        bool fits = true;
        if (equalFold(key, "statusCode"))
            fits = JsonToInt(value, INT64_MIN, INT64_MAX, "int").ok();
        else if (equalFold(key, "success"))
            fits = JsonToBool(value).ok();
        else if (equalFold(key, "errorMessages")) {
            // A repeated errorMessages key replaces the earlier list instead of adding to it.
            messages.clear();
            fits = collectMessages(value, messages);
        }
        if (!fits)
            return {};
    }
    // Two messages "a" and "b" become "a; b".
    return joinText(messages, "; ");
}

} // namespace morvane::intake

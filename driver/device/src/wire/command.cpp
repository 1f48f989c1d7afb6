/*
 * Small operations on commands and on the device's answers, from filling in an article to reading
 * fields, errors and status bits. What depends on the device family is left to frameFormat.
 */
#include "morvane/device/command.h"

#include "morvane/core/text.h"
#include "morvane/device/frame_format.h"

namespace morvane::device {

Json MessageToJson(const Message &m) {
    Json j = Json::object();
    if (!m.message.empty())
        j.set("message", m.message);
    if (!m.statusCode.empty())
        j.set("statusCode", m.statusCode);
    return j;
}

void Command::AddPluToSaleParams(std::string_view plu) {
    // A command without data stays as it is; otherwise only the first placeholder is replaced.
    if (!data)
        return;
    constexpr std::string_view kPlaceholder = "{{PLU}}";
    auto at = data->find(kPlaceholder);
    if (at != std::string::npos)
        data->replace(at, kPlaceholder.size(), plu);
}

std::vector<std::string> Response::GetContent() const {
    return frameFormat(f_.family).fields(f_.data);
}

std::string Response::GetErrorListAsCommaDelimited() const {
    std::vector<std::string> texts;
    // Errors without text are skipped, so the list can be empty although the device reported
    // errors.
    for (const auto &e : f_.errors)
        if (!e.message.empty())
            texts.push_back(e.message);
    return joinText(texts, ", ");
}

bool Response::statusBit(size_t byte, int bit) const {
    // A status too short to hold the byte reads as a clear bit, so a truncated status raises no
    // flag.
    return f_.status.size() > byte && (static_cast<uint8_t>(f_.status[byte]) >> bit & 1) != 0;
}

bool Response::ZReportRequired() const { return frameFormat(f_.family).zReportDue(*this); }

bool Response::CoverIsOpen() const { return statusBit(0, 6); }

bool Response::PaperIsNeeded() const { return f_.status.size() >= 3 && statusBit(2, 0); }

bool Response::PaperIsLow() const { return f_.status.size() >= 3 && statusBit(2, 1); }

bool Response::DeviceRefused() const { return frameFormat(f_.family).refused(*this); }

} // namespace morvane::device

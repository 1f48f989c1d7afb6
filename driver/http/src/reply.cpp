/*
 * Turns handler results into HTTP answers in two forms. writeEnvelope sends a WebResponse as JSON
 * under the JSON content type, while PlainError and the functions built on it send text under the
 * plain type with a newline at the end, even when that text is a JSON envelope. In both, the
 * headers are set before WriteHeader and the body follows. Failed writes are dropped here, since a
 * client that left cannot be answered.
 */
#include "morvane/http/reply.h"

#include "morvane/core/discard.h"
#include "morvane/device/error_tables.h"
#include "morvane/util/files.h"

namespace morvane::http {

namespace {

void writeEnvelope(ResponseWriter &w, int status, const WebResponse &response) {
    w.Header().Set("Content-Type", kContentTypeJson);
    w.WriteHeader(status);
    Discard(w.Write(response.ToJsonByte()), "a client that went away has no use for the rest");
}

// Only two statuses come out of a device command: 200 when it succeeded, 400 when it did not, with
// the command's messages copied either way.
WebResponse commandEnvelope(const CommandResponse &cr) {
    WebResponse r;
    r.Success = cr.IsSuccess();
    r.StatusCode = r.Success ? 200 : 400;
    r.ErrorMessages = cr.ErrorMessages;
    return r;
}

} // namespace

namespace {

void plainErrorHead(ResponseWriter &w, int status) {
    Headers &h = w.Header();
    // A length set earlier for another body would not match the error text.
    h.Del("Content-Length");
    h.Set("Content-Type", kContentTypePlain);
    h.Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
}

// One entry of "errorMessages" as the envelope writes it, two levels deep.
void appendEntry(std::string &out, const ErrorMessage &e) {
    if (e.Message.empty() && e.ErrorCode.empty()) {
        out += "  {}";
        return;
    }
    out += "  {\n";
    // The comma depends on whether an errorCode line follows, which keeps the object valid JSON
    // with either field missing.
    if (!e.Message.empty())
        out += "   \"message\": " + JsonQuote(e.Message) + (e.ErrorCode.empty() ? "\n" : ",\n");
    if (!e.ErrorCode.empty())
        out += "   \"errorCode\": " + JsonQuote(e.ErrorCode) + "\n";
    out += "  }";
}

} // namespace

void PlainError(ResponseWriter &w, std::string_view text, int status) {
    plainErrorHead(w, status);
    Discard(w.Write(text), "a client that went away has no use for the rest");
    Discard(w.Write("\n"), "a client that went away has no use for the rest");
}

std::string ErrorEnvelopeText(int64_t status, const std::vector<ErrorMessage> &errors) {
    // Entry by entry, so that a list of many errors is never held a second time as entries
    // with their texts or as a tree of JSON values; sized first, so that it is allocated once.
    auto entry = [](const ErrorMessage &given) {
        return receipt::NewWebResponseFromErrorMessages(400, {given}).ErrorMessages.front();
    };
    std::string head = "{\n \"statusCode\": " + std::to_string(status) +
                       ",\n \"success\": " + (status < 400 ? "true" : "false");
    // Without errors the envelope has no "errorMessages" key at all.
    if (errors.empty())
        return head + "\n}";
    size_t size = head.size();
    std::string one;
    for (const auto &e : errors) {
        one.clear();
        appendEntry(one, entry(e));
        // The 2 is for the comma and newline between entries. The 32 added on reserving covers the
        // 22 characters that open the array and the 5 that close it.
        size += one.size() + 2;
    }
    std::string out;
    out.reserve(size + 32);
    out += head;
    out += ",\n \"errorMessages\": [\n";
    for (size_t i = 0; i < errors.size(); ++i) {
        if (i)
            out += ",\n";
        appendEntry(out, entry(errors[i]));
    }
    out += "\n ]\n}";
    return out;
}

void WriteResponseHeaderStatusFromCommand(ResponseWriter &w, const CommandResponse &cr) {
    WebResponse r = commandEnvelope(cr);
    writeEnvelope(w, static_cast<int>(r.StatusCode), r);
}

void WriteResponseHeaderStatusAndContentFromCommand(ResponseWriter &w, const CommandResponse &cr,
                                                    Json content) {
    WebResponse r = commandEnvelope(cr);
    r.Content = std::move(content);
    writeEnvelope(w, static_cast<int>(r.StatusCode), r);
}

// The HTTP status follows Success alone: a failed response whose StatusCode is 404 is still sent
// as 400, with 404 left in its body.
void WriteResponseHeaderStatusAndContent(ResponseWriter &w, const WebResponse &response) {
    writeEnvelope(w, response.Success ? 200 : 400, response);
}

WebResponse SingleErrorResponse(int status, std::string_view text) {
    WebResponse r;
    r.StatusCode = status;
    r.Success = status < 400;
    // A text found in the device error table goes out as errorCode, another text as message. This
    // lets a handler pass a code such as "-1009" where a sentence would otherwise stand.
    if (!device::DeviceErrorText(text).empty())
        r.ErrorMessages.push_back(ErrorMessage{"", std::string(text)});
    else
        r.ErrorMessages.push_back(ErrorMessage{std::string(text), ""});
    return r;
}

// Sends the same envelope as setHttpError, but as plain text with a final newline.
void PlainErrorEnvelope(ResponseWriter &w, int status, std::string_view text) {
    PlainError(w, SingleErrorResponse(status, text).ToJsonByte(), status);
}

void PlainEnvelope(ResponseWriter &w, const WebResponse &response) {
    PlainError(w, response.ToJsonByte(), static_cast<int>(response.StatusCode));
}

void setHttpError(ResponseWriter &w, int status, std::string_view text) {
    writeEnvelope(w, status, SingleErrorResponse(status, text));
}

// The response file and the client get the same text, apart from the client's final newline. The
// file is written first, while text is still whole; if that fails, the failure is logged and the
// client is answered all the same.
void logHttpErrorMessagesAndReturn(ResponseWriter &w, const std::vector<ErrorMessage> &errors,
                                   const std::string &responseFile, const Logger &log) {
    std::string text = ErrorEnvelopeText(400, errors);
    if (auto written = WriteContentOnFile(responseFile, text); !written.ok())
        log.error().err(written.error()).msg("problema la generare fisier raspuns");
    plainErrorHead(w, 400);
    Discard(w.WriteOwned(std::move(text)), "a client that went away has no use for the rest");
    Discard(w.Write("\n"), "a client that went away has no use for the rest");
}

void logHttpErrorMessageAndReturn(ResponseWriter &w, const ErrorMessage &error,
                                  const std::string &responseFile, const Logger &log) {
    logHttpErrorMessagesAndReturn(w, {error}, responseFile, log);
}

} // namespace morvane::http

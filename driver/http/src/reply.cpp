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

WebResponse commandEnvelope(const CommandResponse &cr) {
    WebResponse r;
    r.Success = cr.IsSuccess();
    r.StatusCode = r.Success ? 200 : 400;
    r.ErrorMessages = cr.ErrorMessages;
    return r;
}

} // namespace

void PlainError(ResponseWriter &w, std::string_view text, int status) {
    Headers &h = w.Header();
    h.Del("Content-Length");
    h.Set("Content-Type", kContentTypePlain);
    h.Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    std::string body(text);
    body += '\n';
    Discard(w.Write(body), "a client that went away has no use for the rest");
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

void WriteResponseHeaderStatusAndContent(ResponseWriter &w, const WebResponse &response) {
    writeEnvelope(w, response.Success ? 200 : 400, response);
}

WebResponse SingleErrorResponse(int status, std::string_view text) {
    WebResponse r;
    r.StatusCode = status;
    r.Success = status < 400;
    if (!device::DeviceErrorText(text).empty())
        r.ErrorMessages.push_back(ErrorMessage{"", std::string(text)});
    else
        r.ErrorMessages.push_back(ErrorMessage{std::string(text), ""});
    return r;
}

void PlainErrorEnvelope(ResponseWriter &w, int status, std::string_view text) {
    PlainError(w, SingleErrorResponse(status, text).ToJsonByte(), status);
}

void PlainEnvelope(ResponseWriter &w, const WebResponse &response) {
    PlainError(w, response.ToJsonByte(), static_cast<int>(response.StatusCode));
}

void setHttpError(ResponseWriter &w, int status, std::string_view text) {
    writeEnvelope(w, status, SingleErrorResponse(status, text));
}

void logHttpErrorMessagesAndReturn(ResponseWriter &w, const std::vector<ErrorMessage> &errors,
                                   const std::string &responseFile, const Logger &log) {
    std::string text = receipt::NewWebResponseFromErrorMessages(400, errors).ToJsonByte();
    if (auto written = WriteContentOnFile(responseFile, text); !written.ok())
        log.error().err(written.error()).msg("problema la generare fisier raspuns");
    PlainError(w, text, 400);
}

void logHttpErrorMessageAndReturn(ResponseWriter &w, const ErrorMessage &error,
                                  const std::string &responseFile, const Logger &log) {
    logHttpErrorMessagesAndReturn(w, {error}, responseFile, log);
}

} // namespace morvane::http

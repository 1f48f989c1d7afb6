// The two reply forms of the local API: the JSON envelope (written by the envelope writers) and
// the plain error reply (a text and a line feed as text/plain). Neither reports a failure to
// write to its caller: the lost-reply log of the server records those.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/json.h"
#include "morvane/core/logger.h"
#include "morvane/http/request.h"
#include "morvane/receipt/web_receipt.h"
#include "morvane/receipt/web_response.h"

namespace morvane::http {

using receipt::CommandResponse;
using receipt::ErrorMessage;
using receipt::WebResponse;

inline constexpr std::string_view kContentTypeJson = "application/json";
inline constexpr std::string_view kContentTypePlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kContentTypeHtml = "text/html";

// The plain error reply: Content-Type text/plain in UTF-8 and X-Content-Type-Options nosniff
// (replacing earlier values), an earlier Content-Length removed, every other header kept, the
// status, then the text and a line feed.
void PlainError(ResponseWriter &w, std::string_view text, int status);
// The written form of NewWebResponseFromErrorMessages(status, errors), made without the
// envelope: a refusal of many errors costs its text once.
std::string ErrorEnvelopeText(int64_t status, const std::vector<ErrorMessage> &errors);

// Status 200 when the device accepted the command, else 400; the envelope carries that status,
// the acceptance and the command's own errors unchanged, and the content when given.
void WriteResponseHeaderStatusFromCommand(ResponseWriter &w, const CommandResponse &cr);
void WriteResponseHeaderStatusAndContentFromCommand(ResponseWriter &w, const CommandResponse &cr,
                                                    Json content);
// The envelope as it is built; 200 when it reports success, else 400.
void WriteResponseHeaderStatusAndContent(ResponseWriter &w, const WebResponse &response);
// An error envelope with one entry: a code of the device error table as its code alone, any
// other text as its message alone.
void setHttpError(ResponseWriter &w, int status, std::string_view text);
// The envelope of setHttpError without writing it.
WebResponse SingleErrorResponse(int status, std::string_view text);
// The plain error envelope: the envelope of setHttpError sent as a plain error reply.
void PlainErrorEnvelope(ResponseWriter &w, int status, std::string_view text);
// An envelope sent as a plain error reply with its own status.
void PlainEnvelope(ResponseWriter &w, const WebResponse &response);

// Stores the 400 envelope of the error-list rule in the request's response file and sends it
// as a plain error reply. A response file that cannot be written is logged and the reply still
// goes out.
void logHttpErrorMessagesAndReturn(ResponseWriter &w, const std::vector<ErrorMessage> &errors,
                                   const std::string &responseFile, const Logger &log);
void logHttpErrorMessageAndReturn(ResponseWriter &w, const ErrorMessage &error,
                                  const std::string &responseFile, const Logger &log);

} // namespace morvane::http

// The reply writers: the envelope writers with their status rules, the single-error entry, the
// plain error reply and the stored error reply.
#include "morvane/http/reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_test_support.h"

namespace morvane::http {
namespace {

using ::testing::HasSubstr;

// An empty field is left out of the entry, so the two texts give different shapes: "Metoda nu este
// permisa" yields an entry with a message alone, "-1011" one with an errorCode alone.
TEST(Replies, SetHttpErrorPutsATableCodeInTheCodeAndAnyOtherTextInTheMessage) {
    RecordingWriter method;
    setHttpError(method, 405, "Metoda nu este permisa");
    EXPECT_EQ(method.status, 405);
    EXPECT_EQ(method.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(method.body, "{\n \"statusCode\": 405,\n \"success\": false,\n \"errorMessages\": "
                           "[\n  {\n   \"message\": \"Metoda nu este permisa\"\n  }\n ]\n}");

    RecordingWriter code;
    setHttpError(code, 400, "-1011");
    EXPECT_THAT(code.body, HasSubstr("{\n   \"errorCode\": \"-1011\"\n  }"));
    EXPECT_THAT(code.body, ::testing::Not(HasSubstr("message")));
}

TEST(Replies, TheCommandRuleAnswers400WithTheCommandsOwnErrorsWhenThereIsNoAnswer) {
    CommandResponse none;
    // The fields are message, then code. The first entry has an empty code, so no errorCode key is
    // written for it. The second keeps its message "x" beside the code.
    none.ErrorMessages = {{"NO_RESPONSE_FROM_DEVICE", ""}, {"x", "-1024"}};
    RecordingWriter w;
    WriteResponseHeaderStatusAndContentFromCommand(w, none, Json::object({{"a", 1}}));
    EXPECT_EQ(w.status, 400);
    // No table lookup: "-1024" keeps the caller's message.
    EXPECT_EQ(w.body, "{\n \"statusCode\": 400,\n \"success\": false,\n \"errorMessages\": [\n"
                      "  {\n   \"message\": \"NO_RESPONSE_FROM_DEVICE\"\n  },\n  {\n"
                      "   \"message\": \"x\",\n   \"errorCode\": \"-1024\"\n  }\n ],\n"
                      " \"content\": {\n  \"a\": 1\n }\n}");
}

TEST(Replies, AGivenEnvelopeKeepsItsOwnStatusCode) {
    WebResponse r;
    // The envelope's status code is left unset, so the HTTP status comes from Success: true gives
    // 200 and false gives 400. The written body gets no statusCode key from this.
    r.Success = true;
    RecordingWriter w;
    WriteResponseHeaderStatusAndContent(w, r);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\n \"success\": true\n}");
    r.Success = false;
    RecordingWriter refused;
    WriteResponseHeaderStatusAndContent(refused, r);
    EXPECT_EQ(refused.status, 400);
}

TEST(Replies, ThePlainErrorReplyReplacesTheTypeDropsTheLengthAndKeepsOtherHeaders) {
    RecordingWriter w;
    w.Header().Set("Content-Type", "application/json");
    // A length of 99 would not fit the replaced body, so it has to go, while the challenge header
    // must survive for a 401 to be of use to the client.
    w.Header().Set("Content-Length", "99");
    w.Header().Set("WWW-Authenticate", "Basic realm=\"Morvane\"");
    PlainError(w, "Autentificare incorecta", 401);
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.headers.Has("Content-Length"));
    EXPECT_EQ(w.headers.Get("WWW-Authenticate"), "Basic realm=\"Morvane\"");
    EXPECT_EQ(w.body, "Autentificare incorecta\n");
}

// The stored error reply writes its envelope entry by entry: byte for byte the envelope's own
// written form, whatever the entries hold.
TEST(Replies, TheErrorEnvelopeTextIsTheEnvelopesWrittenForm) {
    // Covers an empty list, an entry with both fields empty, codes with and without a message, and
    // text that needs care in JSON: quotes, a newline, U+2028 and the byte 0xFF, which is not
    // valid UTF-8. Six lists with two statuses give twelve comparisons.
    std::vector<std::vector<ErrorMessage>> cases = {
        {},
        {{"", "-1016"}},
        {{"", "-1016"}, {"", "-1014"}, {"", ""}, {"x", "-1024"}},
        {{"Lipsa hartie! Va rugam schimbati rola!", "PAPER_OUT"}},
        {{"m", "byte5Bit3"}, {"m", "Byte4Bit4"}, {"", "necunoscut"}},
        {{"<a> & \"b\"\n\u2028 \xff", ""}, {"", ""}},
    };
    for (const auto &errors : cases)
        for (int64_t status : {400, 200})
            EXPECT_EQ(ErrorEnvelopeText(status, errors),
                      receipt::NewWebResponseFromErrorMessages(status, errors).ToJsonByte())
                << errors.size() << " errors, status " << status;
}

TEST(Replies, AStoredErrorReplyGoesToTheFileAndToTheClientAsPlainText) {
    testing::TempDir dir;
    testing::RecordingLogger log;
    std::string file = (dir / "bon_embedded_1.json").string();
    RecordingWriter w;
    // The entry has no message, and BON_INVALID is filled in from its code. The file gets the
    // envelope as it stands; the client gets the same bytes plus a newline.
    logHttpErrorMessagesAndReturn(w, {{"", "-1024"}}, file, log.logger);
    std::string envelope = "{\n \"statusCode\": 400,\n \"success\": false,\n \"errorMessages\": [\n"
                           "  {\n   \"message\": \"BON_INVALID\",\n   \"errorCode\": \"-1024\"\n"
                           "  }\n ]\n}";
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body, envelope + "\n");
    EXPECT_EQ(testing::readFile(file), envelope);

    // The parent directories do not exist, so the file cannot be written; the client's reply must
    // be the same regardless. The logger is shared with the first half, so a count of 1 also shows
    // that the successful write logged no such line.
    RecordingWriter unwritable;
    logHttpErrorMessageAndReturn(unwritable, {"", "-1024"}, (dir / "no/such/x.json").string(),
                                 log.logger);
    EXPECT_EQ(unwritable.body, envelope + "\n");
    EXPECT_EQ(log.log->starting("problema la generare fisier raspuns").size(), 1u);
}

} // namespace
} // namespace morvane::http

// Whatever the e-mail relay answers, over a real loopback connection: the client's reading of
// the status line, headers and body, and the relay verdict taken from them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "loopback_server.h"
#include "morvane/util/email_relay.h"
#include "morvane/util/https_client.h"

using namespace morvane;
using namespace morvane::util;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzzing::LoopbackServer relay;
    relay.start(std::string(reinterpret_cast<const char *>(data), size));
    HttpsClientOptions options;
    options.connectTimeout = 1000ms;
    options.answerTimeout = 1000ms;
    options.totalTimeout = 2000ms;
    options.maxBodyBytes = kRelayMaxAnswerBody;
    HttpsRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(relay.port()) + "/v1/z-report";
    request.body = "{}";
    auto answer = HttpsClient(options).send(request);
    relay.stop();
    if (!answer.ok())
        return 0;
    if (answer->body.size() > kRelayMaxAnswerBody)
        std::abort();
    (void)RelayAnswerStatus(*answer);
    (void)answer->statusText();
    (void)answer->header("Content-Type");
    return 0;
}

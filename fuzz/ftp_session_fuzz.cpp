// What an FTP server answers, over real loopback connections: the control connection's replies
// (greeting, features, login, directory, passive-mode ports, transfer and delete answers) and
// the bytes of each data connection (the listing, the receipt files), read the way one intake
// pass reads them. The input is the control bytes, a NUL, then the data bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "loopback_server.h"
#include "morvane/intake/ftp_client.h"
#include "morvane/intake/ftp_intake.h"
#include "morvane/util/receipt_checks.h"

using namespace morvane;
using namespace morvane::intake;
using namespace std::chrono_literals;

namespace {

void session(int controlPort, int dataPort) {
    int dials = 0;
    // Every connection goes to the fuzzer's own servers, whatever port a reply names.
    FtpDialFunc dial = [&](const std::string &, const std::string &) -> Result<NetConn> {
        int port = dials++ == 0 ? controlPort : dataPort;
        auto conn =
            TRY(NetConn::Dial(Context::Background(), "127.0.0.1", std::to_string(port), 1s));
        conn.SetDeadline(std::chrono::steady_clock::now() + 2s);
        return conn;
    };
    auto client = FtpClient::Connect(dial, "127.0.0.1", "21");
    if (!client.ok())
        return;
    FtpClient &c = **client;
    if (c.Login("shop", "secret").ok() && c.Cmd(250, "CWD /bonuri").ok()) {
        auto listing = c.List();
        if (listing.ok()) {
            int taken = 0;
            for (const auto &entry : ftpReceiptEntries(listing->entries, ".inp")) {
                if (taken++ == 3)
                    break;
                // The intake's own size check comes before any download.
                if (!VerificaMarimeFisierBon(entry.name, static_cast<int64_t>(std::min<uint64_t>(
                                                             entry.size, INT64_MAX)))
                         .ok())
                    continue;
                auto transfer = c.Retr(entry.name);
                if (!transfer.ok())
                    break;
                auto bytes = readFTPReceipt(*transfer, entry.size);
                if (bytes.ok() && bytes->size() != entry.size)
                    std::abort();
                if (!bytes.ok() || !c.Cmd(250, "DELE " + entry.name).ok())
                    break;
            }
        }
    }
    (void)c.Quit();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzzing::LoopbackServer control, dataServer;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    size_t nul = text.find('\0');
    control.start(std::string(text.substr(0, nul)));
    dataServer.start(nul == std::string_view::npos ? std::string()
                                                   : std::string(text.substr(nul + 1)));
    session(control.port(), dataServer.port());
    control.stop();
    dataServer.stop();
    return 0;
}

/*
 * Speaks the client side of FTP over one control connection and opens a separate data connection
 * for each listing or download. Commands go out through send, and their replies are read back in
 * order from one shared buffer, so a reply left unread would be taken for the answer to the next
 * command. A transfer has two replies: startTransfer reads the one that opens it, and
 * FtpTransfer::Close reads the final one after the data connection is closed. A transfer must
 * therefore be closed before the client sends anything else, and the client must outlive it.
 */
#include "morvane/intake/ftp_client.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "morvane/core/discard.h"
#include "morvane/core/text.h"

namespace morvane::intake {

namespace {

// Limits on what a server can make the client hold.
constexpr size_t kMaxReplyLine = 64 * 1024;
constexpr size_t kMaxReplyLines = 1024;
constexpr size_t kMaxListingBytes = 32 * 1024 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

// The detail marks an error as the server's own answer. publishFTPReceipt relies on it to tell a
// refused delete from one whose outcome is unknown.
Error replyError(const FtpReply &reply) {
    return Error::withDetail(fmt::format("{} {}", reply.code, reply.message),
                             FtpReplyDetail{reply.code, reply.message});
}

// The reply code of a line ("226 Transfer complete" gives 226), or -1.
int codeOf(std::string_view line) {
    if (line.size() < 3)
        return -1;
    int code = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + 3, code);
    if (ec != std::errc() || end != line.data() + 3 || code < 100 || code > 599)
        return -1;
    // A longer number is no code: "2261 x" gives -1, while a bare "226" is accepted.
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-')
        return -1;
    return code;
}

// The port of an EPSV reply: "229 Entering Extended Passive Mode (|||6446|)".
Result<std::string> epsvPort(const std::string &message) {
    size_t open = message.find('(');
    size_t close = message.rfind(')');
    // Also guarantees that the text between the parentheses is not empty, so inner[0] below
    // exists.
    if (open == std::string::npos || close == std::string::npos || close < open + 5)
        return Error("ftp: raspuns EPSV invalid: " + message);
    std::string inner = message.substr(open + 1, close - open - 1);
    char delim = inner[0];
    // The server chooses the delimiter. "|||6446|" splits into five parts, of which only the
    // fourth, "6446", is filled.
    auto parts = split(inner, std::string(1, delim));
    int port = 0;
    if (parts.size() != 5)
        return Error("ftp: raspuns EPSV invalid: " + message);
    auto [end, ec] = std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), port);
    if (ec != std::errc() || end != parts[3].data() + parts[3].size() || port <= 0 || port > 65535)
        return Error("ftp: raspuns EPSV invalid: " + message);
    return std::to_string(port);
}

// The port of a PASV reply: "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)". The address in it
// is not used: data connections go to the control connection's peer.
Result<std::string> pasvPort(const std::string &message) {
    size_t start = message.find_first_of("0123456789");
    if (start == std::string::npos)
        return Error("ftp: raspuns PASV invalid: " + message);
    size_t end = message.find_first_not_of("0123456789,", start);
    auto parts = split(message.substr(start, end == std::string::npos ? end : end - start), ",");
    if (parts.size() != 6)
        return Error("ftp: raspuns PASV invalid: " + message);
    int numbers[6] = {};
    for (int i = 0; i < 6; ++i) {
        auto [e, ec] =
            std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), numbers[i]);
        // The cut above left only digits and commas, so a part cannot be negative or have trailing
        // text; empty and too large remain to be refused.
        if (ec != std::errc() || parts[i].empty() || numbers[i] > 255)
            return Error("ftp: raspuns PASV invalid: " + message);
    }
    // The port comes as two bytes, high one first: 19,137 gives 19 * 256 + 137 = 5001.
    int port = numbers[4] * 256 + numbers[5];
    if (port == 0)
        return Error("ftp: raspuns PASV invalid: " + message);
    return std::to_string(port);
}

} // namespace

// The source loses its client, so only one of the two objects reads the final reply.
FtpTransfer::FtpTransfer(FtpTransfer &&other) noexcept
    : client_(std::exchange(other.client_, nullptr)), data_(std::move(other.data_)) {}

FtpTransfer::~FtpTransfer() { // NOLINT(bugprone-exception-escape): as the declaration says
    if (client_)
        Discard(Close(), "a transfer dropped unfinished has failed already");
}

// A count of 0 says only that the data ended; whether the server completed the transfer is known
// from Close.
Result<size_t> FtpTransfer::Read(char *buffer, size_t size) { return data_.ReadSome(buffer, size); }

Status FtpTransfer::Close() {
    // Cleared first, so a second Close, or the destructor after a Close, does not wait for a reply
    // that was already read.
    FtpClient *client = std::exchange(client_, nullptr);
    if (!client)
        return okStatus();
    Status closed = data_.Close();
    // Read even when closing the data connection failed, to keep the control connection in step;
    // the data error is still the one returned.
    auto reply = client->expect({226, 250});
    if (!closed.ok())
        return closed;
    if (!reply.ok())
        return reply.error();
    return okStatus();
}

Result<std::unique_ptr<FtpClient>> FtpClient::Connect(FtpDialFunc dial, const std::string &host,
                                                      const std::string &port) {
    auto control = TRY(dial(host, port));
    std::unique_ptr<FtpClient> client(new FtpClient(std::move(dial), std::move(control)));
    TRY(client->expect({220}));
    // Has no result to check: without a usable FEAT answer the connection stands and mlsd_ is left
    // as it was.
    client->readFeatures();
    return client;
}

Status FtpClient::send(std::string_view command, bool carriesCredential) {
    // A name from the server must never end the command early and smuggle in another one. A
    // command that carries the user or the password is named by its verb alone, so the
    // credential never reaches an error text or a log.
    if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        if (carriesCredential)
            return Error("ftp: comanda " + std::string(command.substr(0, command.find(' '))) +
                         " contine un caracter de sfarsit de linie");
        return Error("ftp: comanda contine un caracter de sfarsit de linie: " + quote(command));
    }
    std::string line(command);
    line += "\r\n";
    return control_.WriteAll(line);
}

Result<std::string> FtpClient::readLine() {
    for (;;) {
        size_t lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf);
            // Bytes after the line feed stay buffered, since one read may bring several lines.
            buffer_.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        if (buffer_.size() > kMaxReplyLine)
            return Error("ftp: linie de raspuns prea lunga");
        char chunk[4096];
        size_t n = TRY(control_.ReadSome(chunk, sizeof chunk));
        // An end between lines is ErrEOF; an end inside a line is a different error.
        if (n == 0)
            return buffer_.empty() ? ErrEOF : Error("unexpected EOF");
        buffer_.append(chunk, n);
    }
}

Result<FtpReply> FtpClient::readReply() {
    std::string first = TRY(readLine());
    int code = codeOf(first);
    if (code < 0)
        return Error("ftp: raspuns invalid: " + quote(first));
    FtpReply reply{code, first.size() > 4 ? first.substr(4) : ""};
    if (first.size() <= 3 || first[3] != '-')
        return reply;
    for (size_t count = 0; count < kMaxReplyLines; ++count) {
        std::string line = TRY(readLine());
        // Only the same code followed by a space, or alone, ends the reply. After "211-Features",
        // a line such as "211-more" or "226 text" is still part of the message.
        if (codeOf(line) == code && (line.size() == 3 || line[3] == ' ')) {
            if (line.size() > 4)
                reply.message += "\n" + line.substr(4);
            return reply;
        }
        reply.message += "\n" + line;
    }
    return Error("ftp: raspuns cu prea multe linii");
}

Result<FtpReply> FtpClient::expect(std::initializer_list<int> codes) {
    auto reply = TRY(readReply());
    for (int c : codes)
        if (reply.code == c)
            return reply;
    return replyError(reply);
}

void FtpClient::readFeatures() {
    if (!send("FEAT").ok())
        return;
    auto reply = readReply();
    if (!reply.ok() || reply->code != 211)
        return;
    for (const auto &line : split(reply->message, "\n")) {
        std::string feature = toUpperAscii(trimSpace(line));
        if (feature == "MLST" || startsWith(feature, "MLST "))
            mlsd_ = true;
    }
}

Result<FtpReply> FtpClient::Cmd(int code, std::string_view command) {
    TRY(send(command));
    return expect({code});
}

Status FtpClient::Login(std::string_view user, std::string_view password) {
    TRY(send("USER " + std::string(user), true));
    auto reply = TRY(readReply());
    // A server that needs no password answers USER with 230 directly, and PASS is then skipped.
    if (reply.code == 331) {
        TRY(send("PASS " + std::string(password), true));
        reply = TRY(readReply());
    }
    if (reply.code != 230 && reply.code != 202)
        return replyError(reply);
    // Binary type keeps the server from converting line ends, which would make the byte count
    // differ from the listed size.
    TRY(Cmd(200, "TYPE I"));
    return okStatus();
}

Result<NetConn> FtpClient::openDataConn() {
    std::string port;
    if (!epsvRefused_) {
        TRY(send("EPSV"));
        auto reply = TRY(readReply());
        if (reply.code == 229)
            port = TRY(epsvPort(reply.message));
        else
            epsvRefused_ = true;
    }
    if (port.empty())
        port = TRY(pasvPort(TRY(Cmd(227, "PASV")).message));
    return dial_(control_.peerHost(), port);
}

Result<NetConn> FtpClient::startTransfer(std::string_view command) {
    auto data = TRY(openDataConn());
    TRY(send(command));
    auto reply = expect({125, 150});
    if (!reply.ok()) {
        // Closed directly, not through FtpTransfer: after a refusal no final reply is due, and
        // waiting for one would block.
        Discard(data.Close(), "the refused transfer's error is the one to report");
        return reply.error();
    }
    return data;
}

Result<FtpListing> FtpClient::List() {
    // The same value picks the command and the parser, as the two listing formats differ.
    bool mlsd = mlsd_;
    auto data = TRY(startTransfer(mlsd ? "MLSD" : "LIST"));
    std::string text;
    std::optional<Error> failed;
    char chunk[kReadChunk];
    for (;;) {
        auto n = data.ReadSome(chunk, sizeof chunk);
        if (!n.ok()) {
            // Kept rather than returned at once, so the transfer below is still closed and its
            // final reply read.
            failed = n.error();
            break;
        }
        if (*n == 0)
            break;
        text.append(chunk, *n);
        // Checked after appending, so the text can pass the limit by at most one chunk before the
        // listing is given up.
        if (text.size() > kMaxListingBytes) {
            failed =
                Error("ftp: listare mai mare de " + std::to_string(kMaxListingBytes) + " octeti");
            break;
        }
    }
    FtpTransfer transfer(this, std::move(data));
    Status closed = transfer.Close();
    if (failed)
        return *failed;
    TRY(closed);
    return ParseFtpListing(text, mlsd);
}

Result<FtpTransfer> FtpClient::Retr(std::string_view name) {
    auto data = TRY(startTransfer("RETR " + std::string(name)));
    return FtpTransfer(this, std::move(data));
}

Status FtpClient::Quit() {
    Status sent = send("QUIT");
    std::optional<Error> failed;
    if (sent.ok()) {
        auto reply = expect({221});
        if (!reply.ok())
            failed = reply.error();
    } else {
        failed = sent.error();
    }
    // The connection is closed whether or not QUIT succeeded, and the earlier failure takes
    // precedence over one from closing.
    Status closed = control_.Close();
    if (failed)
        return *failed;
    return closed;
}

} // namespace morvane::intake

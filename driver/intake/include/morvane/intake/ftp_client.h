// A small FTP client for the receipt intake: log in, change directory, list with entry type and
// size, retrieve as a stream, delete, quit. Every connection (control and data) is opened by a
// dial function that the caller supplies, so the caller decides time-outs, cancellation and
// deadlines; data connections go to the control connection's peer, passive mode only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/result.h"
#include "morvane/intake/net_conn.h"

namespace morvane::intake {

enum class FtpEntryType { File, Folder, Link, Other };

struct FtpEntry {
    std::string name;
    FtpEntryType type = FtpEntryType::Other;
    uint64_t size = 0;

    bool operator==(const FtpEntry &) const = default;
};

// The server's answer that was not the one expected: its code and text. The error's text is
// "<code> <text>".
struct FtpReplyDetail {
    int code = 0;
    std::string message;
};

struct FtpReply {
    int code = 0;
    std::string message;
};

// Opens one connection to host:port.
using FtpDialFunc =
    std::function<Result<NetConn>(const std::string &host, const std::string &port)>;

// One listing line (MLSD facts, or a Unix or DOS LIST line). "total N" lines and blank lines
// give an entry of type Other with an empty name; a line of no known form gives an error.
Result<FtpEntry> ParseFtpListLine(std::string_view line, bool mlsd);

// A whole listing (lines ended by LF or CR LF): the entries of the lines that were read, in
// order, and one error for each line of no known form, which is left out.
struct FtpListing {
    std::vector<FtpEntry> entries;
    std::vector<Error> unreadable;
};
FtpListing ParseFtpListing(std::string_view text, bool mlsd);

class FtpClient;

// A retrieve in progress. Read it, then Close it before the next command.
class FtpTransfer {
public:
    FtpTransfer(FtpTransfer &&other) noexcept;
    FtpTransfer &operator=(FtpTransfer &&) = delete;
    // A transfer left open is closed here (its end reply read, errors dropped).
    ~FtpTransfer(); // NOLINT(bugprone-exception-escape): Close throws on a bug only

    // Reads what is there; 0 at the end of the file.
    Result<size_t> Read(char *buffer, size_t size);
    // Closes the data connection and reads the server's end-of-transfer reply.
    Status Close();

private:
    friend class FtpClient;
    FtpTransfer(FtpClient *client, NetConn data) : client_(client), data_(std::move(data)) {}
    FtpClient *client_ = nullptr;
    NetConn data_;
};

class FtpClient {
public:
    // Dials the control connection to `host`:`port` and reads the greeting.
    static Result<std::unique_ptr<FtpClient>> Connect(FtpDialFunc dial, const std::string &host,
                                                      const std::string &port);

    // USER and PASS, then binary transfers (TYPE I).
    Status Login(std::string_view user, std::string_view password);
    // Sends one command and expects `code`; any other reply is an error with FtpReplyDetail.
    Result<FtpReply> Cmd(int code, std::string_view command);
    // The entries of the current directory, and the listing lines that could not be read.
    Result<FtpListing> List();
    // Starts retrieving `name` from offset 0.
    Result<FtpTransfer> Retr(std::string_view name);
    // QUIT, then closes the control connection.
    Status Quit();

private:
    friend class FtpTransfer;
    FtpClient(FtpDialFunc dial, NetConn control)
        : dial_(std::move(dial)), control_(std::move(control)) {}

    Status send(std::string_view command, bool carriesCredential = false);
    Result<std::string> readLine();
    Result<FtpReply> readReply();
    Result<FtpReply> expect(std::initializer_list<int> codes);
    Result<NetConn> openDataConn();
    Result<NetConn> startTransfer(std::string_view command);
    void readFeatures();

    FtpDialFunc dial_;
    NetConn control_;
    std::string buffer_;
    bool mlsd_ = false;
    bool epsvRefused_ = false;
};

} // namespace morvane::intake

// The Daisy ANAF export stream: command 153, the raw ",SignRep" report request, then one stuffed
// block after another, each confirmed, until the end block.
#include "morvane/device/daisy_anaf.h"

#include <fmt/format.h>

#include <filesystem>

#include "daisy_export_files.h"
#include "morvane/device/answers.h"
#include "morvane/device/daisy_frame.h"
#include "morvane/device/datecs_frame.h"
#include "morvane/device/ticker.h"
#include "morvane/util/dates.h"
#include "morvane/util/files.h"

namespace morvane::device {

namespace {

constexpr uint8_t kBlockStart = 0x7E;
constexpr uint8_t kBlockEnd = 0x7C;
constexpr uint8_t kEscape = 0x7D;
// Reverses the stuffing of the byte after a 7D: the pair 7D 5E on the wire stands for 7E in the
// data, because 5E XOR 20 is 7E.
constexpr uint8_t kEscapeXor = 0x20;
constexpr size_t kReadBuffer = 2048;
constexpr size_t kBlockFrame = 12; // 10 bytes before the payload, 2 after
constexpr size_t kPayloadStart = 10;
constexpr size_t kFileNumberEnd = 6;
constexpr size_t kFileStartMinimum = 10;
constexpr Clock::Duration kAttemptTick = std::chrono::milliseconds(5);
constexpr Clock::Duration kStreamStartWait = std::chrono::seconds(1);

// The block types that change the course of the export. A block of another type is treated as
// plain data: takeBlock stores its payload, if it has one, and changes no file boundary on its
// account.
enum BlockType : int { kFileStart = 4, kFileEnd = 5, kExportEnd = 8 };

uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// The length test comes first so that an empty result is never indexed, and it also guarantees
// callers a byte at index 1, where they read the type.
bool isWholeBlock(std::string_view b) {
    return b.size() >= 2 && byteAt(b, 0) == kBlockStart && byteAt(b, b.size() - 1) == kBlockEnd;
}

// One read of a block: the stream's bytes within the block deadline.
class BlockReader {
public:
    BlockReader(ReadWriteCloserConn &conn, Clock::SteadyTime deadline)
        : conn_(conn), clock_(*conn.environment().clock), deadline_(deadline) {}

    // One attempt: a whole unstuffed block, the bytes of one read that hold none, or an error.
    Result<std::string> attempt() {
        std::string_view in = TRY(readOnce());
        if (in.empty())
            return Error("n == 0 - nu s-a citit nimic din read");
        // NAK and SYN are turned into errors so that the caller's loop drops them and tries again,
        // instead of handing them on as data to be confirmed.
        if (in[0] == kNak)
            return ErrNak;
        if (in[0] == kSyn)
            return ErrSyn;
        if (in[0] == kFrameStart) {
            // The device's answer to the report command may come in front of the first block.
            if (auto end = in.find(kFrameEnd); end != std::string_view::npos) {
                in.remove_prefix(end + 1);
                if (in.empty())
                    return Error("n == 0");
            }
        }
        // Bytes that do not begin a block still count as a success. receiveBlocks then finds no
        // whole block in them, stores nothing and answers with the general confirmation for type
        // 0.
        if (byteAt(in, 0) != kBlockStart)
            return std::string(in);
        return unstuff(in);
    }

    // Whether the stream itself ended (a closed TCP connection): reading again cannot help.
    static bool streamEnded(const Error &err) { return err.is(ErrEOF); }

private:
    // Copies bytes into its own string, reading more until the unescaped end byte arrives, so a
    // block may span several reads and exceed the read buffer. The start and end bytes stay in the
    // result, which is what isWholeBlock checks and what the fixed offsets in takeBlock count
    // from. Bytes after the end byte in the same read are discarded.
    Result<std::string> unstuff(std::string_view in) {
        std::string out;
        bool escaped = false; // a 0x7D ended the previous read; its partner starts this one
        for (;;) {
            for (size_t i = 0; i < in.size(); ++i) {
                uint8_t raw = byteAt(in, i);
                if (escaped) {
                    escaped = false;
                    out.push_back(static_cast<char>(raw ^ kEscapeXor));
                } else if (raw == kEscape) {
                    // The partner of this 7D has not arrived yet, so the flag carries the escape
                    // over to the first byte of the next read. Looking ahead here would run past
                    // the view.
                    if (i + 1 == in.size()) {
                        escaped = true;
                        break;
                    }
                    raw = byteAt(in, ++i);
                    out.push_back(static_cast<char>(raw ^ kEscapeXor));
                } else {
                    out.push_back(static_cast<char>(raw));
                }
                // The test uses the wire byte and not the decoded one. A 7C within the data
                // arrives as 7D 5C, decodes to 7C but leaves raw at 5C, so it does not end the
                // block early.
                if (raw == kBlockEnd)
                    return out;
            }
            if (clock_.steadyNow() >= deadline_)
                return Error("XML_READ TIMED_OUT");
            in = TRY(readOnce());
            if (in.empty())
                return Error("n == 0 - nu s-a citit nimic din read");
        }
    }

    // The view returned points into buffer_ and is overwritten by the next call, so callers must
    // copy what they need before reading again, as unstuff does.
    Result<std::string_view> readOnce() {
        // Bounded by the block deadline on TCP; a serial read waits for its first byte itself.
        if (conn_.settings().tcp) [[maybe_unused]]
            auto set = conn_.SetReadDeadline(deadline_);
        auto got = conn_.Read(buffer_, sizeof buffer_);
        if (!got.ok()) {
            // Only the end of the stream is logged here, since the caller gives up on it; other
            // read errors lead to another attempt and would fill the log.
            if (got.error().is(ErrEOF))
                conn_.log()
                    .error()
                    .err(got.error())
                    .msg("Problema de citire informatii echipament");
            return got.error();
        }
        return std::string_view(buffer_, *got);
    }

    ReadWriteCloserConn &conn_;
    Clock &clock_;
    Clock::SteadyTime deadline_;
    char buffer_[kReadBuffer];
};

// Turns a refusal into an error before the export creates a folder or sends the report command.
// The device's own error list is preferred, with a fixed text when that list is empty.
Status initialiseXmlReport(ReadWriteCloserConn &conn) {
    auto answer = TRY(sendCommand(conn, {CommandId::DaisyStartXmlExport, ""}));
    if (!answer.IsValidCommand()) {
        std::string refusal = answer.GetErrorListAsCommaDelimited();
        if (refusal.empty())
            return Error("comanda de initializare raport XML nu a fost executata");
        return Error(refusal);
    }
    return okStatus();
}

std::string exportStamp(Clock &clock) {
    CivilTime c = ToCivil(ZonedTime{clock.systemNow(), Zone::Local});
    return fmt::format("{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
}

// A failed confirmation is logged but does not stop the export by itself; if the stream then stays
// silent, the next block read ends it with a time-out.
void confirmBlock(ReadWriteCloserConn &conn, int type) {
    DeviceSettings s = conn.settings();
    if (s.tcp) [[maybe_unused]]
        auto set = conn.SetWriteDeadline(conn.environment().clock->steadyNow() + s.connTimeout);
    auto written = WriteData(conn, daisyBlockConfirmation(type));
    if (!written.ok())
        conn.log().error().err(written.error()).msg("Problema scriere confirmare primire");
}

// Acts on one whole block: opens, closes and fills the export's files.
Status takeBlock(std::string_view block, detail::DaisyExportFiles &files, const Logger &log) {
    int type = byteAt(block, 1);
    if (type == kFileStart) {
        // The previous file is finished before the new block is checked, so it gets its final name
        // even when this block turns out to be too short.
        TRY(files.closeOpen());
        if (block.size() < kFileStartMinimum)
            return Error(fmt::format("blocul de inceput de fisier XML are doar {} octeti, fara "
                                     "numarul fisierului",
                                     block.size()));
        uint32_t number = 0;
        // Reads bytes 5 down to 2, so the number is little-endian: 2C 01 00 00 gives 0, 0, 1 and
        // then 1 * 256 + 44 = 300.
        for (size_t i = kFileNumberEnd; i-- > 2;)
            number = number << 8 | byteAt(block, i);
        // The call that creates the file sits inside the log message's argument, so removing this
        // log line would also stop the file from being opened.
        log.info().msg(fmt::format("Se exporta fisierul {}", TRY(files.startNumbered(number))));
    } else if (type == kFileEnd) {
        TRY(files.closeOpen());
    }
    // A block of 12 bytes or fewer carries no payload, and returning here keeps the subtraction
    // below from wrapping around. A block of 15 bytes yields the 3 bytes at indexes 10 to 12.
    if (block.size() <= kBlockFrame)
        return okStatus();
    // Payload that arrives while no file is open belongs to the period file, which is opened on
    // demand, again inside the log argument. An end block does not open it, so its payload is
    // dropped unless a file is already open.
    if (!files.hasOpen() && type != kExportEnd)
        log.info().msg(fmt::format("Se exporta fisierul {}", TRY(files.openPeriod())));
    if (files.hasOpen())
        TRY(files.append(block.substr(kPayloadStart, block.size() - kBlockFrame)));
    return okStatus();
}

Status receiveBlocks(ReadWriteCloserConn &conn, detail::DaisyExportFiles &files) {
    const Logger &log = conn.log();
    for (;;) {
        auto block = ReadResponseWithTimeoutForReportXml(conn);
        if (!block.ok()) {
            log.error().err(block.error()).msg("Eroare read response");
            return Error::wrap(block.error(),
                               "exportul XML s-a oprit inainte de sfarsitul fluxului casei");
        }
        int type = 0;
        if (isWholeBlock(*block)) {
            type = byteAt(*block, 1);
            // Storing comes before confirming: when a file operation fails, the function returns
            // and the device gets no confirmation for a block that was not saved.
            TRY(takeBlock(*block, files, log));
        }
        confirmBlock(conn, type);
        // The end block is confirmed like the others before the loop ends. It closes no file; that
        // is left to the caller.
        if (type == kExportEnd)
            return okStatus();
    }
}

} // namespace

// Builds an empty block frame whose second byte is 0x10 plus the type: type 4 gives 7E 14, nine
// zero bytes and 7C. Types 2 and 3, like unknown ones, get plain 0x10. No code needs stuffing, as
// none equals a framing byte.
std::string daisyBlockConfirmation(int type) {
    uint8_t code = 0x10;
    switch (type) {
    case 1:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
        code = static_cast<uint8_t>(0x10 + type);
        break;
    default:
        break;
    }
    std::string confirmation(kBlockFrame, '\0');
    confirmation.front() = static_cast<char>(kBlockStart);
    confirmation[1] = static_cast<char>(code);
    confirmation.back() = static_cast<char>(kBlockEnd);
    return confirmation;
}

std::string safeFileNamePart(std::string_view text) {
    std::string out(text);
    // The cast to unsigned matters where char is signed: without it, bytes from 0x80 up, such as
    // those of UTF-8 letters, would compare as negative and be replaced too.
    for (char &c : out)
        if (c == '/' || c == '\\' || static_cast<uint8_t>(c) < 0x20 || c == 0x7F)
            c = '_';
    return out;
}

std::string daisyXmlFileName(std::string_view serial, std::string_view deviceName,
                             std::string_view stamp, uint32_t number) {
    std::string model;
    // Removes every "Daisy " with its blank, not just a leading one, so "Daisy Compact S" becomes
    // "Compact_S". The number is padded to at least four digits: 7 gives 0007, while 12345 is kept
    // whole.
    for (size_t i = 0; i < deviceName.size();) {
        if (deviceName.substr(i, 6) == "Daisy ") {
            i += 6;
            continue;
        }
        model.push_back(deviceName[i] == ' ' ? '_' : deviceName[i]);
        ++i;
    }
    return fmt::format("{}_{}_RO_FM_{}_XML_{:04d}.p7b", safeFileNamePart(serial),
                       safeFileNamePart(model), stamp, number);
}

std::string makeAnafExportFolder(std::string_view anafRoot, std::string_view label,
                                 const Logger &log) {
    std::filesystem::path root(anafRoot);
    // The label has to be a relative path, because joining an absolute one would replace the root.
    std::filesystem::path folder = label.empty() ? root : root / label;
    if (auto made = CreateDirIfNotExist(folder.string()); !made.ok()) {
        log.error().err(made.error()).msg("Problema creare director pentru intervalul specificat");
        return root.string();
    }
    return folder.string();
}

Result<size_t> WriteData(ReadWriteCloserConn &conn, std::string_view bytes) {
    return conn.Write(bytes);
}

Result<size_t> SendCommandWithTimeout(ReadWriteCloserConn &conn, const Command &report) {
    auto frame = TRY(encodeDaisy(report));
    DeviceSettings s = conn.settings();
    auto set = conn.SetWriteDeadline(conn.environment().clock->steadyNow() + s.connTimeout);
    if (!set.ok() && s.tcp)
        conn.log()
            .warn()
            .err(set.error())
            .msg("Warning: Could not set write deadline on TCP connection");
    // Every later write of the export sets a deadline of its own, so this one is not cleared.
    auto written = conn.Write(frame);
    if (!written.ok() && written.error().is(ErrIoTimeout))
        return Error("CONN_WRITE TIMED_OUT");
    return written;
}

Result<std::string> ReadResponseWithTimeoutForReportXml(ReadWriteCloserConn &conn) {
    Clock &clock = *conn.environment().clock;
    // One deadline covers all attempts for this block, so retries do not extend the wait; the next
    // call starts a new one.
    auto deadline = clock.steadyNow() + conn.settings().connTimeout;
    detail::Ticker tick(clock, kAttemptTick);
    BlockReader reader(conn, deadline);
    for (;;) {
        if (tick.wait(deadline) != detail::TickWait::Tick)
            return Error("XML_READ TIMED_OUT");
        auto block = reader.attempt();
        if (block.ok() || BlockReader::streamEnded(block.error()))
            return block;
        // A failed attempt is dropped with any partial block; the next tick starts afresh.
    }
}

Status PornesteExtragereFisiereXml(ReadWriteCloserConn &conn, const Command &report,
                                   const DeviceInformation &info, std::string_view anafRoot,
                                   std::string_view label) {
    TRY(initialiseXmlReport(conn));
    Clock &clock = *conn.environment().clock;
    const Logger &log = conn.log();
    // Taken once so that all numbered files of this export share the same stamp. It is declared
    // before files, whose naming callback refers to it.
    std::string stamp = exportStamp(clock);
    std::string folder = makeAnafExportFolder(anafRoot, label, log);
    if (auto sent = SendCommandWithTimeout(conn, report); !sent.ok()) {
        log.error().err(sent.error()).msg("Eroare trimitere subcomanda");
        return sent.error();
    }
    log.info().msg("Se incepe pregatirea fisierelor XML pentru export...");
    clock.sleepFor(kStreamStartWait);

    detail::DaisyExportFiles files(folder, [&](uint32_t number) {
        return daisyXmlFileName(info.SerialNumber, info.Name, stamp, number);
    });
    // On every way out the file left open is dropped (its temporary name removed).
    TRY(receiveBlocks(conn, files));
    // The answer after the stream is read before returning, but its outcome does not affect the
    // result.
    [[maybe_unused]] auto finalAnswer = conn.ReadResponse();
    // The end block leaves the current file open, so a file still being filled, such as the period
    // file, gets its final name only here, and a failure to save it becomes the result of the
    // export.
    return files.closeOpen();
}

} // namespace morvane::device

/*
 * Identifies a fiscal device by sending it the identification command and taking the model and
 * serial number from the answer. DetectFiscalDevice searches the listed serial ports, trying one
 * combination of family, port and speed after another until a probe succeeds. VerifyFiscalDevice
 * checks a single combination the user chose, over serial or TCP. A serial probe opens the port
 * and exchanges one raw frame itself, while a TCP check goes through a short-lived device link
 * whose stream ends with the caller's context. Both paths finish in detectedDeviceFromResponse,
 * which decides whether the answer is good enough.
 */
#include "morvane/setup/detection.h"

#include <fmt/format.h>

#include <mutex>

#include "morvane/config/config.h"
#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/device/conn.h"
#include "morvane/device/family.h"
#include "morvane/device/sequence.h"
#include "morvane/setup/serial_ports.h"
#include "probe_streams.h"

namespace morvane::setup {

namespace {

using namespace std::chrono_literals;
using detail::logTo;
using detail::quotedList;

// Tried in this order on each port. With two families, a port that never answers costs up to 2 * 3
// = 6 attempts, so another speed here lengthens the whole search.
constexpr std::uint64_t kSpeeds[] = {115200, 57600, 9600};
// A probe frame is a few bytes; a port that takes none of them within this is stuck.
constexpr auto kSerialWriteLimit = 2s;

// Stands for an answer that arrived but cannot be decoded or belongs to another command. Failures
// to open, write or read carry their own errors instead.
const Error ErrNotAFiscalDevice("raspunsul primit nu identifica un echipament fiscal");

// The families a detection tries, in this order.
const device::Family *const kFamilies[] = {&device::DatecsFamily(), &device::DaisyFamily()};

device::DeviceCommand identificationCommand() {
    return device::commandInfo(device::CommandId::Identity).number;
}

std::vector<std::string> familyNames() {
    std::vector<std::string> names;
    for (const device::Family *family : kFamilies)
        names.emplace_back(family->name());
    return names;
}

std::string millis(Duration d) {
    return durationText(std::chrono::round<std::chrono::milliseconds>(d));
}

Status writeSerialFrame(device::Stream &port, std::string_view bytes) {
    TRY(port.writeAll(bytes, kSerialWriteLimit));
    return port.drain();
}

// The stream of a TCP check: it ends with the check's context. The context's end closes the
// connection, which wakes a read waiting for a device that accepted and never answers, and every
// call after it fails with the context's error, which the exchange does not retry.
class ContextBoundStream : public device::Stream {
public:
    ContextBoundStream(Context ctx, std::shared_ptr<device::Stream> inner)
        : ctx_(std::move(ctx)), inner_(std::move(inner)) {
        // The callback holds its own reference to the inner stream and not to this object, so the
        // stream it closes stays alive for as long as the callback does.
        onDone_ = ctx_.onDone([inner = inner_] {
            Discard(inner->close(), "the check has ended; the close only wakes its read");
        });
    }
    // Unregisters the callback, so that a context which outlives the check does not go on holding
    // it.
    ~ContextBoundStream() override { ctx_.removeOnDone(onDone_); }

    Result<size_t> readSome(char *buf, size_t n, device::Duration maxWait) override {
        if (auto ended = ctx_.err())
            return *ended;
        auto got = inner_->readSome(buf, n, maxWait);
        // The context is asked again because its end may have closed the stream during the read,
        // which would otherwise look like an ordinary connection failure. Bytes that did arrive
        // are still handed over, even if the context has ended meanwhile.
        if (auto ended = ctx_.err(); ended && !got.ok())
            return *ended;
        return got;
    }
    Status writeAll(std::string_view bytes, device::Duration maxWait) override {
        if (auto ended = ctx_.err())
            return *ended;
        auto put = inner_->writeAll(bytes, maxWait);
        // Same rule as for reading: the context's error replaces a failed write, not a completed
        // one.
        if (auto ended = ctx_.err(); ended && !put.ok())
            return *ended;
        return put;
    }
    Status close() override { return inner_->close(); }
    std::string localAddr() const override { return inner_->localAddr(); }
    std::string remoteAddr() const override { return inner_->remoteAddr(); }

private:
    Context ctx_;
    std::shared_ptr<device::Stream> inner_;
    uint64_t onDone_ = 0;
};

// Dials within what is left of the context, and binds the connection to it.
device::TcpDialer contextBoundDialer(const Context &ctx) {
    // The context passed by the caller of the dialer is ignored; the captured one governs both the
    // dialing and the connection.
    return [ctx](const std::string &address, device::Duration timeout, device::Duration keepAlive,
                 const Context *) -> Result<std::shared_ptr<device::Stream>> {
        if (auto ended = ctx.err())
            return *ended;
        // The dial gets the shorter of its own time-out and the time left: with 5 s asked and 3 s
        // left it gets 3 s. The floor of 1 ms covers a deadline that passes just after the check
        // above, which would otherwise give a zero or negative time-out.
        if (auto deadline = ctx.deadline())
            timeout = std::min(timeout, std::max<device::Duration>(
                                            *deadline - std::chrono::steady_clock::now(), 1ms));
        auto conn = TRY(device::DialTcp(address, timeout, keepAlive));
        return std::shared_ptr<device::Stream>(std::make_shared<ContextBoundStream>(ctx, conn));
    };
}

Result<DetectedDevice> verifyTcpDevice(const Context &ctx, const std::string &port,
                                       std::uint64_t speed) {
    TRY(ValidateAndReturnTCPAddress(port));
    const device::Family &datecs = device::DatecsFamily();
    device::DeviceSettings settings{port, speed, kDetectionLimit, true, datecs.id()};
    // The check is nobody's device link: it raises no events and shares no state with one.
    device::PaperEventState paper;
    device::CommandTraceState trace;
    device::LinkSharedState shared;
    device::LinkEnvironment env;
    env.emit = [](std::string_view, std::string_view, const device::EventFields &) {};
    env.tcpDial = contextBoundDialer(ctx);
    env.paperEvents = &paper;
    env.trace = &trace;
    env.shared = &shared;
    auto link =
        TRY(device::ReadWriteCloserConn::NewClient(device::FixedSettings(settings), Logger(), env));
    auto answer = device::sendCommand(*link, datecs.identity());
    Discard(link->Close(), "the answer is all the check needs");
    // The context comes before the answer: once it has ended, its error is returned even if an
    // answer was received, and a link error caused by the closed connection does not hide the real
    // reason.
    if (auto ended = ctx.err())
        return *ended;
    if (!answer.ok())
        return answer.error();
    return detectedDeviceFromResponse(*answer, port, datecs.name(), speed);
}

} // namespace

Json ToJson(const DetectedDevice &d) {
    return Json::object({{"port", d.Port},
                         {"equipment_type", d.EquipmentType},
                         {"baud_rate", d.BaudRate},
                         {"model", d.Model},
                         {"serial_number", d.SerialNumber}});
}

// Builds the request with the chosen family's own encoding and identity data. A frame that cannot
// be encoded comes back as an empty string, not as an error.
std::string identificationFrame(std::string_view deviceType) {
    const device::Family &family = familyOfType(deviceType);
    device::Command cmd{1, identificationCommand(), family.identity().data, true};
    auto frame = family.encode(cmd);
    return frame.ok() ? *frame : std::string();
}

// Follows the chain of causes to its end, so the log shows what went wrong at the bottom, such as
// a failed read, and not the general sentence wrapped around it. The result is a copy, independent
// of `err`.
Error rootDeviceDetectionError(const Error &err) {
    const Error *e = &err;
    while (e->cause() != nullptr)
        e = e->cause();
    return *e;
}

Result<DetectedDevice> detectedDeviceFromResponse(const std::optional<device::Response> &answer,
                                                  const std::string &port,
                                                  std::string_view deviceType,
                                                  std::uint64_t speed) {
    // Also covers a missing answer. The serial probe has tested the command number before calling,
    // but the TCP check relies on this test.
    if (!answer || answer->GetCmdNumber() != identificationCommand())
        return ErrNotAFiscalDevice;
    const device::Family &family = familyOfType(deviceType);
    auto fields = answer->GetContent();
    auto layout = family.identityLayout();
    // The count must match the family's layout exactly, and this has to be settled before the
    // model and serial positions are used as indexes below.
    if (fields.size() != layout.fields)
        return Error(fmt::format("raspunsul {} de identificare este incomplet", family.title()));
    return DetectedDevice{port, toLowerAscii(deviceType), speed,
                          trimSpaceCopy(fields[layout.model]),
                          trimSpaceCopy(fields[layout.serial])};
}

Result<DetectedDevice> probeFiscalDevice(const std::string &port, const std::string &deviceType,
                                         std::uint64_t speed,
                                         const DeviceDetectionOptions &options) {
    auto serial =
        TRY(device::OpenSerialPort(device::SerialOptions{port, speed, options.SerialProbeLimit}));
    // Closes the port on every way out, including the early returns inside the TRY macros. The
    // search needs this, as its next attempt usually opens the same port at another speed.
    struct CloseOnExit {
        device::Stream &port;
        ~CloseOnExit() { Discard(port.close(), "the probe's outcome is decided"); }
    } closeOnExit{*serial};
    // Bytes left from an earlier attempt, perhaps at another speed, could otherwise be taken for
    // the start of this answer. It has to happen before the request is sent, or it might throw
    // away the answer itself.
    TRY_WRAP(serial->discardInput(), "golirea bufferului serial de intrare a esuat");

    const std::string request = identificationFrame(deviceType);
    logTo(options.DebugLog, fmt::format("TX port={}, tip={}, baud={}, bytes={}", quote(port),
                                        deviceType, speed, formatSerialFrame(request)));
    TRY_WRAP(writeSerialFrame(*serial, request), "scrierea comenzii seriale a esuat");

    detail::StreamProbeReader reader(serial);
    auto frame = readSerialProbeFrame(reader, deviceType, options.SerialProbeLimit);
    // Logged before the status is looked at, so the bytes of a broken or partial answer show up in
    // the debug log too.
    logTo(options.DebugLog, fmt::format("RX port={}, tip={}, baud={}, bytes={}", quote(port),
                                        deviceType, speed, formatSerialFrame(frame.bytes)));
    if (!frame.status.ok())
        return Error::wrap(frame.status.error(), "citirea raspunsului serial a esuat");

    auto answer = familyOfType(deviceType).decode(frame.bytes);
    // A frame that decodes well but answers another command is not accepted as an identification.
    if (!answer.ok() || answer->GetCmdNumber() != identificationCommand())
        return ErrNotAFiscalDevice;
    return detectedDeviceFromResponse(*answer, port, deviceType, speed);
}

Result<DetectedDevice> DetectFiscalDevice(const Context &ctx,
                                          const DeviceDetectionOptions &options) {
    const std::string preferred = trimSpaceCopy(options.PreferredPort);
    logTo(options.DebugLog,
          fmt::format("Configuratie primita: port preferat={}, tip echipament={}, baud={}, "
                      "timeout total={}",
                      quote(preferred), quote(trimSpaceCopy(options.EquipmentType)),
                      options.BaudRate, durationText(kDetectionLimit)));
    // A failed listing and an empty list are separate outcomes: the first is returned with its
    // cause, the second as a plain message that no port is available.
    auto listed = ListSerialPorts();
    if (!listed.ok()) {
        logTo(options.InfoLog, "Enumerarea porturilor seriale a esuat: " + listed.error().text());
        return Error::wrap(listed.error(), "porturile seriale nu au putut fi enumerate");
    }
    logTo(options.InfoLog,
          fmt::format("Porturi seriale disponibile ({}): {}", listed->size(), quotedList(*listed)));
    if (listed->empty())
        return Error("Nu a fost gasit niciun port serial disponibil.");

    const auto ports = prioritizeString(*listed, preferred);
    // Used for the progress messages; it must match the three loops below. Three ports give 3 * 2
    // * 3 = 18 attempts.
    const size_t combinations = ports.size() * std::size(kFamilies) * std::size(kSpeeds);
    std::vector<std::string> speeds;
    for (auto speed : kSpeeds)
        speeds.push_back(std::to_string(speed));
    logTo(options.InfoLog,
          fmt::format("Ordine testare: porturi={}, tipuri={}, baud={}, combinatii={}",
                      quotedList(ports), quotedList(familyNames()), listText(speeds),
                      combinations));

    size_t attempt = 0;
    // The family is the outermost loop, so the ports are tried at every speed as Datecs before the
    // first one is tried as Daisy. With two ports, attempts 1 to 6 are Datecs and 7 to 12 are
    // Daisy.
    for (const device::Family *family : kFamilies) {
        const std::string type(family->name());
        for (const auto &port : ports) {
            for (auto speed : kSpeeds) {
                ++attempt;
                // The context is looked at between attempts. probeFiscalDevice does not receive
                // it, so a probe already running finishes under its own limits and the search can
                // end that much later than the deadline.
                if (auto ended = ctx.err()) {
                    logTo(options.InfoLog,
                          fmt::format("Detectarea s-a oprit inainte de incercarea {}/{}: {}",
                                      attempt, combinations, ended->text()));
                    return Error("Detectarea a depasit timpul maxim. Selectati portul manual "
                                 "sau incercati din nou.");
                }
                logTo(options.InfoLog,
                      fmt::format("Incercare {}/{}: deschidere port={}, tip={}, baud={}", attempt,
                                  combinations, quote(port), type, speed));
                auto started = std::chrono::steady_clock::now();
                auto found = probeFiscalDevice(port, type, speed, options);
                auto took = millis(std::chrono::steady_clock::now() - started);
                if (found.ok()) {
                    logTo(options.InfoLog,
                          fmt::format("Incercare {}/{} reusita dupa {}: model={}, serie={}",
                                      attempt, combinations, took, quote(found->Model),
                                      quote(found->SerialNumber)));
                    return found;
                }
                // A failed attempt, even one where the port could not be opened, is logged and the
                // search goes on with the next combination.
                logTo(options.InfoLog,
                      fmt::format("Incercare {}/{} esuata dupa {}: {}", attempt, combinations, took,
                                  rootDeviceDetectionError(found.error()).text()));
            }
        }
    }
    logTo(options.InfoLog,
          fmt::format("Toate cele {} combinatii au fost testate fara raspuns valid", combinations));
    return Error("Nu a fost identificat niciun echipament Datecs sau Daisy pe porturile "
                 "disponibile.");
}

Result<DetectedDevice> VerifyFiscalDevice(const Context &ctx,
                                          const DeviceDetectionOptions &options) {
    const std::string port = trimSpaceCopy(options.PreferredPort);
    if (port.empty())
        return Error("Selectati portul sau introduceti adresa TCP/IP.");
    const std::string type = toLowerAscii(trimSpace(options.EquipmentType));
    // An unknown word is refused here, because familyOfType further down would treat it as Datecs.
    auto named = device::familyNamed(type);
    if (!named)
        return Error("Tipul echipamentului trebuie sa fie Datecs sau Daisy.");
    // Required for a TCP address as well, since the speed goes into the link's settings and into
    // the reported device.
    if (options.BaudRate == 0)
        return Error("Selectati viteza de comunicare.");
    if (auto ended = ctx.err())
        return *ended;
    // The scheme is recognised in any letter case, while the port text is passed on as typed. A
    // serial check is not interrupted by the context after the test above.
    if (!startsWith(toLowerAscii(port), "tcp://"))
        return probeFiscalDevice(port, type, options.BaudRate, options);
    if (!device::familyOf(*named).reachableOverTcp())
        return Error("Conexiunea TCP/IP este disponibila numai pentru echipamente Datecs.");
    return verifyTcpDevice(ctx, port, options.BaudRate);
}

} // namespace morvane::setup

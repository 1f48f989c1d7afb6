// POST "/receipts": one JSON sale receipt, from its body to the reply and the response file.
// The request is copied, as it came, to the executed folder before it is checked; the reply of
// every outcome after the checks also goes to the response file under the same name, except
// when the client left before the receipt was closed (then nothing was printed and no reply is
// due). Only the client's leaving cancels a receipt in print: when the driver stops, a receipt
// that has the device is finished and answered, and one still waiting for it is not sent.
// A client that leaves once the close command went out still gets its receipt's outcome kept
// in the response file, so the shop can learn that it printed.
//
// The receipt keeps a record from before its first device command to its response file
// (intake/unfinished_receipts.h). A command from the open on that gets no answer leaves the
// outcome unknown: nothing is cancelled, the record stays, and the handler reads the device
// again, still holding the lock, until it tells the outcome; the client then gets that answer,
// which is in the response file too (also for a client that left meanwhile). A client still
// waiting when the driver stops, or after kOutcomeCheckLimit, gets a reply that the outcome is
// being checked, with the response file where a later settling writes it (before the next
// receipt, or at the next start). A receipt that finds an earlier one still waiting for its
// outcome is not sent.
#include <filesystem>

#include <fmt/format.h>

#include "device_frame.h"
#include "morvane/core/discard.h"
#include "morvane/core/json_reader.h"
#include "morvane/device/device_lock.h"
#include "morvane/http/device_routes.h"
#include "morvane/http/home.h"
#include "morvane/http/reply.h"
#include "morvane/intake/receipt_events.h"
#include "morvane/intake/unfinished_receipts.h"
#include "morvane/intake/waiting_receipts.h"
#include "morvane/receipt/sale_validate.h"
#include "morvane/util/files.h"
#include "morvane/util/retry.h"

namespace morvane::http {

namespace {

using namespace detail;
using receipt::ErrorMessage;
using receipt::SaleReceipt;
using receipt::WebResponse;

constexpr std::string_view kLockTimeout =
    "Timeout: Imprimanta este ocupata de prea mult timp. Reincercati.";
constexpr const char *kEarlierPending =
    "Un bon trimis anterior asteapta ca rezultatul lui sa fie verificat pe casa, iar casa nu "
    "raspunde. Bonul nu a fost trimis la casa; retrimiteti-l dupa ce casa raspunde din nou.";
constexpr const char *kOutcomePending =
    "Casa nu a raspuns la o comanda a bonului si nu se stie inca daca bonul a fost tiparit. Nu "
    "retrimiteti bonul: rezultatul lui se verifica pe casa cand aceasta raspunde din nou si se "
    "scrie in fisierul de raspuns {}.";
constexpr const char *kNoRecord =
    "Casa nu a raspuns la o comanda a bonului si rezultatul lui nu se poate stabili. Verificati "
    "pe casa daca bonul a fost tiparit inainte de a-l trimite din nou.";
constexpr const char *kNotStarted =
    "Bonul nu a fost trimis la casa: inregistrarea bonului in curs nu a putut fi scrisa (disc "
    "plin?). Retrimiteti bonul dupa ce se elibereaza spatiu.";
// How long a receipt whose outcome is unknown waits for the device, and how often it asks.
constexpr std::chrono::minutes kOutcomeCheckLimit{5};
constexpr std::chrono::seconds kOutcomeCheckPause{1};

std::string inFolder(const std::string &folder, const std::string &name) {
    std::error_code ec;
    auto dir = std::filesystem::absolute(folder, ec);
    return ((ec ? std::filesystem::path(folder) : dir) / name).string();
}

std::string receiptLog(std::string_view id, std::string_view text) {
    return fmt::format("Receipt [{}] - {}", id, text);
}

// The request as it came, in the executed folder: a copy no larger than the body.
void keepRequestCopy(const Env &env, const std::string &body, const std::string &path) {
    if (auto written = WriteContentOnFile(path, body); !written.ok())
        env.log.error().err(written.error()).msg("problema la generare fisier executat");
}

// The decoded receipt, its products left in `body`; or the reply already written.
std::optional<SaleReceipt> decodeReceipt(const Env &env, ResponseWriter &w, const Request &r,
                                         const std::shared_ptr<const std::string> &body) {
    // A body not read whole went past its limit, or past what the server could hold at once.
    if (!r.BodyComplete || body->size() > kJsonBodyLimit) {
        refuseBodyTooLarge(w);
        return std::nullopt;
    }
    bool empty = std::all_of(body->begin(), body->end(), isJsonBlank);
    auto decoded = receipt::DecodeSaleReceiptStreaming(body);
    if (empty || !decoded.ok()) {
        std::string message =
            empty ? "Body-ul de request nu contine nimic!" : "Continutul de bon nu este JSON valid";
        Error cause = empty ? Error("EOF") : decoded.error();
        env.log.error().err(cause).msg("Problema decodare json");
        env.log.error().msg("Problema decodare json -> mesaj eroare: " + message);
        PlainErrorEnvelope(w, 400, message);
        return std::nullopt;
    }
    if (!*decoded) {
        PlainErrorEnvelope(w, 400, "Continutul bonului nu este valid!");
        return std::nullopt;
    }
    return std::move(**decoded);
}

// The success envelope, kept in the response file and sent.
void answerPrinted(const Env &env, ResponseWriter &w, const receipt::InformatiiNumarBon &numbers,
                   const std::string &responseFile) {
    WebResponse printed;
    printed.StatusCode = 200;
    printed.Success = true;
    printed.Content = receipt::InformatiiNumarBonToJson(numbers);
    if (auto written = WriteContentOnFile(responseFile, printed.ToJsonByte()); !written.ok())
        env.log.error().err(written.error()).msg("problema la generare fisier raspuns");
    WriteResponseHeaderStatusAndContent(w, printed);
}

std::optional<intake::Settling> settlingOf(const Env &env) {
    if (!env.client || !env.device)
        return std::nullopt;
    return intake::Settling{.link = *env.client,
                            .info = *env.device,
                            .cfg = env.cfg,
                            .log = env.log,
                            .clock = &clockOf(env)};
}

// The reply while the outcome is not known: not a failure, so that the shop does not send the
// receipt again.
void answerPending(ResponseWriter &w, const std::string &responseFile) {
    WebResponse reply = receipt::NewWebResponseFromErrorMessages(
        202, {ErrorMessage{fmt::format(kOutcomePending, responseFile),
                           std::string(intake::kOutcomePendingCode)}});
    reply.Success = false;
    WriteResponseHeaderStatusAndContent(w, reply);
}

// The receipt's outcome left unknown: read from the device as soon as it answers, while the
// client waits (the lock is still held); the settled answer, else the pending reply.
void answerOnceSettled(const Env &env, ResponseWriter &w, const Request &r,
                       const intake::Settling &settling, const std::string &responseFile,
                       std::string_view id) {
    Clock &clock = clockOf(env);
    auto until = clock.steadyNow() + kOutcomeCheckLimit;
    // A client that left finds the answer in the response file: the settling goes on for it.
    for (;;) {
        auto settled = intake::SettleUnfinishedReceipts(settling);
        const intake::SettledReceipt *mine = intake::FindSettled(settled, responseFile);
        if (mine && mine->reply) {
            env.log.info().msg(receiptLog(id, "Rezultatul bonului a fost stabilit de pe casa."));
            return WriteResponseHeaderStatusAndContent(w, *mine->reply);
        }
        if (!mine || mine->outcome != intake::SettledOutcome::Pending)
            break;
        if (r.stop.done() || clock.steadyNow() >= until ||
            !clock.sleepFor(kOutcomeCheckPause, &r.stop))
            break;
    }
    env.log.warn().msg(receiptLog(id, "Rezultatul bonului se verifica pe casa; raspunsul se scrie "
                                      "in " +
                                          responseFile));
    answerPending(w, responseFile);
}

} // namespace

void printSaleReceiptHandler(const Env &env, ResponseWriter &w, Request &r) {
    if (!methodIs(w, r, "POST"))
        return;
    // The receipt's products are read from the body one at a time, as they are checked and as
    // their commands are built; then the body goes.
    auto body = std::make_shared<const std::string>(std::move(r.Body));
    auto decoded = decodeReceipt(env, w, r, body);
    if (!decoded)
        return;
    SaleReceipt &receipt = *decoded;

    std::string name = "bon_embedded_" + UniqueFileStamp(clockOf(env)) + ".json";
    std::string responseFile = inFolder(env.cfg->General->DirectorBonuriRaspuns, name);
    keepRequestCopy(env, *body, inFolder(env.cfg->General->DirectorBonuriExecutate, name));
    body.reset();
    auto stored = [&](const std::vector<ErrorMessage> &errors) {
        logHttpErrorMessagesAndReturn(w, errors, responseFile, env.log);
    };

    uint64_t vatsVersion = device::VatsVersion(env.device.get());
    if (auto errors = receipt::Validate(&receipt, env); !errors.empty()) {
        // The body goes before its refusal is written: a large one is not held twice.
        receipt.ProductStream.reset();
        return stored(errors);
    }
    auto wr = WebReceipt::FromEnv(env);
    auto built = wr.buildCommands(receipt);
    // The products are in the commands now.
    receipt.ProductStream.reset();
    if (!built.ok())
        return stored({receipt::MessageFromError(built.error())});
    std::string id = RandomString(9);

    LockFile handle(device::kDeviceLockFile);
    env.log.info().msg(receiptLog(id, "Trying to lock file for printing..."));
    auto wait = [&] {
        LockWaitContext waiting(r);
        return device::waitForReceiptLock(waiting.ctx, handle,
                                          std::chrono::seconds(env.cfg->GetConnectionTimeout()),
                                          clockOf(env));
    }();
    if (!wait.ok()) {
        env.log.error().err(wait.error()).msg(receiptLog(id, "Lock error"));
        return refuseLockFailure(w, wait.error());
    }
    if (*wait == device::ReceiptLockWait::TimedOut) {
        UnlockFile(handle, env.log);
        env.log.error().msg(kLockTimeout);
        return PlainErrorEnvelope(w, 400, kLockTimeout);
    }
    if (*wait == device::ReceiptLockWait::Cancelled && r.ctx.done()) {
        env.log.warn().msg(receiptLog(id, "Client cancelled request while waiting for lock."));
        return;
    }
    if (*wait == device::ReceiptLockWait::Cancelled) {
        // The driver stops before this receipt got the device: nothing was sent, the client
        // may send it again.
        env.log.warn().msg(receiptLog(id, "Driverul se opreste; bonul nu a fost trimis la casa."));
        return setHttpError(w, 400, kDeviceBusy);
    }
    env.log.info().msg(receiptLog(id, "Locked acquired."));
    struct Release {
        LockFile &handle;
        const std::string &id;
        const Logger &log;
        ~Release() { UnlockFileWithReceiptID(handle, id, log); }
    } release{handle, id, env.log};
    auto settling = settlingOf(env);
    if (settling && !intake::SettleBeforeReceipt(*settling)) {
        auto waiting = intake::PrintedReceiptsWaiting();
        std::string why =
            waiting.empty() ? kEarlierPending : intake::NotTakenWhileWaitingText(waiting);
        env.log.warn().msg(receiptLog(id, why));
        return stored({ErrorMessage{why, "DEVICE_BUSY"}});
    }
    auto start = env.device ? device::WorkStartOf(*env.device) : device::DeviceWorkStart{};
    start.fiscalReceipt = !receipt.IsNonFiscalReceipt;
    start.responseFile = responseFile;
    if (!beginDeviceWork(env, w, r, start))
        return;
    // Told before the lock goes, once the response file is written.
    DeviceWorkEnd workEnd(r.deviceWork);

    if (!receipt.IsNonFiscalReceipt && device::VatsChangedSince(env.device.get(), vatsVersion)) {
        env.log.warn().msg(receiptLog(
            id, "cotele TVA s-au modificat dupa pregatirea bonului, bonul nu se tipareste"));
        return stored({ErrorMessage{"Cotele TVA de pe casa s-au modificat in timp ce bonul era "
                                    "pregatit. Retrimite bonul.",
                                    ""}});
    }
    // Removed once the reply's response file is written: a kill before then, or a device that
    // stops answering, leaves it for a settling against the device.
    intake::UnfinishedReceiptRecord record(
        {.road = std::string(intake::kRoadJsonReceipt),
         .source = std::string(intake::kReceiptSourceHttp),
         .receipt = name,
         .receiptId = id,
         .responseFile = responseFile,
         .serialNumber = start.serialNumber,
         .normalMode = start.normalMode,
         .kind = std::string(receipt.IsNonFiscalReceipt ? intake::kKindNonFiscal
                                                        : intake::kKindFiscal)},
        env.log, clockOf(env));
    if (Status taken = record.taken(); !taken.ok()) {
        // Its outcome could not be kept past a stop or a full disk: nothing is sent.
        env.log.error().err(taken.error()).msg(receiptLog(id, kNotStarted));
        return stored({ErrorMessage{kNotStarted, ""}});
    }
    if (env.client && device::retrivePaperIsNeeded(*env.client)) {
        env.log.info().msg(receiptLog(id, "Paper is needed"));
        return stored({ErrorMessage{"Lipsa hartie! Va rugam schimbati rola!", "PAPER_OUT"}});
    }
    auto printed = wr.printSaleReceipt(receipt, built.value(), r.ctx, env.log, id, &record);
    if (!printed.numbers && env.client && env.client->ClosedForGood()) {
        // The stop cut the receipt: what the device did with it is unknown. No reply and no
        // response file now; the record stays for the next start to settle and answer.
        record.leaveForNextStart();
        env.log.warn().msg(receiptLog(id, "Driverul s-a oprit in timpul bonului: nu se stie inca "
                                          "daca a fost tiparit; raspunsul lui se scrie in " +
                                              responseFile +
                                              " la pornirea urmatoare a driverului."));
        return;
    }
    if (printed.outcomeUnknown) {
        if (!settling || !record.written())
            return stored({ErrorMessage{kNoRecord, std::string(intake::kOutcomeUnknownCode)}});
        record.keep();
        return answerOnceSettled(env, w, r, *settling, responseFile, id);
    }
    if (printed.clientGone)
        return;
    if (!printed.numbers)
        return stored(printed.errors);
    answerPrinted(env, w, *printed.numbers, responseFile);
}

} // namespace morvane::http

// POST "/receipts/bulk": a JSON list of up to 50 sale receipts. The body is read token by token
// within its size limit and its elements stay raw text; every element is checked before the
// first is printed; then each is printed through the single-receipt handler with a recording
// writer, one after another, each taking and releasing the device lock on its own, and the
// first that fails stops the rest. The reply lists the numbers of what was printed.
#include <variant>

#include <fmt/format.h>

#include "device_frame.h"
#include "morvane/core/discard.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/text.h"
#include "morvane/http/device_routes.h"
#include "morvane/http/reply.h"
#include "morvane/intake/unfinished_receipts.h"
#include "morvane/receipt/sale_validate.h"

namespace morvane::http {

namespace {

using namespace detail;
using receipt::ErrorMessage;
using receipt::InformatiiNumarBon;
using receipt::NewWebResponseFromErrorMessages;
using receipt::WebResponse;

constexpr size_t kMaxBulkReceipts = 50;
// Bounds when a receipt may start, not how long it runs: one started at 299 seconds is still
// carried to its end.
constexpr std::chrono::seconds kBulkBudget{300};
// Added to the connection time-out for the write deadline, which is set anew before each receipt:
// with a time-out of 30 seconds, the reply has 630 seconds from that moment.
constexpr std::chrono::seconds kBulkWriteTimeoutExtra{600};
constexpr std::string_view kNotAList = "Continutul trebuie sa fie o lista JSON de bonuri";

// A failure to read the body: past its size limit, or not JSON.
struct ReadFault {
    bool tooLarge = false;
    Error cause;
};

// The client gets one of two fixed texts; the fault's own cause travels along only for the log
// record of the handler.
bulkDecodeError bulkListError(const ReadFault &fault) {
    if (fault.tooLarge)
        return {413, "Cererea depaseste 12 MB. Trimiteti mai putine bonuri intr-o cerere.",
                fault.cause};
    return {400, std::string(kNotAList), fault.cause};
}

// The syntax of one element, read through without keeping anything of it.
Status checkSyntax(std::string_view raw) {
    // A sink that drops every event, so checking a large element builds no tree of it.
    struct Nothing : JsonEvents {
        Status scalar(JsonNode) override { return okStatus(); }
        Status startObject() override { return okStatus(); }
        Status key(std::string) override { return okStatus(); }
        Status endObject() override { return okStatus(); }
        Status startArray() override { return okStatus(); }
        Status endArray() override { return okStatus(); }
    } nothing;
    return StreamFirstJson(raw, nothing, InvalidUtf8::Replace);
}

// Reads the body a token at a time. The bytes past the limit are not part of it: reaching
// them is the too-large fault.
class BulkReader {
public:
    // The reader keeps a view, not a copy: the body must stay in place and unchanged while it
    // reads.
    BulkReader(std::string_view data, bool complete) : data_(data), complete_(complete) {}

    // The next character that is not white space, without taking it; none at the end.
    std::optional<char> peek() {
        // Blanks are skipped for good, but the character found is not taken, so calling this again
        // gives the same one.
        while (pos_ < data_.size() && isJsonBlank(data_[pos_]))
            ++pos_;
        if (pos_ == data_.size())
            return std::nullopt;
        return data_[pos_];
    }
    // Call only after peek gave a character. At the end it would move the position past the data,
    // where the end tests, which compare for equality, no longer match.
    void take() { ++pos_; }
    // The fault of reading on at the end of what was read.
    ReadFault atEnd() const {
        // The same end means two things: a body that was cut is too large, while a whole one
        // stopped in the middle of its JSON.
        if (!complete_)
            return {true, Error("http: request body too large")};
        return {false, Error("unexpected EOF")};
    }
    bool endedWithinLimit() const { return complete_; }

    // One JSON value as its raw text; its syntax is checked whole.
    std::variant<std::string, ReadFault> value() {
        // peek also moves the position to the first character of the value, so the raw text starts
        // without blanks.
        if (!peek())
            return atEnd();
        size_t start = pos_;
        // Counts open brackets and braces together without matching their kinds. Text such as [1}
        // is cut out as one element here, and its syntax is left to checkSyntax.
        size_t depth = 0;
        bool inString = false;
        while (true) {
            if (pos_ == data_.size()) {
                // A number or word at the very end of a complete body is whole.
                if (complete_ && depth == 0 && !inString && pos_ > start)
                    break;
                // In a cut body even a number at depth 0 ends here, since its next digits may lie
                // past the limit. So does an unclosed text or container in a whole body.
                return atEnd();
            }
            // For 1"a" the element is 1; the list loop then finds a quote where it needs a comma
            // and refuses the list.
            char c = data_[pos_];
            // A number or word ends where a text or a container would begin.
            if (!inString && depth == 0 && pos_ > start && (c == '"' || c == '[' || c == '{'))
                break;
            if (inString) {
                ++pos_;
                // The character after a backslash is skipped with it, so the inner quote of "a\"b"
                // does not close the text. A backslash as the last byte moves one step only, which
                // keeps the position within the data.
                if (c == '\\' && pos_ < data_.size())
                    ++pos_;
                else if (c == '"')
                    inString = false;
                // A text that is itself the element ends at its closing quote; one inside a
                // container goes on with the container.
                if (!inString && depth == 0)
                    break;
                continue;
            }
            if (c == '"') {
                inString = true;
                ++pos_;
                continue;
            }
            if (c == '[' || c == '{') {
                ++depth;
                ++pos_;
                continue;
            }
            if (c == ']' || c == '}') {
                // A closer at depth 0 belongs to the list around the element, so it is left in
                // place: 5] gives 5 and the list loop sees the bracket.
                if (depth == 0)
                    break;
                ++pos_;
                // The closer is taken first, so that it is part of the raw text. For {"a":[1]} the
                // depth goes 1, 2, 1, 0 and the value ends at the last brace.
                if (--depth == 0)
                    break;
                continue;
            }
            // Separators end only a bare number or word; inside a container they are ordinary
            // content.
            if (depth == 0 && (c == ',' || c == ':' || isJsonBlank(c)))
                break;
            ++pos_;
        }
        // Copied out of the body, since the handler empties the body before the elements are used.
        std::string raw(data_.substr(start, pos_ - start));
        if (auto checked = checkSyntax(raw); !checked.ok())
            return ReadFault{false, checked.error()};
        return raw;
    }

private:
    std::string_view data_;
    bool complete_;
    size_t pos_ = 0;
};

ReadFault syntax(std::string text) { return {false, Error(std::move(text))}; }

// The leading space is part of the label, so that a receipt without a uuid leaves no gap in the
// message.
std::string uuidLabel(const std::string &uuid) {
    return uuid.empty() ? std::string() : " (uuid " + uuid + ")";
}

// With nothing printed this gives an empty list, so the failure reply has a list in its content
// either way.
Json printedJson(const std::vector<InformatiiNumarBon> &printed) {
    Json list = Json::array();
    for (const auto &n : printed)
        list.push(receipt::InformatiiNumarBonToJson(n));
    return list;
}

// Reports a list that stopped part way: the errors say why, and the content holds the receipts
// already printed, which the client must not send again. Success is set to false whatever the
// status, so a 202 does not read as done.
void writeBulkFailure(ResponseWriter &w, const std::vector<InformatiiNumarBon> &printed,
                      const std::vector<ErrorMessage> &errors, int status = 400) {
    WebResponse failed = NewWebResponseFromErrorMessages(status, errors);
    failed.Success = false;
    failed.Content = printedJson(printed);
    WriteResponseHeaderStatusAndContent(w, failed);
}

// What an element's recorded reply says: "success", "errorMessages" and "content".
struct ItemReply {
    // Stays false when the reply does not mention it, so a reply without "success" counts as a
    // failure.
    bool success = false;
    std::vector<ErrorMessage> errors;
    std::optional<InformatiiNumarBon> content;
};

// A missing or null field gives an empty text; a failed conversion of any other value makes the
// whole reply undecodable.
Result<std::string> optionalText(const JsonNode &object, std::string_view key) {
    const JsonNode *node = object.member(key);
    if (!node || node->isNull())
        return std::string();
    return JsonToString(*node);
}

Result<ItemReply> decodeItemReply(std::string_view body) {
    auto parsed = TRY(ParseFirstJson(body));
    const JsonNode &root = parsed.value;
    if (root.kind != JsonKind::Object)
        return Error("json: the reply is not an object");
    ItemReply reply;
    if (const JsonNode *s = root.member("success"); s && !s->isNull())
        reply.success = TRY(JsonToBool(*s));
    if (const JsonNode *list = root.member("errorMessages"); list && !list->isNull()) {
        if (list->kind != JsonKind::Array)
            return Error("json: errorMessages is not a list");
        for (const auto &item : list->items) {
            if (item.isNull()) {
                // A null entry becomes an empty message instead of being dropped, so the list of
                // errors is still not empty.
                reply.errors.push_back({});
                continue;
            }
            if (item.kind != JsonKind::Object)
                return Error("json: an error is not an object");
            reply.errors.push_back(ErrorMessage{TRY(optionalText(item, "message")),
                                                TRY(optionalText(item, "errorCode"))});
        }
    }
    // Without an object here the content stays unset, and the caller then does not count the
    // receipt as printed, even with success true.
    if (const JsonNode *c = root.member("content"); c && !c->isNull()) {
        if (c->kind != JsonKind::Object)
            return Error("json: content is not an object");
        InformatiiNumarBon n;
        n.Uuid = TRY(optionalText(*c, "uuid"));
        n.NumarBonCurent = TRY(optionalText(*c, "numarBonCurent"));
        n.NumarRaportZ = TRY(optionalText(*c, "numarRaportZ"));
        n.NumarTotaleBonuriZ = TRY(optionalText(*c, "numarTotalBonuriZ"));
        reply.content = std::move(n);
    }
    return reply;
}

// The all-first check of one element: none when it may be printed, else the reply sent.
bool elementRefused(const Env &env, ResponseWriter &w, size_t i, const std::string &raw,
                    std::string &uuid) {
    // Its products stay in its text: only one is read at a time.
    auto decoded = receipt::DecodeSaleReceiptStreaming(std::make_shared<const std::string>(raw));
    // Decoding can also succeed and give no receipt; both cases are refused, and only the first
    // has an error to log.
    if (!decoded.ok() || !*decoded) {
        auto record = env.log.error();
        if (!decoded.ok())
            record.err(decoded.error());
        record.msg(fmt::format("Bonuri bulk: bonul {} nu este JSON valid", i));
        WriteResponseHeaderStatusAndContent(
            w, NewWebResponseFromErrorMessages(
                   400, {ErrorMessage{fmt::format("Bonul {} din lista nu este JSON valid. Niciun "
                                                  "bon nu a fost tiparit.",
                                                  i),
                                      ""}}));
        return true;
    }
    receipt::SaleReceipt &receipt = **decoded;
    // Taken before Validate, which gets a pointer to the receipt it could change. The caller uses
    // it for labels and for the numbers in the reply.
    uuid = receipt.Uuid;
    auto errors = receipt::Validate(&receipt, env);
    // The commands are built only for a receipt that passed validation; a failure to build becomes
    // the single error.
    if (errors.empty()) {
        // Built only to be checked: no sequence numbers are taken.
        auto built = WebReceipt::FromEnv(env, true).buildCommands(receipt);
        if (!built.ok())
            errors = {receipt::MessageFromError(built.error())};
    }
    if (errors.empty())
        return false;
    // The position in the list goes first and the reasons follow it, since the reasons alone do
    // not say which of up to 50 receipts is meant.
    errors.insert(errors.begin(),
                  ErrorMessage{fmt::format("Bonul {} din lista{} nu este valid. Niciun bon nu a "
                                           "fost tiparit.",
                                           i, uuidLabel(uuid)),
                               ""});
    WriteResponseHeaderStatusAndContent(w, NewWebResponseFromErrorMessages(400, errors));
    return true;
}

} // namespace

// Splits the body into the raw text of its elements, or gives the status and message of the
// refusal. An empty list is not a refusal here: the handler answers it.
std::variant<std::vector<std::string>, bulkDecodeError> decodeBulkReceipts(const Request &r) {
    std::string_view body(r.Body);
    // A body not read whole went past its limit, or past what the server could hold.
    bool complete = r.BodyComplete && body.size() <= kJsonBodyLimit;
    // Cut at the limit so that nothing past it is parsed; `complete` remembers that more was
    // there. A body of exactly the limit is still complete.
    if (!complete)
        body = body.substr(0, kJsonBodyLimit);
    BulkReader in(body, complete);

    auto first = in.peek();
    if (!first) {
        // A whole body of nothing but blanks is called empty; a cut one that is blank up to the
        // limit is too large.
        if (in.endedWithinLimit())
            return bulkDecodeError{400, "Body-ul de request nu contine nimic!", {}};
        return bulkListError(in.atEnd());
    }
    if (*first != '[')
        return bulkDecodeError{400, std::string(kNotAList), {}};
    in.take();

    std::vector<std::string> elements;
    for (;;) {
        auto next = in.peek();
        // A brace or the end of the data leaves the loop too; the checks after it tell these apart
        // from the proper closing bracket.
        if (!next || *next == ']' || *next == '}')
            break;
        // Checked before the comma and the element are read: after 50 elements, anything but a
        // closer ends the reading, so element 51 is neither parsed nor stored.
        if (elements.size() == kMaxBulkReceipts)
            return bulkDecodeError{400,
                                   fmt::format("Se pot trimite cel mult {} bonuri intr-o cerere. "
                                               "Lista primita are mai multe bonuri.",
                                               kMaxBulkReceipts),
                                   {}};
        // The comma is required before every element but the first. In [1,] it is taken, and
        // value() then meets the bracket at once and hands an empty text to checkSyntax.
        if (!elements.empty()) {
            if (*next != ',')
                return bulkListError(syntax("expected comma after array element"));
            in.take();
        }
        auto element = in.value();
        if (auto *fault = std::get_if<ReadFault>(&element))
            return bulkListError(*fault);
        elements.push_back(std::move(std::get<std::string>(element)));
    }
    auto close = in.peek();
    if (!close)
        return bulkListError(in.atEnd());
    if (*close != ']')
        return bulkListError(syntax("invalid character in the list"));
    in.take();
    // Blanks after the list are accepted, anything else is refused.
    if (in.peek())
        return bulkDecodeError{
            400,
            "Continutul trebuie sa fie o singura lista JSON de bonuri, fara alt text dupa ea",
            {}};
    // Reached when the list closed and only blanks followed up to the cut. What lies past the
    // limit was not seen, so the body is still refused as too large.
    if (!in.endedWithinLimit())
        return bulkListError(in.atEnd());
    return elements;
}

bulkSchedule::bulkSchedule(Clock &clock, std::chrono::seconds connTimeout)
    : clock_(clock), start_(clock.steadyNow()),
      writeTimeout_(connTimeout + kBulkWriteTimeoutExtra) {}

// Measured on the steady clock, so a change of the computer's time neither uses up nor extends the
// budget.
Clock::Duration bulkSchedule::elapsed() const { return clock_.steadyNow() - start_; }

// Counts from now, not from the start of the request, so every call gives the full time again.
// False means the deadline could not be set.
bool bulkSchedule::extendWriteDeadline(ResponseWriter &w) const {
    return SetWriteDeadline(w, clock_.steadyNow() + writeTimeout_).ok();
}

// An empty text means the next receipt may start, otherwise it is the reason for the messages. The
// comparison is strict: at exactly 300 seconds a receipt still starts.
std::string bulkSchedule::canStartReceipt() const {
    if (elapsed() > kBulkBudget)
        return "cererea a depasit " + durationText(kBulkBudget);
    return {};
}

// Prints the checked receipts in order. Each pass ends in one of three ways: the receipt is
// recorded and the loop goes on, a failure reply with the numbers so far is written, or the
// function returns with no reply at all.
void printBulkReceipts(const Env &env, ResponseWriter &w, Request &r,
                       const std::vector<bulkReceipt> &receipts, const SingleReceiptHandler &single,
                       const bulkSchedule &schedule) {
    std::vector<InformatiiNumarBon> printed;
    size_t n = receipts.size();
    for (size_t i = 1; i <= n; ++i) {
        const bulkReceipt &item = receipts[i - 1];
        std::string label = fmt::format("Bonul {} din {}{}", i, n, uuidLabel(item.uuid));
        // Nobody is left to read a reply, so none is written; receipts already printed stay
        // printed.
        if (r.ctx.done()) {
            env.log.warn().msg(fmt::format("Bonuri bulk: clientul a inchis conexiunea inainte de "
                                           "bonul {} din {}; bonurile ramase nu se tiparesc",
                                           i, n));
            return;
        }
        // Renewed for each receipt, otherwise the minutes spent on earlier ones would use up the
        // time left for the reply.
        Discard(schedule.extendWriteDeadline(w),
                "a reply that cannot wait longer fails at its write");
        std::string reason = schedule.canStartReceipt();
        // The driver stops: the receipts printed so far stand, the rest wait for its next run.
        if (reason.empty() && r.stop.done())
            reason = "driverul se opreste";
        if (!reason.empty()) {
            auto took = std::chrono::round<std::chrono::seconds>(schedule.elapsed());
            env.log.warn().msg(fmt::format("Bonuri bulk: {} nu a mai fost trimis, cererea dureaza "
                                           "de {}: {}",
                                           label, durationText(took), reason));
            // Stopping before receipt 4 of 10 puts the numbers of the first three in the content,
            // and the message names the fourth as the first one not sent.
            return writeBulkFailure(
                w, printed,
                {ErrorMessage{fmt::format("{} si urmatoarele nu au fost trimise la casa: {}. "
                                          "Bonurile tiparite sunt in content. Retrimiteti doar "
                                          "bonurile netiparite.",
                                          label, reason),
                              ""}});
        }

        // The copy keeps the context and stop signal of the real request, so the single handler
        // notices a client that leaves. Body, completeness and length are replaced together,
        // because they must describe this element and not the list.
        Request one = r;
        one.Body = item.raw;
        one.BodyComplete = true;
        one.ContentLength = item.raw.size();
        RecordingWriter recorder;
        single(recorder, one);
        // The single handler wrote nothing at all, so there is no result to report for this
        // receipt and the bulk request ends without a reply too. ClosedForGood only chooses the
        // log text.
        if (recorder.status == 0 && recorder.body.empty()) {
            if (env.client && env.client->ClosedForGood())
                env.log.warn().msg(fmt::format(
                    "Bonuri bulk: {} a fost intrerupt de oprirea driverului; rezultatul lui se "
                    "stabileste la pornirea urmatoare, bonurile ramase nu se tiparesc",
                    label));
            else
                env.log.warn().msg(fmt::format("Bonuri bulk: {} s-a oprit fara raspuns (client "
                                               "deconectat); bonurile ramase nu se tiparesc",
                                               label));
            return;
        }
        auto reply = decodeItemReply(recorder.body);
        // All four must hold. A 200 whose body cannot be decoded, or has no content, is handled as
        // a failure, because there are no numbers to list for it.
        if (recorder.status == 200 && reply.ok() && reply->success && reply->content) {
            InformatiiNumarBon numbers = *reply->content;
            // The uuid comes from the checked element, whatever the reply carries, so the client
            // can match the numbers to what it sent.
            numbers.Uuid = item.uuid;
            printed.push_back(std::move(numbers));
            env.log.info().msg(fmt::format("Bonuri bulk: {} tiparit", label));
            continue;
        }
        std::vector<ErrorMessage> errors;
        // A reply that is not the envelope, or that lists no errors, is passed on as its raw text
        // so that the reason is not lost.
        if (reply.ok() && !reply->errors.empty())
            errors = reply->errors;
        else
            errors.push_back(ErrorMessage{trimSpaceCopy(recorder.body), ""});
        // Its outcome is not known (being checked on the device, or past what the device can
        // tell): not a receipt that failed.
        bool pending = false, unknown = false;
        // One message with such a code is enough, wherever it stands in the list.
        for (const auto &e : errors) {
            pending |= e.ErrorCode == intake::kOutcomePendingCode;
            unknown |= e.ErrorCode == intake::kOutcomeUnknownCode;
        }
        bool known = !pending && !unknown;
        std::string what = known ? fmt::format("{} nu a fost tiparit", label)
                                 : fmt::format("Nu se stie inca daca {} a fost tiparit", label);
        env.log.error().msg(fmt::format("Bonuri bulk: {} (HTTP {}); bonurile urmatoare nu se "
                                        "trimit",
                                        known ? label + " nu a fost tiparit"
                                              : "rezultatul bonului " + label + " nu se cunoaste",
                                        recorder.status));
        errors.insert(errors.begin(),
                      ErrorMessage{what + ". Bonurile tiparite inainte sunt in content, iar "
                                          "bonurile urmatoare nu au fost trimise la casa.",
                                   ""});
        // 202 only while the outcome is still pending. One that is unknown for good gets 400, with
        // the wording that does not claim the receipt failed.
        return writeBulkFailure(w, printed, errors, pending ? 202 : 400);
    }
    // Reached only when every receipt was printed, since each other way out of the loop returns.
    answerSuccess(w, printedJson(printed));
}

void printSaleReceiptsBulkHandler(const Env &env, ResponseWriter &w, Request &r) {
    // Created before the body is decoded, so decoding and checking the list count against the 300
    // seconds too.
    bulkSchedule schedule(clockOf(env), std::chrono::seconds(env.cfg->GetConnectionTimeout()));
    if (!methodIs(w, r, "POST"))
        return;
    auto decoded = decodeBulkReceipts(r);
    if (auto *refused = std::get_if<bulkDecodeError>(&decoded)) {
        auto record = env.log.error();
        if (refused->cause)
            record.err(*refused->cause);
        record.msg("Bonuri bulk: " + refused->message);
        return PlainErrorEnvelope(w, refused->status, refused->message);
    }
    auto &elements = std::get<std::vector<std::string>>(decoded);
    // Each element keeps its own text; the body is not needed again.
    std::string().swap(r.Body);
    if (elements.empty())
        return PlainErrorEnvelope(w, 400, "Nu exista niciun bon primit!");
    env.log.info().msg(fmt::format("Bonuri bulk: {} bonuri primite", elements.size()));

    std::vector<bulkReceipt> accepted;
    // A full pass over the list before any printing: a bad receipt 7 stops the request while
    // nothing is on paper. elementRefused has already written the reply, so the return adds
    // nothing.
    for (size_t i = 1; i <= elements.size(); ++i) {
        std::string uuid;
        if (elementRefused(env, w, i, elements[i - 1], uuid))
            return;
        // The text can be moved out now, since the check decoded a copy of its own.
        accepted.push_back(bulkReceipt{std::move(elements[i - 1]), std::move(uuid)});
    }
    // The lambda refers to `env` without copying it, which holds because the printing ends before
    // this handler returns.
    printBulkReceipts(
        env, w, r, accepted,
        [&env](ResponseWriter &one, Request &request) {
            printSaleReceiptHandler(env, one, request);
        },
        schedule);
}

} // namespace morvane::http

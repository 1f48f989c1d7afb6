// The device state as JSON: money and VAT values are texts with two decimals, quantities with
// three, byte texts are Latin-1 (one code point per byte).
#include <set>

#include <nlohmann/json.hpp>

#include "devsim/money.h"
#include "devsim/state.h"
#include "devsim/store/encoding.h"
#include "morvane/core/json_reader.h"

namespace devsim {

using json = nlohmann::json;

// The text has to pass two parsers. The first only checks it, and its error is returned through
// TRY; the second builds the value. nlohmann throws on bad input, which is turned into an Error
// here so that callers handle just a Result.
morvane::Result<json> parseJsonText(std::string_view text) {
    TRY(morvane::ParseJson(text));
    try {
        return json::parse(text);
    } catch (const json::exception &e) {
        return morvane::Error(e.what());
    }
}

std::string bytesToJsonText(std::string_view bytes) { return store::latin1ToUtf8(bytes); }

// Reverses bytesToJsonText. U+0080 to U+00FF take two UTF-8 bytes led by 0xC2 or 0xC3, and each
// such pair becomes one byte again: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
std::string jsonTextToBytes(std::string_view utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        auto b = static_cast<unsigned char>(utf8[i]);
        // The length check keeps a lead byte at the very end from reading past the text; it is
        // then copied as it is.
        if ((b == 0xC2 || b == 0xC3) && i + 1 < utf8.size()) {
            out += static_cast<char>(((b & 0x03) << 6) |
                                     (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
            // The second byte of the pair is already used, so the loop must not see it again.
            ++i;
        } else {
            out += static_cast<char>(b); // code points above U+00FF keep their UTF-8 bytes
        }
    }
    return out;
}

namespace {

json jsonText(const std::string &bytes) { return bytesToJsonText(bytes); }

// The result holds device bytes, not UTF-8. Numbers, null and other kinds are refused rather than
// converted.
Result<std::string> readText(const json &v) {
    if (!v.is_string())
        return Error("expected a text");
    return jsonTextToBytes(v.get<std::string>());
}

// Reads a decimal value into an integer scaled by 10^decimals. With two decimals both the number
// 12.5 and the text "12.50" give 1250. A text that parseFixed refuses falls through to the error
// at the end.
Result<int64_t> readFixed(const json &v, int decimals) {
    if (v.is_number()) {
        double scaled = v.get<double>();
        for (int i = 0; i < decimals; ++i)
            scaled *= 10;
        // The cast cuts towards zero, so half a unit is added first, with the sign of the value. A
        // product that lands on 28.9999 becomes 29.4999 and yields 29; -12.5 becomes -13.
        return static_cast<int64_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
    }
    if (v.is_string())
        if (auto parsed = parseFixed(v.get<std::string>(), decimals))
            return *parsed;
    return Error("expected a number with at most " + std::to_string(decimals) + " decimals");
}

// Walks the plain fields of the state with one visitor for writing and one for reading.
template <class V> void visitPlainFields(V &v, DeviceState &s) {
    // The names here are the JSON keys of both directions, so a field added here is written and
    // accepted at once. When reading, the order decides which of several bad keys is reported.
    v.text("modelName", s.modelName);
    v.text("firmwareRevision", s.firmwareRevision);
    v.text("firmwareDate", s.firmwareDate);
    v.text("firmwareTime", s.firmwareTime);
    v.text("firmwareChecksum", s.firmwareChecksum);
    v.text("switches", s.switches);
    v.text("serialNumber", s.serialNumber);
    v.text("fiscalNumber", s.fiscalNumber);
    v.text("cif", s.cif);
    v.texts("headerLines", s.headerLines);
    v.texts("footerLines", s.footerLines);
    v.integer("ecrMode", s.ecrMode);
    // Rates share the two-decimal form of money: 2100 is written as 21.00 and read back to 2100.
    v.moneys("vats", s.vats);
    v.texts("units", s.units);
    v.integer("vatChangesLeft", s.vatChangesLeft);
    v.integer64("clockOffsetSeconds", s.clockOffsetSeconds);
    v.boolean("dst", s.dst);
    v.boolean("clockNotSet", s.clockNotSet);
    v.integer("zNumber", s.zNumber);
    v.integer("receiptNumber", s.receiptNumber);
    v.integer("nonFiscalNumber", s.nonFiscalNumber);
    v.integer("receiptsInZ", s.receiptsInZ);
    v.money("cashSum", s.cashSum);
    v.money("cashIn", s.cashIn);
    v.money("cashOut", s.cashOut);
    v.moneys("dailyVatTotals", s.dailyVatTotals);
    v.text("customerCode", s.customerCode);
    v.text("displayUpper", s.displayUpper);
    v.text("displayLower", s.displayLower);
    v.text("paper", s.paper);
    v.boolean("coverOpen", s.coverOpen);
    v.boolean("zDue", s.zDue);
    v.boolean("zDueStatusBit", s.zDueStatusBit);
    v.boolean("seqCache", s.seqCache);
    v.boolean("identityResultCode", s.identityResultCode);
    v.text("unknownCommandCode", s.unknownCommandCode);
}

// The writing visitor: gathers each visited field into one JSON object. It takes plain references
// only to match the signatures of Reader and does not change the fields.
struct Writer {
    json out = json::object();
    void text(const char *k, std::string &v) { out[k] = devsim::jsonText(v); }
    void texts(const char *k, std::vector<std::string> &v) {
        json a = json::array();
        for (auto &t : v)
            a.push_back(devsim::jsonText(t));
        out[k] = a;
    }
    void integer(const char *k, int &v) { out[k] = v; }
    void integer64(const char *k, int64_t &v) { out[k] = v; }
    void boolean(const char *k, bool &v) { out[k] = v; }
    void money(const char *k, int64_t &v) { out[k] = formatMoney(v); }
    void moneys(const char *k, std::vector<int64_t> &v) {
        json a = json::array();
        for (auto m : v)
            a.push_back(formatMoney(m));
        out[k] = a;
    }
};

// The reading visitor: a key missing from the input leaves its field alone, so a patch may name
// just a few fields. Errors do not stop the walk; the caller has to check failure afterwards. The
// input is held by reference and must outlive the reader.
struct Reader {
    const json &in;
    std::optional<Error> failure;
    // Keys taken by the plain fields; applyStateJson hands the remaining ones to the structured
    // readers.
    std::set<std::string> seen;

    const json *find(const char *k) {
        auto it = in.find(k);
        if (it == in.end())
            return nullptr;
        // Marked before the value is checked, so a key with a bad value still counts as a plain
        // field.
        seen.insert(k);
        return &*it;
    }
    void fail(const char *k, const Error &e) {
        // The walk goes on after an error, so only the first one is kept.
        if (!failure)
            failure = Error::wrap(e, std::string("state key ") + k);
    }
    void text(const char *k, std::string &v) {
        if (auto j = find(k)) {
            auto r = readText(*j);
            // Both branches of the conditional need the same type, hence the cast of the
            // assignment to void.
            r ? void(v = *r) : fail(k, r.error());
        }
    }
    void texts(const char *k, std::vector<std::string> &v) {
        auto j = find(k);
        if (!j)
            return;
        if (!j->is_array())
            return fail(k, Error("expected a list"));
        // Built aside, so a bad element leaves the old list whole. A good list replaces the old
        // one entirely, and an empty one clears it.
        std::vector<std::string> result;
        for (auto &e : *j) {
            auto r = readText(e);
            if (!r)
                return fail(k, r.error());
            result.push_back(*r);
        }
        v = result;
    }
    void integer(const char *k, int &v) {
        // Starts from the present value, so that a missing or refused key writes the same number
        // back.
        int64_t wide = v;
        integer64(k, wide);
        v = static_cast<int>(wide);
    }
    void integer64(const char *k, int64_t &v) {
        // A number written with a fraction, even 1.0, is not an integer for the JSON library and
        // is refused.
        if (auto j = find(k))
            j->is_number_integer() ? void(v = j->get<int64_t>())
                                   : fail(k, Error("expected an integer"));
    }
    void boolean(const char *k, bool &v) {
        if (auto j = find(k))
            j->is_boolean() ? void(v = j->get<bool>()) : fail(k, Error("expected true or false"));
    }
    void money(const char *k, int64_t &v) {
        if (auto j = find(k)) {
            // Accepts a JSON number as well as the text form that Writer produces.
            auto r = readFixed(*j, 2);
            r ? void(v = *r) : fail(k, r.error());
        }
    }
    void moneys(const char *k, std::vector<int64_t> &v) {
        auto j = find(k);
        if (!j)
            return;
        if (!j->is_array())
            return fail(k, Error("expected a list"));
        // As with texts, the new list takes effect only once each element has been read. It serves
        // both the VAT rates and the daily totals.
        std::vector<int64_t> result;
        for (auto &e : *j) {
            auto r = readFixed(e, 2);
            if (!r)
                return fail(k, r.error());
            result.push_back(*r);
        }
        v = result;
    }
};

// Shows the open receipt for reading only: applyStateJson skips the "receipt" key. Quantities are
// in thousandths, so 1500 is written as 1.500.
json receiptToJson(const OpenReceipt &r) {
    // Indexed by the numeric value of the receipt kind, so the order has to follow the
    // enumeration.
    static const char *kinds[] = {"none", "fiscal", "nonfiscal"};
    json sales = json::array();
    for (auto &l : r.sales)
        sales.push_back({{"name", jsonText(l.name)},
                         {"vat", l.vat},
                         {"price", formatMoney(l.price)},
                         {"quantity", formatFixed(l.quantity, 3)},
                         {"amount", formatMoney(l.amount)},
                         {"department", jsonText(l.department)},
                         {"unit", jsonText(l.unit)},
                         {"plu", l.plu}});
    json payments = json::array();
    for (auto &p : r.payments)
        payments.push_back({{"type", p.type}, {"amount", formatMoney(p.amount)}});
    json lines = json::array();
    for (auto &l : r.lines)
        lines.push_back(jsonText(l));
    return {{"kind", kinds[static_cast<int>(r.kind)]},
            {"number", r.number},
            {"customerCode", jsonText(r.customerCode)},
            {"sales", sales},
            {"total", formatMoney(r.total)},
            {"payments", payments},
            {"paid", formatMoney(r.paid)},
            {"paymentStarted", r.paymentStarted()},
            {"lines", lines}};
}

// The identifier of a department and the PLU of an article appear only as object keys. JSON keys
// are texts, so PLU 12 is written as "12" and readArticles parses it back.
json programmingToJson(const DeviceState &s) {
    json departments = json::object();
    for (auto &[id, d] : s.departments)
        departments[jsonText(id)] = {{"name", jsonText(d.name)}, {"vat", d.vat}, {"unit", d.unit}};
    json articles = json::object();
    for (auto &[plu, a] : s.articles)
        articles[std::to_string(plu)] = {{"name", jsonText(a.name)},
                                         {"department", jsonText(a.department)},
                                         {"salesSinceZ", a.salesSinceZ}};
    return {{"departments", departments}, {"articles", articles}};
}

// These keys must match those in readAnaf, which refuses unknown ones; otherwise a state that was
// read could not be sent back.
json anafToJson(const AnafSettings &a) {
    return {{"chunkChars", a.chunkChars},
            {"trailingBytes", a.trailingBytes},
            {"streamPayloadBytes", a.streamPayloadBytes},
            {"streamLeadingAnswer", a.streamLeadingAnswer},
            {"streamSplitPauseMs", a.streamSplitPauseMs}};
}

// Keys are converted as well as values, because the JSON library throws when it serialises a
// string that is not valid UTF-8.
template <class Map> json textMap(const Map &m) {
    json out = json::object();
    for (auto &[k, v] : m)
        out[jsonText(k)] = jsonText(v);
    return out;
}

} // namespace

json stateToJson(const DeviceState &state) {
    Writer w;
    // The visitor takes a mutable state because Reader needs one; Writer only reads through it, so
    // the const state stays unchanged.
    visitPlainFields(w, const_cast<DeviceState &>(state));
    // The plain fields form the base object, and the structured parts are added to it under their
    // own keys.
    json out = std::move(w.out);
    out["params"] = textMap(state.params);
    out["systemParams"] = textMap(state.systemParams);
    json bits = json::array();
    for (auto &[byte, bit] : state.statusBits)
        bits.push_back({byte, bit});
    out["statusBits"] = bits;
    json times = json::object();
    // The command number becomes the key as decimal text, the form readCommandTimes parses.
    for (auto &[cmd, ms] : state.commandTimeMs)
        times[std::to_string(cmd)] = ms;
    out["commandTimeMs"] = times;
    // The two parts are lifted to the top level, where applyStructuredKey expects them.
    auto programming = programmingToJson(state);
    out["departments"] = programming["departments"];
    out["articles"] = programming["articles"];
    out["receipt"] = receiptToJson(state.receipt);
    out["journal"] = state.journal.toJson();
    out["fiscalMemory"] = state.fiscalMemory.toJson();
    out["anaf"] = anafToJson(state.anaf);
    return out;
}

namespace {

// Merges instead of replacing: entries the patch does not name stay, so one parameter can be
// changed alone. An error halfway leaves the earlier entries written, which does no harm because
// applyStateJson passes in a copy of the state.
Status readTextMap(const json &j, std::map<std::string, std::string> &out) {
    if (!j.is_object())
        return Error("expected an object");
    for (auto &[k, v] : j.items()) {
        auto value = TRY(readText(v));
        out[jsonTextToBytes(k)] = value;
    }
    return {};
}

Status readStatusBits(const json &j, std::vector<std::pair<int, int>> &out) {
    if (!j.is_array())
        return Error("expected a list of [byte, bit] pairs");
    // The whole list is replaced, unlike the text maps. [[0, 5], [2, 1]] sets exactly these two
    // pairs, and [] clears them all.
    std::vector<std::pair<int, int>> bits;
    for (auto &e : j) {
        if (!e.is_array() || e.size() != 2 || !e[0].is_number_integer() ||
            !e[1].is_number_integer())
            return Error("expected a list of [byte, bit] pairs");
        bits.emplace_back(e[0].get<int>(), e[1].get<int>());
    }
    out = bits;
    return {};
}

Status readCommandTimes(const json &j, std::map<int, int> &out) {
    if (!j.is_object())
        return Error("expected an object of command numbers");
    // Replaces all times: {"48": 200} leaves command 48 as the only one with an entry.
    std::map<int, int> times;
    for (auto &[k, v] : j.items()) {
        // Object keys are always texts, so a key that is no integer is refused together with a
        // time that is no integer.
        auto cmd = parseInteger(k);
        if (!cmd || !v.is_number_integer())
            return Error("expected milliseconds per command number");
        times[static_cast<int>(*cmd)] = v.get<int>();
    }
    out = times;
    return {};
}

// Replaces the whole article table, so an article missing from the object is gone afterwards.
// Fields left out of an entry keep the defaults of Article.
Status readArticles(const json &j, std::map<int, Article> &out) {
    if (!j.is_object())
        return Error("expected an object of PLU numbers");
    std::map<int, Article> articles;
    for (auto &[k, v] : j.items()) {
        auto plu = parseInteger(k);
        if (!plu || !v.is_object())
            return Error("expected articles by PLU number");
        Article a;
        // The number comes from the object key and is also the map key, which keeps the two in
        // step.
        a.plu = static_cast<int>(*plu);
        if (v.contains("name"))
            a.name = TRY(readText(v["name"]));
        if (v.contains("department"))
            a.department = TRY(readText(v["department"]));
        a.salesSinceZ = v.value("salesSinceZ", false);
        articles[a.plu] = a;
    }
    out = articles;
    return {};
}

// Replaces the whole department table. The identifier comes from the object key, turned back into
// device bytes.
Status readDepartments(const json &j, std::map<std::string, Department> &out) {
    if (!j.is_object())
        return Error("expected an object of department identifiers");
    std::map<std::string, Department> departments;
    for (auto &[k, v] : j.items()) {
        if (!v.is_object())
            return Error("expected departments by identifier");
        Department d;
        d.id = jsonTextToBytes(k);
        if (v.contains("name"))
            d.name = TRY(readText(v["name"]));
        // An entry without these keys gets VAT 1 and unit 0.
        d.vat = v.value("vat", 1);
        d.unit = v.value("unit", 0);
        departments[d.id] = d;
    }
    out = departments;
    return {};
}

Status readAnaf(const json &j, AnafSettings &out) {
    if (!j.is_object())
        return Error("expected an object");
    // Starts from the present settings, so keys left out keep their values, and a bad key further
    // on discards the changes made so far.
    AnafSettings a = out;
    for (auto &[key, v] : j.items()) {
        // The sign is checked before any conversion to size_t, where -1 would turn into a huge
        // size.
        bool number = v.is_number_integer() && v.get<int64_t>() >= 0;
        // The two block sizes must be above zero, while the trailing bytes and the pause may be
        // zero. A known key with a value of the wrong kind or range matches no branch and ends in
        // the same error as an unknown key.
        if (key == "chunkChars" && number && v.get<size_t>() > 0)
            a.chunkChars = v.get<size_t>();
        else if (key == "trailingBytes" && number)
            a.trailingBytes = v.get<size_t>();
        else if (key == "streamPayloadBytes" && number && v.get<size_t>() > 0)
            a.streamPayloadBytes = v.get<size_t>();
        else if (key == "streamLeadingAnswer" && v.is_boolean())
            a.streamLeadingAnswer = v.get<bool>();
        else if (key == "streamSplitPauseMs" && number)
            a.streamSplitPauseMs = v.get<int>();
        else
            return Error("bad or unknown key " + key);
    }
    out = a;
    return {};
}

// Takes the keys that visitPlainFields does not know. The text maps and the ANAF settings merge
// into what is there; the lists and tables of this file replace it. The journal and the fiscal
// memory load their own part.
Status applyStructuredKey(DeviceState &s, const std::string &key, const json &v) {
    if (key == "params")
        return readTextMap(v, s.params);
    if (key == "systemParams")
        return readTextMap(v, s.systemParams);
    if (key == "statusBits")
        return readStatusBits(v, s.statusBits);
    if (key == "commandTimeMs")
        return readCommandTimes(v, s.commandTimeMs);
    if (key == "articles")
        return readArticles(v, s.articles);
    if (key == "departments")
        return readDepartments(v, s.departments);
    if (key == "journal")
        return s.journal.load(v);
    if (key == "fiscalMemory")
        return s.fiscalMemory.load(v);
    if (key == "anaf")
        return readAnaf(v, s.anaf);
    // A misspelt plain field also ends here, since Reader never looked it up.
    return Error("unknown state key " + key);
}

} // namespace

// Applies a patch as a whole or not at all. Plain fields are read first, then the structured keys,
// then the rules across the result are checked; the caller's state changes only in the final move.
Status applyStateJson(DeviceState &state, const json &patch) {
    if (!patch.is_object())
        return Error("the state must be a JSON object");
    DeviceState next = state;
    Reader r{patch, std::nullopt, {}};
    // Has to run before the loop below, which relies on the set of seen keys to skip the plain
    // fields.
    visitPlainFields(r, next);
    if (r.failure)
        return *r.failure;
    for (auto &[key, value] : patch.items()) {
        // What the state read adds (the open receipt, the type, the conditions) is not set here.
        if (r.seen.count(key) || key == "receipt" || key == "type" || key == "conditions")
            continue;
        auto applied = applyStructuredKey(next, key, value);
        if (!applied)
            return Error::wrap(applied.error(), "state key " + key);
    }
    // Checked on the result, after the plain reader has accepted any text for it.
    if (next.paper != "ok" && next.paper != "low" && next.paper != "out")
        return Error("state key paper: expected ok, low or out");
    // Keeps one daily total per VAT slot. Going from seven rates to four drops the last three
    // totals; going from four to seven adds three zeros.
    if (next.dailyVatTotals.size() != next.vats.size())
        next.dailyVatTotals.resize(next.vats.size(), 0);
    state = std::move(next);
    return {};
}

} // namespace devsim

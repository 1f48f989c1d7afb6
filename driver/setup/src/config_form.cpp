/*
 * Decodes a request's query and body into ordered name/value lists, then copies those values into
 * a configuration. ParseForm must come first: it picks the body decoder by Content-Type and yields
 * the Form that the remaining public functions read. applyConfigForm walks tables that pair a
 * posted field name with an accessor to a Config member, so a plain new field needs just a table
 * row. The accessors reach through the Echipament, Rulare and General sections, which therefore
 * have to exist before a row is used. How a missing field is treated differs by table: it can mean
 * empty, off or unchanged.
 */
#include "config_form.h"

#include <charconv>
#include <functional>

#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/setup/config_guard.h"

namespace morvane::setup {

namespace {

Result<std::string> unescapeFormText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            // A digit beyond the end of the text counts as -1, so a cut escape such as "%4" is
            // refused instead of being read past the end.
            int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return Error("invalid URL escape " + quote(std::string(s.substr(i, 3))));
            // For "%21" this is 2 * 16 + 1 = 33, the character "!". The index moves over the two
            // digits here and the loop's own step moves past the last one.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The boundary parameter of a multipart Content-Type.
std::optional<std::string> multipartBoundary(std::string_view contentType) {
    // The lower-case copy serves the search alone. The boundary itself is cut from the original
    // text, because its letter case matters when it is matched against the body; ASCII lowering
    // keeps the length, so the offsets agree. The 9 below is the length of "boundary=".
    std::string lower = toLowerAscii(contentType);
    size_t at = lower.find("boundary=");
    if (at == std::string::npos)
        return std::nullopt;
    std::string_view v = contentType.substr(at + 9);
    // A quoted boundary may contain spaces or semicolons, so it runs to the closing quote; without
    // one there is no boundary.
    if (v.starts_with('"')) {
        size_t end = v.find('"', 1);
        if (end == std::string_view::npos)
            return std::nullopt;
        return std::string(v.substr(1, end - 1));
    }
    size_t end = v.find_first_of("; \t");
    std::string b(v.substr(0, end));
    if (b.empty())
        return std::nullopt;
    return b;
}

// The text fields of a multipart body (file fields are skipped).
Result<FormValues> parseMultipart(std::string_view body, const std::string &boundary) {
    FormValues out;
    const std::string delimiter = "--" + boundary;
    size_t at = body.find(delimiter);
    if (at == std::string_view::npos)
        return Error("multipart: NextPart: EOF");
    at += delimiter.size();
    // At the top of each round `at` stands just behind a delimiter. What follows decides: "--"
    // ends the body, a line break starts another part, and anything else is malformed.
    while (true) {
        if (body.substr(at).starts_with("--"))
            return out; // the closing delimiter
        if (!body.substr(at).starts_with("\r\n"))
            return Error("multipart: malformed part");
        at += 2;
        size_t headEnd = body.find("\r\n\r\n", at);
        if (headEnd == std::string_view::npos)
            return Error("multipart: malformed part head");
        std::string_view head = body.substr(at, headEnd - at);
        // The line break before a delimiter belongs to the delimiter, not to the value, so a text
        // that ends in its own line break keeps it. A body that stops before the next delimiter is
        // refused rather than giving a shortened value.
        size_t next = body.find("\r\n" + delimiter, headEnd + 4);
        if (next == std::string_view::npos)
            return Error("multipart: NextPart: EOF");
        std::string_view value = body.substr(headEnd + 4, next - headEnd - 4);
        std::string lowerHead = toLowerAscii(head);
        size_t disposition = lowerHead.find("content-disposition:");
        // The file test has to come before the search for the name, since `filename="` itself
        // contains `name="`. Positions found in the lower-case head are valid in `head`, from
        // which the name is taken with its letter case kept.
        if (disposition != std::string::npos &&
            lowerHead.find("filename=", disposition) == std::string::npos) {
            size_t name = lowerHead.find("name=\"", disposition);
            if (name != std::string::npos) {
                size_t end = head.find('"', name + 6);
                if (end != std::string_view::npos)
                    out.emplace_back(std::string(head.substr(name + 6, end - name - 6)),
                                     std::string(value));
            }
        }
        // `next` points at the line break, so both it and the delimiter are stepped over: with
        // boundary "b" that is 2 + 3 = 5 characters.
        at = next + 2 + delimiter.size();
    }
}

// An absent field gives no value, while a field posted empty gives an empty string.
// applyConfigForm relies on this difference. Of repeated names the first wins.
std::optional<std::string> firstOf(const FormValues &values, std::string_view name) {
    for (const auto &[k, v] : values)
        if (k == name)
            return v;
    return std::nullopt;
}

// A signed decimal integer, as a number field posts it.
std::optional<int64_t> parseInteger(const std::optional<std::string> &text) {
    if (!text || text->empty())
        return std::nullopt;
    const char *b = text->data();
    const char *e = b + text->size();
    // std::from_chars accepts a leading minus but not a plus, so the plus is skipped here and "+5"
    // reads as 5.
    if (*b == '+')
        ++b;
    int64_t v = 0;
    auto r = std::from_chars(b, e, v);
    // The whole text must be consumed: "12a" gives no value, and neither does a number outside the
    // 64-bit range.
    if (r.ec != std::errc() || r.ptr != e)
        return std::nullopt;
    return v;
}

using TextField = std::function<std::string &(Config &)>;
using SignedField = std::function<int64_t &(Config &)>;
using UnsignedField = std::function<uint64_t &(Config &)>;
using SwitchField = std::function<bool &(Config &)>;

struct TextRow {
    const char *name;
    TextField field;
    // The page disables the field at times, and the browser then does not post it.
    bool keepWhenMissing = false;
};

// An "on" in the field called `clearName` empties the password, whatever the password field holds.
struct PasswordRow {
    const char *name;
    const char *clearName;
    TextField field;
};

struct SignedRow {
    const char *name;
    SignedField field;
};

// Kept apart from the signed rows because the members are unsigned: these rows also go through the
// check for negative numbers before anything is stored.
struct UnsignedRow {
    const char *name;
    const char *key; // config.json key, for the refusal text
    UnsignedField field;
};

// Browsers do not post an unticked box, so a missing switch normally means off. `enabledBy` marks
// the rows where a missing value may instead mean that the box was disabled.
struct SwitchRow {
    const char *name;
    SwitchField field;
    // The switch that enables this one on the page: when it is posted off, this one was
    // disabled and not posted.
    const char *enabledBy = nullptr;
};

// Each macro makes an accessor for one member of a section. The `auto &` return type matters: it
// yields a reference to the member itself, so assigning through the accessor changes the
// configuration and not a copy.
#define ECH(m) ([](Config & c) -> auto & { return c.Echipament->m; })
#define RUL(m) ([](Config & c) -> auto & { return c.Rulare->m; })
#define GEN(m) ([](Config & c) -> auto & { return c.General->m; })

// A row without the trailing `true` stores an empty text when its field is missing from the form.
// Set the flag for a field that the page can disable, or saving the page would erase its stored
// value.
const TextRow kTexts[] = {
    {"Echipament.TipEchipament", ECH(TipEchipament)},
    {"Rulare.DirectorBonuri", RUL(DirectorBonuri)},
    {"Rulare.FTPServer", RUL(FTPServer)},
    {"Rulare.FTPUsername", RUL(FTPUsername)},
    {"Rulare.FTPDirectory", RUL(FTPDirectory)},
    {"Rulare.HTTPUsername", RUL(HTTPUsername), true},
    {"Rulare.LogLevel", RUL(LogLevel)},
    {"General.DirectorBonuriExecutate", GEN(DirectorBonuriExecutate)},
    {"General.DirectorBonuriRaspuns", GEN(DirectorBonuriRaspuns)},
    {"General.DirectorRapoarteAnaf", GEN(DirectorRapoarteAnaf)},
    {"General.ExtensieFisierBon", GEN(ExtensieFisierBon)},
    {"General.TrimiteRaportZPeEmail", GEN(TrimiteRaportZPeEmail)},
    {"General.TrimiteFisiereXmlPeEmail", GEN(TrimiteFisiereXmlPeEmail), true},
    {"General.HttpProxy", GEN(HttpProxy)},
    {"General.TransformaCifDinTextPublicitarInFactura",
     GEN(TransformaCifDinTextPublicitarInFactura)},
};

// The page never shows a stored password: an empty field keeps it, its box clears it.
const PasswordRow kPasswords[] = {
    {"Echipament.ParolaOperator", "Echipament.ParolaOperatorClear", ECH(ParolaOperator)},
    {"Rulare.FTPPassword", "Rulare.FTPPasswordClear", RUL(FTPPassword)},
    {"Rulare.HTTPPassword", "Rulare.HTTPPasswordClear", RUL(HTTPPassword)},
};

// A missing or unreadable number leaves the stored one as it was, so these rows need no flag for
// disabled fields.
const SignedRow kSigned[] = {
    {"Echipament.ConnectionTimeout", ECH(ConnectionTimeout)},
    {"Echipament.NumarLogic", ECH(NumarLogic)},
    {"Echipament.NumarOperator", ECH(NumarOperator)},
    {"Rulare.FTPIntervalInSeconds", RUL(FTPIntervalInSeconds)},
    {"Rulare.HTTPPort", RUL(HTTPPort)},
    {"General.ZiDinLunaPentruExtragereAutomataFisiereXml",
     GEN(ZiDinLunaPentruExtragereAutomataFisiereXml)},
};

const UnsignedRow kUnsigned[] = {
    {"Echipament.BaudRate", "echipament.baudRate", ECH(BaudRate)},
    {"General.IntervalPastrareBonuriInDirector", "general.intervalPastrareBonuriInDirector",
     GEN(IntervalPastrareBonuriInDirector)},
    {"General.NrMaximRapoarteZNetrimise", "general.nrMaximRapoarteZNetrimise",
     GEN(NrMaximRapoarteZNetrimise)},
    {"General.NrMaximRapoarteZNetrimiseNotificare", "general.nrMaximRapoarteZNetrimiseNotificare",
     GEN(NrMaximRapoarteZNetrimiseNotificare)},
};

// The third entry must be the posted name of the controlling switch, spelled exactly as in its own
// row, because it is looked up in the form and not in this table.
const SwitchRow kSwitches[] = {
    {"Rulare.Rezident", RUL(Rezident)},
    {"Rulare.Embedded", RUL(Embedded)},
    {"Rulare.HTTPServerActive", RUL(HTTPServerActive)},
    {"Rulare.CorsEnabled", RUL(CorsEnabled), "Rulare.Embedded"},
    {"Rulare.HTTPDirectoryListing", RUL(HTTPDirectoryListing), "Rulare.HTTPServerActive"},
    {"General.GenerareFisierCuNrBonFiscal", GEN(GenerareFisierCuNrBonFiscal)},
    {"General.TiparesteRaportZAutomat", GEN(TiparesteRaportZAutomat)},
    {"General.RaspundeCuNrEroareInFisierRaspuns", GEN(RaspundeCuNrEroareInFisierRaspuns)},
    {"General.PrevalidareValoareBon", GEN(PrevalidareValoareBon)},
    {"General.TiparesteRaportPLUInainteDeRaportZ", GEN(TiparesteRaportPLUInainteDeRaportZ)},
};

#undef ECH
#undef RUL
#undef GEN

// Replaces the payment mapping as a whole; it is not merged with the stored one, so a form without
// these rows leaves it empty.
void applyMapping(const Form &form, Config &cfg) {
    auto names = form.postValues("Mapare.Nume[]");
    auto positions = form.postValues("Mapare.Pozitie[]");
    ListaModalitatiDePlata mapping;
    // Names and positions are matched by index, which works because postValues keeps repeats and
    // empty values in posted order. Dropping a nameless row here, after pairing, keeps the later
    // rows aligned. A position that is not a number becomes 0.
    if (names.size() == positions.size()) {
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i].empty())
                continue;
            mapping.push_back(ModalitatiDePlata{names[i], parseInteger(positions[i]).value_or(0)});
        }
    }
    cfg.General->MapareModalitatiDePlata = std::move(mapping);
}

} // namespace

std::optional<std::string> Form::value(std::string_view name) const {
    if (auto v = firstOf(post, name))
        return v;
    return firstOf(query, name);
}

std::optional<std::string> Form::postValue(std::string_view name) const {
    return firstOf(post, name);
}

std::vector<std::string> Form::postValues(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto &[k, v] : post)
        if (k == name)
            out.push_back(v);
    return out;
}

Result<FormValues> parseFormText(std::string_view text) {
    FormValues out;
    size_t at = 0;
    // After a trailing "&" `at` equals the text's length, where substr still gives an empty piece;
    // that piece is skipped and the loop ends.
    while (at <= text.size() && !text.empty()) {
        size_t amp = text.find('&', at);
        std::string_view pair =
            text.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
        if (!pair.empty()) {
            // The test runs on the raw text, so a semicolon written as "%3B" inside a value is
            // accepted.
            if (pair.find(';') != std::string_view::npos)
                return Error("invalid semicolon separator in query");
            // Splitting comes before decoding, so an escaped "&" or "=" stays part of its value.
            // The first "=" divides the pair: "a=b=c" gives "a" and "b=c", while a bare "a" gives
            // an empty value.
            size_t eq = pair.find('=');
            auto key = TRY(unescapeFormText(pair.substr(0, eq)));
            std::string value;
            if (eq != std::string_view::npos)
                value = TRY(unescapeFormText(pair.substr(eq + 1)));
            out.emplace_back(std::move(key), std::move(value));
        }
        if (amp == std::string_view::npos)
            break;
        at = amp + 1;
    }
    return out;
}

Result<Form> ParseForm(const http::Request &r) {
    Form form;
    form.query = TRY(parseFormText(r.RawQuery));
    if (r.Method != "POST" && r.Method != "PUT" && r.Method != "PATCH")
        return form;
    // A cut body must not be parsed: the lost fields would look unposted, and applyConfigForm
    // would then clear texts and turn switches off.
    if (!r.BodyComplete)
        return Error("http: request body too large");
    std::string contentType = r.Header.Get("Content-Type");
    auto type = parseMediaType(contentType);
    if (type == "application/x-www-form-urlencoded") {
        form.post = TRY(parseFormText(r.Body));
    } else if (type == "multipart/form-data") {
        auto boundary = multipartBoundary(contentType);
        if (!boundary)
            return Error("no multipart boundary param in Content-Type");
        form.post = TRY(parseMultipart(r.Body, *boundary));
    }
    // A body of another content type is not an error; `post` stays empty and lookups through
    // value() fall back to the query.
    return form;
}

std::string postedEquipmentPort(const Form &form) {
    std::string selected = trimSpaceCopy(form.value("Echipament.PortSelect").value_or(""));
    if (selected == "__manual__")
        return trimSpaceCopy(form.value("Echipament.PortManual").value_or(""));
    if (selected.empty())
        return trimSpaceCopy(form.value("Echipament.Port").value_or(""));
    return selected;
}

bool requestFromSetup(const http::Request *r, const Form *form) {
    if (!r && !form)
        return false;
    if (r) {
        if (http::QueryValue(r->RawQuery, "from_setup") == "1")
            return true;
    }
    return form && form->value("from_setup") == "1";
}

Status applyConfigForm(const Form &form, Config &cfg) {
    if (!cfg.Echipament)
        cfg.Echipament.emplace();
    if (!cfg.Rulare)
        cfg.Rulare.emplace();
    if (!cfg.General)
        cfg.General.emplace();
    // The unsigned fields are checked in a pass of their own before the first value is written, so
    // a refusal does not leave a half-applied form. For example, "-5" in Echipament.BaudRate stops
    // here, and the message names echipament.baudRate.
    for (const auto &row : kUnsigned) {
        if (auto v = parseInteger(form.value(row.name)); v && *v < 0)
            return Error("valoarea campului " + std::string(row.key) +
                         " nu poate fi negativa: " + std::to_string(*v));
    }
    for (const auto &row : kTexts) {
        auto v = form.value(row.name);
        if (!v && row.keepWhenMissing)
            continue;
        row.field(cfg) = v.value_or("");
    }
    for (const auto &row : kPasswords) {
        // The clearing box is looked at first, so it wins over a password typed in the same form.
        if (form.value(row.clearName) == "on") {
            row.field(cfg).clear();
            continue;
        }
        auto v = form.value(row.name);
        if (v && !v->empty())
            row.field(cfg) = *v;
    }
    cfg.Echipament->Port = postedEquipmentPort(form);
    for (const auto &row : kSigned)
        if (auto v = parseInteger(form.value(row.name)))
            row.field(cfg) = *v;
    // The first pass has refused negative numbers, so the cast cannot turn one into a huge
    // unsigned value.
    for (const auto &row : kUnsigned)
        if (auto v = parseInteger(form.value(row.name)))
            row.field(cfg) = static_cast<uint64_t>(*v);
    for (const auto &row : kSwitches) {
        auto v = form.value(row.name);
        // With Rulare.Embedded off, a missing Rulare.CorsEnabled keeps its stored value; with
        // Rulare.Embedded on, the same missing field falls through and is stored as false.
        if (!v && row.enabledBy && form.value(row.enabledBy) != "on")
            continue;
        row.field(cfg) = v == "on";
    }
    applyMapping(form, cfg);
    return {};
}

} // namespace morvane::setup

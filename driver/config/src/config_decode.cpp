// Reading config.json: the first JSON value of the file, decoded strictly into a zeroed Config.
//
// Keys match fields ignoring letter case and are applied in the order of the file (a repeated
// key overwrites the earlier one); null leaves a field as it is and makes a section, the marker
// or the payment mapping absent. A wrong type, a fraction for an integer, a negative number
// for an unsigned key or a number out of range fails the load with the decoder's text, which
// names the field's path but never a text value, so no password reaches an error. Unknown keys
// are ignored in a file; a configuration received from another program is read strictly
// (DecodeReceivedConfiguration).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "config_fields.h"
#include "morvane/config/config.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/text.h"

namespace morvane {

using namespace config_detail;

namespace {

class Decoder {
public:
    // A strict decoder refuses keys the configuration does not know and keeps aside the keys
    // of unsigned fields that were given a negative number.
    explicit Decoder(bool strict = false) : strict_(strict) {}

    // Keeps the first error met; decoding goes on so that the first error in file order wins.
    void save(Error e) {
        if (!first_)
            first_ = std::move(e);
    }
    const std::optional<Error> &error() const { return first_; }

    // "json: cannot unmarshal <kind> into Go struct field <Struct>.<path> of type <type>".
    void typeError(const JsonNode &node, std::string_view structName, const std::string &path,
                   std::string_view typeName) {
        save(Error("json: cannot unmarshal " + std::string(JsonKindName(node.kind)) +
                   " into Go struct field " + std::string(structName) + "." + path + " of type " +
                   std::string(typeName)));
    }

    // Puts the field into an error of the strict number conversions ("... into Go value of
    // type int").
    void numberError(const Error &e, std::string_view structName, const std::string &path) {
        static constexpr std::string_view kValue = " into Go value of type ";
        std::string text = e.text();
        auto p = text.find(kValue);
        if (p != std::string::npos)
            text.replace(p, kValue.size(),
                         " into Go struct field " + std::string(structName) + "." + path +
                             " of type ");
        save(Error(std::move(text), e));
    }

    template <class S, size_t N>
    void fields(const JsonNode &obj, S &out, const FieldSpec<S> (&specs)[N],
                std::string_view structName, const std::string &prefix) {
        for (const auto &m : obj.members)
            field(m.first, m.second, out, specs, structName, prefix);
    }

    // A key the configuration does not know: ignored, or refused by a strict decoder.
    void unknownKey(std::string_view key) {
        if (strict_)
            save(Error("json: unknown field " + quote(key)));
    }
    // The keys of unsigned fields given a negative number, in file order (strict only).
    const std::vector<std::string> &negatives() const { return negatives_; }

    // One member of an object: decoded into the field its key names.
    template <class S, size_t N>
    void field(std::string_view key, const JsonNode &value, S &out, const FieldSpec<S> (&specs)[N],
               std::string_view structName, const std::string &prefix) {
        const FieldSpec<S> *spec = findField(specs, key);
        if (!spec)
            return unknownKey(key);
        if (value.isNull())
            return;
        std::string path = prefix + spec->key;
        std::visit([&](auto member) { scalar(value, out.*member, structName, path); },
                   spec->member);
    }

    void mapping(const JsonNode &node, std::optional<ListaModalitatiDePlata> &out,
                 const std::string &path);

private:
    template <class S, size_t N>
    static const FieldSpec<S> *findField(const FieldSpec<S> (&specs)[N], std::string_view key) {
        for (const auto &s : specs)
            if (key == s.key)
                return &s;
        for (const auto &s : specs)
            if (equalFold(key, s.key))
                return &s;
        return nullptr;
    }

public:
    void scalar(const JsonNode &v, std::string &out, std::string_view st, const std::string &p) {
        if (v.kind != JsonKind::String)
            return typeError(v, st, p, "string");
        out = v.text;
    }
    void scalar(const JsonNode &v, bool &out, std::string_view st, const std::string &p) {
        if (v.kind != JsonKind::Bool)
            return typeError(v, st, p, "bool");
        out = v.boolean;
    }
    void scalar(const JsonNode &v, int64_t &out, std::string_view st, const std::string &p) {
        if (v.kind != JsonKind::Number)
            return typeError(v, st, p, "int");
        auto r = JsonToInt(v, std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max(), "int");
        if (!r.ok())
            return numberError(r.error(), st, p);
        out = r.value();
    }
    void scalar(const JsonNode &v, uint64_t &out, std::string_view st, const std::string &p) {
        if (v.kind != JsonKind::Number)
            return typeError(v, st, p, "uint");
        if (strict_ && v.text.starts_with('-')) {
            negatives_.push_back(p);
            out = 0;
            return;
        }
        auto r = JsonToUint(v, std::numeric_limits<uint64_t>::max(), "uint");
        if (!r.ok())
            return numberError(r.error(), st, p);
        out = r.value();
    }

private:
    bool strict_ = false;
    std::optional<Error> first_;
    std::vector<std::string> negatives_;
};

void Decoder::mapping(const JsonNode &node, std::optional<ListaModalitatiDePlata> &out,
                      const std::string &path) {
    if (node.isNull()) {
        out.reset();
        return;
    }
    if (node.kind != JsonKind::Array)
        return typeError(node, "General", path, "[]*config.ModalitatiDePlata");
    // A repeated key reuses the entries decoded before, as a decoder into a slice does.
    ListaModalitatiDePlata &list = out ? *out : out.emplace();
    for (size_t i = 0; i < node.items.size(); ++i) {
        const JsonNode &item = node.items[i];
        if (i >= list.size())
            list.emplace_back();
        if (item.isNull()) {
            list[i].reset();
        } else if (item.kind != JsonKind::Object) {
            typeError(item, "General", path, "config.ModalitatiDePlata");
        } else {
            if (!list[i])
                list[i].emplace();
            fields(item, *list[i], kModalitateFields, "ModalitatiDePlata", path + ".");
        }
    }
    list.resize(node.items.size());
}

// A section held by reference: null makes it absent, an object fills it (an existing one is
// filled further, as a repeated key does).
template <class S, size_t N>
void section(Decoder &d, const JsonNode &node, std::optional<S> &out,
             const FieldSpec<S> (&specs)[N], std::string_view structName, const char *key) {
    if (node.isNull()) {
        out.reset();
        return;
    }
    if (node.kind != JsonKind::Object)
        return d.typeError(node, "Config", key, "config." + std::string(structName));
    if (!out)
        out.emplace();
    d.fields(node, *out, specs, structName, std::string(key) + ".");
}

// The general section: its fields and its payment mapping, in the order of the file.
void generalSection(Decoder &d, const JsonNode &node, std::optional<General> &out) {
    if (node.isNull()) {
        out.reset();
        return;
    }
    if (node.kind != JsonKind::Object)
        return d.typeError(node, "Config", "general", "config.General");
    if (!out)
        out.emplace();
    for (const auto &[key, value] : node.members) {
        if (equalFold(key, kMappingKey))
            d.mapping(value, out->MapareModalitatiDePlata, std::string("general.") + kMappingKey);
        else
            d.field(key, value, *out, kGeneralFields, "General", "general.");
    }
}

void root(Decoder &d, const JsonNode &node, Config &cfg) {
    for (const auto &[key, value] : node.members) {
        if (equalFold(key, "echipament")) {
            section(d, value, cfg.Echipament, kEchipamentFields, "Echipament", "echipament");
        } else if (equalFold(key, "rulare")) {
            section(d, value, cfg.Rulare, kRulareFields, "Rulare", "rulare");
        } else if (equalFold(key, "general")) {
            generalSection(d, value, cfg.General);
        } else if (equalFold(key, "cloud")) {
            if (value.isNull())
                continue;
            if (value.kind != JsonKind::Object)
                d.typeError(value, "Config", "cloud", "config.CloudConfig");
            else
                d.fields(value, cfg.Cloud, kCloudFields, "CloudConfig", "cloud.");
        } else if (equalFold(key, "initialSetup")) {
            if (value.isNull())
                cfg.InitialSetup.reset();
            else if (value.kind != JsonKind::Object)
                d.typeError(value, "Config", "initialSetup", "config.InitialSetupState");
            else {
                cfg.InitialSetup.emplace();
                for (const auto &m : value.members)
                    d.unknownKey(m.first);
            }
        } else if (equalFold(key, "versiune")) {
            if (!value.isNull())
                d.scalar(value, cfg.Versiune, "Config", "versiune");
        } else {
            d.unknownKey(key);
        }
    }
}

// The parser's syntax messages may quote the token being read ("last read: '...'"), which can
// be part of a password; the position and the expectation are kept, the token is not.
Error withoutTokenText(const Error &e) {
    static constexpr std::string_view kLastRead = "; last read: '";
    static constexpr std::string_view kExpected = "'; expected ";
    const std::string &text = e.text();
    auto p = text.find(kLastRead);
    if (p == std::string::npos)
        return e;
    auto q = text.rfind(kExpected);
    std::string clean = text.substr(0, p);
    if (q != std::string::npos && q > p)
        clean += text.substr(q + 1);
    return Error(std::move(clean));
}

bool blankJson(std::string_view text) {
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return false;
    return true;
}

Result<ReceivedConfiguration> decodeFirstValue(std::string_view text, bool strict) {
    // A text without any value ends the read at once, as reading from an empty stream does.
    if (blankJson(text))
        return ErrEOF;
    auto first = ParseFirstJson(text);
    if (!first.ok())
        return withoutTokenText(first.error());
    const JsonNode &node = first->value;
    ReceivedConfiguration received;
    received.rest = first->rest;
    if (node.isNull())
        return received;
    if (node.kind != JsonKind::Object)
        return Error("json: cannot unmarshal " + std::string(JsonKindName(node.kind)) +
                     " into Go value of type config.Config");
    Decoder d(strict);
    root(d, node, received.config);
    if (d.error())
        return *d.error();
    received.negativeUnsignedKeys = d.negatives();
    return received;
}

} // namespace

Result<Config> DecodeConfiguration(std::string_view text) {
    ReceivedConfiguration decoded = TRY(decodeFirstValue(text, false));
    return std::move(decoded.config);
}

Result<ReceivedConfiguration> DecodeReceivedConfiguration(std::string_view text) {
    return decodeFirstValue(text, true);
}

Result<Config> LoadConfiguration(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return systemError("open", path, errno);
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            return systemError("read", path, code);
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return DecodeConfiguration(text);
}

} // namespace morvane

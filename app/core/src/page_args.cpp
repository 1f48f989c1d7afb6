/*
 * Gives a page command typed access to its arguments, which arrive as one JSON object. Parsing
 * accepts nothing but an object at the root, so the getters can look keys up directly. Each getter
 * checks the argument's kind and answers a wrong one with a Romanian error naming the command and
 * the argument.
 */
#include "morvane/app/page_args.h"

namespace morvane::app {

Result<PageArgs> PageArgs::Parse(std::string_view command, std::string_view json) {
    auto root = ParseJson(json);
    // Malformed JSON and a valid root of another kind, such as [1], get the same error. The parse
    // result must be tested first, as `kind` exists only on success.
    if (!root.ok() || root->kind != JsonKind::Object)
        return Error("Comanda " + std::string(command) +
                     " a primit argumente care nu sunt un obiect JSON.");
    return PageArgs(std::string(command), std::move(root).value());
}

const JsonNode *PageArgs::find(std::string_view key) const { return root_.exactMember(key); }

Error PageArgs::missing(std::string_view key) const {
    return Error("Comanda " + command_ + ": argumentul " + std::string(key) + " lipsește.");
}

// `why` completes the sentence: for the key "port" and "un text" the error ends in "argumentul
// port trebuie să fie un text."
Error PageArgs::invalid(std::string_view key, std::string_view why) const {
    return Error("Comanda " + command_ + ": argumentul " + std::string(key) + " trebuie să fie " +
                 std::string(why) + ".");
}

Result<std::string> PageArgs::text(std::string_view key) const {
    const JsonNode *v = find(key);
    if (!v)
        return missing(key);
    if (v->kind != JsonKind::String)
        return invalid(key, "un text");
    return v->text;
}

Result<std::optional<std::string>> PageArgs::optionalText(std::string_view key) const {
    const JsonNode *v = find(key);
    // A missing key and an explicit null mean the same here, while the required getter reports
    // null as a wrong kind.
    if (!v || v->isNull())
        return std::optional<std::string>();
    if (v->kind != JsonKind::String)
        return invalid(key, "un text sau null");
    return std::optional<std::string>(v->text);
}

Result<bool> PageArgs::boolean(std::string_view key) const {
    const JsonNode *v = find(key);
    if (!v)
        return missing(key);
    if (v->kind != JsonKind::Bool)
        return invalid(key, "true sau false");
    return v->boolean;
}

Result<uint64_t> PageArgs::unsignedNumber(std::string_view key, uint64_t max,
                                          std::string_view typeName) const {
    const JsonNode *v = find(key);
    if (!v)
        return missing(key);
    auto n = JsonToUint(*v, max, typeName);
    // The converter's own error is replaced by the accepted range, so a `max` of 65535 reads "de
    // la 0 la 65535".
    if (!n.ok())
        return invalid(key, "un număr întreg de la 0 la " + std::to_string(max));
    return *n;
}

Result<std::optional<uint64_t>> PageArgs::optionalUnsigned(std::string_view key, uint64_t max,
                                                           std::string_view typeName) const {
    const JsonNode *v = find(key);
    if (!v || v->isNull())
        return std::optional<uint64_t>();
    auto n = JsonToUint(*v, max, typeName);
    if (!n.ok())
        return invalid(key, "un număr întreg de la 0 la " + std::to_string(max) + " sau null");
    return std::optional<uint64_t>(*n);
}

// Makes no check of the kind, so a null argument counts as present. The node belongs to this
// object's tree and must not be used after it.
Result<const JsonNode *> PageArgs::value(std::string_view key) const {
    const JsonNode *v = find(key);
    if (!v)
        return missing(key);
    return v;
}

} // namespace morvane::app

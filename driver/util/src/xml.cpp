/*
 * Reads a whole XML document with expat and passes its elements to a handler, with namespace
 * prefixes removed. Expat calls back with a ReadState, through which the callbacks reach the
 * handler or record a refusal and stop the parser. ReadStrictXml then turns the refusal or expat's
 * own error into the result. Elements reach the handler while parsing goes on, so it may have seen
 * part of a document that ends in an error.
 */
#include "morvane/util/xml.h"

#include <fmt/format.h>

#include <climits>
#include <memory>
#include <optional>

#include "expat_library.h"
#include "morvane/core/text.h"

namespace morvane::util {

namespace {

std::string_view localName(const XML_Char *qualified) {
    std::string_view name(qualified);
    // "a:b" gives "b". The result is a view into expat's memory, valid only during the callback.
    auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// What the expat callbacks share: the caller's handler and the first refusal of our own.
struct ReadState {
    const ExpatLibrary *expat = nullptr;
    XML_Parser parser = nullptr;
    XmlElementHandler *handler = nullptr;
    std::optional<std::string> refusal;

    void refuse(std::string why) {
        // Callbacks may still arrive after a stop, so the first reason is kept.
        if (!refusal)
            refusal = std::move(why);
        expat->XML_StopParser(parser, XML_FALSE);
    }
};

void onStart(void *data, const XML_Char *name, const XML_Char **attrs) {
    auto &st = *static_cast<ReadState *>(data);
    XmlAttributes attributes;
    // Expat gives names and values in turn, ended by a null.
    for (size_t i = 0; attrs[i] && attrs[i + 1]; i += 2)
        attributes.emplace_back(std::string(localName(attrs[i])), attrs[i + 1]);
    st.handler->startElement(localName(name), attributes);
}

void onEnd(void *data, const XML_Char *name) {
    static_cast<ReadState *>(data)->handler->endElement(localName(name));
}

// The parser is created with UTF-8 fixed, which overrides the declared encoding, so a different
// declaration is refused here rather than ignored.
void onDeclaration(void *data, const XML_Char *version, const XML_Char *encoding, int) {
    auto &st = *static_cast<ReadState *>(data);
    if (version && std::string_view(version) != "1.0")
        st.refuse(
            fmt::format("unsupported version {}; only version 1.0 is supported", quote(version)));
    else if (encoding && !equalFold(encoding, "UTF-8"))
        st.refuse(fmt::format("encoding {} declared; only UTF-8 is read", quote(encoding)));
}

void onDoctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int) {
    static_cast<ReadState *>(data)->refuse("document type declarations are not read");
}

void onEntityDeclaration(void *data, const XML_Char *, int, const XML_Char *, int, const XML_Char *,
                         const XML_Char *, const XML_Char *, const XML_Char *) {
    static_cast<ReadState *>(data)->refuse("entity declarations are not read");
}

int onExternalEntity(XML_Parser, const XML_Char *, const XML_Char *, const XML_Char *,
                     const XML_Char *) {
    // Expat treats this value as a failed entity and ends the parse with an error.
    return XML_STATUS_ERROR;
}

} // namespace

Status ReadStrictXml(std::string_view text, XmlElementHandler &handler) {
    // XML_Parse takes the length as an int.
    if (text.size() > static_cast<size_t>(INT_MAX))
        return Error("document too large");
    const ExpatLibrary *expat = TRY(OpenExpat());
    std::unique_ptr<XML_ParserStruct, decltype(expat->XML_ParserFree)> parser(
        expat->XML_ParserCreate("UTF-8"), expat->XML_ParserFree);
    if (!parser)
        return Error("XML reader could not be created");
    ReadState st{expat, parser.get(), &handler, std::nullopt};
    expat->XML_SetUserData(parser.get(), &st);
    expat->XML_SetElementHandler(parser.get(), onStart, onEnd);
    expat->XML_SetXmlDeclHandler(parser.get(), onDeclaration);
    expat->XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
    expat->XML_SetEntityDeclHandler(parser.get(), onEntityDeclaration);
    expat->XML_SetExternalEntityRefHandler(parser.get(), onExternalEntity);
    expat->XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    auto status =
        expat->XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
    // Looked at before the status, since a stopped parse also reports an error, with a text that
    // says less.
    if (st.refusal)
        return Error(*st.refusal);
    if (status != XML_STATUS_OK)
        return Error(fmt::format("XML syntax error on line {}: {}",
                                 expat->XML_GetCurrentLineNumber(parser.get()),
                                 expat->XML_ErrorString(expat->XML_GetErrorCode(parser.get()))));
    return okStatus();
}

} // namespace morvane::util

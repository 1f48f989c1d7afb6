#include "morvane/util/expat_library.h"

#include "library_symbols.h"

namespace morvane::util {

Result<const ExpatLibrary *> OpenExpatLibrary(const char *soname) {
    return detail::OpenSymbolTable<ExpatLibrary>(
        soname, "libexpat", [](ExpatLibrary &lib, auto bind) {
            bind(lib.parserCreate, "XML_ParserCreate");
            bind(lib.parserFree, "XML_ParserFree");
            bind(lib.setUserData, "XML_SetUserData");
            bind(lib.setElementHandler, "XML_SetElementHandler");
            bind(lib.setXmlDeclHandler, "XML_SetXmlDeclHandler");
            bind(lib.setStartDoctypeDeclHandler, "XML_SetStartDoctypeDeclHandler");
            bind(lib.setEntityDeclHandler, "XML_SetEntityDeclHandler");
            bind(lib.setExternalEntityRefHandler, "XML_SetExternalEntityRefHandler");
            bind(lib.setParamEntityParsing, "XML_SetParamEntityParsing");
            bind(lib.parse, "XML_Parse");
            bind(lib.stopParser, "XML_StopParser");
            bind(lib.currentLineNumber, "XML_GetCurrentLineNumber");
            bind(lib.errorCode, "XML_GetErrorCode");
            bind(lib.errorString, "XML_ErrorString");
        });
}

Result<const ExpatLibrary *> OpenExpat() {
    static const Result<const ExpatLibrary *> opened = OpenExpatLibrary(MORVANE_EXPAT_SONAME);
    return opened;
}

} // namespace morvane::util

// Expat, opened the first time the driver reads an XML document (the ANAF files of a device's
// memory). Linked in, it would load with every start of the driver, and most starts read none.
#pragma once

#include <expat.h>

#include "morvane/core/result.h"

namespace morvane::util {

// The Expat functions the driver calls, with the signatures of Expat's own header.
struct ExpatLibrary {
    decltype(&::XML_ParserCreate) parserCreate;
    decltype(&::XML_ParserFree) parserFree;
    decltype(&::XML_SetUserData) setUserData;
    decltype(&::XML_SetElementHandler) setElementHandler;
    decltype(&::XML_SetXmlDeclHandler) setXmlDeclHandler;
    decltype(&::XML_SetStartDoctypeDeclHandler) setStartDoctypeDeclHandler;
    decltype(&::XML_SetEntityDeclHandler) setEntityDeclHandler;
    decltype(&::XML_SetExternalEntityRefHandler) setExternalEntityRefHandler;
    decltype(&::XML_SetParamEntityParsing) setParamEntityParsing;
    decltype(&::XML_Parse) parse;
    decltype(&::XML_StopParser) stopParser;
    decltype(&::XML_GetCurrentLineNumber) currentLineNumber;
    decltype(&::XML_GetErrorCode) errorCode;
    decltype(&::XML_ErrorString) errorString;
};

// The library, opened once for the whole process (from any thread); an error says why it cannot
// be used, the same error on every call.
Result<const ExpatLibrary *> OpenExpat();

// The library under another file name, opened anew: for the checks of what a missing or a
// wrong library reports.
Result<const ExpatLibrary *> OpenExpatLibrary(const char *soname);

} // namespace morvane::util

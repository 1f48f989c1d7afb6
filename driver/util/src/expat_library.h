// Expat, opened the first time the driver reads an XML document (the ANAF files of a device's
// memory). Linked in, it would load with every start of the driver, and most starts read none.
// Private to util: the rest of the driver calls ReadStrictXml (morvane/util/xml.h).
#pragma once

#include <expat.h>

#include "library_symbols.h"

// The Expat functions the driver calls.
#define MORVANE_EXPAT_FUNCTIONS(X)                                                                 \
    X(XML_ParserCreate)                                                                            \
    X(XML_ParserFree)                                                                              \
    X(XML_SetUserData)                                                                             \
    X(XML_SetElementHandler)                                                                       \
    X(XML_SetXmlDeclHandler)                                                                       \
    X(XML_SetStartDoctypeDeclHandler)                                                              \
    X(XML_SetEntityDeclHandler)                                                                    \
    X(XML_SetExternalEntityRefHandler)                                                             \
    X(XML_SetParamEntityParsing)                                                                   \
    X(XML_Parse)                                                                                   \
    X(XML_StopParser)                                                                              \
    X(XML_GetCurrentLineNumber)                                                                    \
    X(XML_GetErrorCode)                                                                            \
    X(XML_ErrorString)

namespace morvane::util {

struct ExpatLibrary {
    MORVANE_EXPAT_FUNCTIONS(MORVANE_LIBRARY_MEMBER)
};

// The library, opened once for the whole process (from any thread); an error says why it cannot
// be used, the same error on every call.
Result<const ExpatLibrary *> OpenExpat();

// The library under another file name, opened anew: for the checks of what a missing or a
// wrong library reports.
Result<const ExpatLibrary *> OpenExpatLibrary(const char *soname);

} // namespace morvane::util

#include "morvane/util/expat_library.h"

#include <dlfcn.h>

#include <memory>
#include <string>

#include "library_symbols.h"

namespace morvane::util {

namespace {

Result<const ExpatLibrary *> openExpatNamed(const char *soname) {
    // Kept open for the life of the process, as the table that points into it.
    void *handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return Error(std::string("libexpat: ") + ::dlerror());
    auto lib = std::make_unique<ExpatLibrary>();
    std::string missing;
    auto bind = [&](auto &fn, const char *name) { detail::bindSymbol(handle, fn, name, missing); };
    bind(lib->parserCreate, "XML_ParserCreate");
    bind(lib->parserFree, "XML_ParserFree");
    bind(lib->setUserData, "XML_SetUserData");
    bind(lib->setElementHandler, "XML_SetElementHandler");
    bind(lib->setXmlDeclHandler, "XML_SetXmlDeclHandler");
    bind(lib->setStartDoctypeDeclHandler, "XML_SetStartDoctypeDeclHandler");
    bind(lib->setEntityDeclHandler, "XML_SetEntityDeclHandler");
    bind(lib->setExternalEntityRefHandler, "XML_SetExternalEntityRefHandler");
    bind(lib->setParamEntityParsing, "XML_SetParamEntityParsing");
    bind(lib->parse, "XML_Parse");
    bind(lib->stopParser, "XML_StopParser");
    bind(lib->currentLineNumber, "XML_GetCurrentLineNumber");
    bind(lib->errorCode, "XML_GetErrorCode");
    bind(lib->errorString, "XML_ErrorString");
    if (!missing.empty()) {
        ::dlclose(handle);
        return Error(std::string("libexpat: ") + soname + " lacks " + missing);
    }
    return lib.release();
}

} // namespace

Result<const ExpatLibrary *> OpenExpatLibrary(const char *soname) { return openExpatNamed(soname); }

Result<const ExpatLibrary *> OpenExpat() {
    static const Result<const ExpatLibrary *> opened = openExpatNamed(MORVANE_EXPAT_SONAME);
    return opened;
}

} // namespace morvane::util

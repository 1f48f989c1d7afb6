/*
 * Loads libexpat into a table of function pointers; OpenExpat keeps its first result, success or
 * error, and returns that from then on.
 */
#include "expat_library.h"

namespace morvane::util {

Result<const ExpatLibrary *> OpenExpatLibrary(const char *soname) {
    return detail::OpenSymbolTable<ExpatLibrary>(
        soname, "libexpat",
        [](ExpatLibrary &lib, auto bind) { MORVANE_EXPAT_FUNCTIONS(MORVANE_LIBRARY_BIND) });
}

Result<const ExpatLibrary *> OpenExpat() {
    static const Result<const ExpatLibrary *> opened = OpenExpatLibrary(MORVANE_EXPAT_SONAME);
    return opened;
}

} // namespace morvane::util

/*
 * Binds zlib's functions into a table at run time; `OpenZlib` keeps its first result, error
 * included, in a static that C++ initializes thread-safely.
 */
#include "zlib_library.h"

namespace morvane::util {

Result<const ZlibLibrary *> OpenZlibLibrary(const char *soname) {
    return detail::OpenSymbolTable<ZlibLibrary>(soname, "zlib", [](ZlibLibrary &lib, auto bind) {
        MORVANE_ZLIB_FUNCTIONS(MORVANE_LIBRARY_BIND)
    });
}

Result<const ZlibLibrary *> OpenZlib() {
    static const Result<const ZlibLibrary *> opened = OpenZlibLibrary(MORVANE_ZLIB_SONAME);
    return opened;
}

} // namespace morvane::util

#include "morvane/util/zlib_library.h"

#include "library_symbols.h"

namespace morvane::util {

Result<const ZlibLibrary *> OpenZlibLibrary(const char *soname) {
    return detail::OpenSymbolTable<ZlibLibrary>(soname, "zlib", [](ZlibLibrary &lib, auto bind) {
        bind(lib.deflateInit2Versioned, "deflateInit2_");
        bind(lib.deflate, "deflate");
        bind(lib.deflateEnd, "deflateEnd");
        bind(lib.inflateInit2Versioned, "inflateInit2_");
        bind(lib.inflate, "inflate");
        bind(lib.inflateEnd, "inflateEnd");
        bind(lib.crc32, "crc32");
    });
}

Result<const ZlibLibrary *> OpenZlib() {
    static const Result<const ZlibLibrary *> opened = OpenZlibLibrary(MORVANE_ZLIB_SONAME);
    return opened;
}

} // namespace morvane::util

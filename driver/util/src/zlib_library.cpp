#include "morvane/util/zlib_library.h"

#include <dlfcn.h>

#include <memory>
#include <string>

#include "library_symbols.h"

namespace morvane::util {

namespace {

Result<const ZlibLibrary *> openZlibNamed(const char *soname) {
    // Kept open for the life of the process, as the table that points into it.
    void *handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return Error(std::string("zlib: ") + ::dlerror());
    auto lib = std::make_unique<ZlibLibrary>();
    std::string missing;
    auto bind = [&](auto &fn, const char *name) { detail::bindSymbol(handle, fn, name, missing); };
    bind(lib->deflateInit2Versioned, "deflateInit2_");
    bind(lib->deflate, "deflate");
    bind(lib->deflateEnd, "deflateEnd");
    bind(lib->inflateInit2Versioned, "inflateInit2_");
    bind(lib->inflate, "inflate");
    bind(lib->inflateEnd, "inflateEnd");
    bind(lib->crc32, "crc32");
    if (!missing.empty()) {
        ::dlclose(handle);
        return Error(std::string("zlib: ") + soname + " lacks " + missing);
    }
    return lib.release();
}

} // namespace

Result<const ZlibLibrary *> OpenZlibLibrary(const char *soname) { return openZlibNamed(soname); }

Result<const ZlibLibrary *> OpenZlib() {
    static const Result<const ZlibLibrary *> opened = openZlibNamed(MORVANE_ZLIB_SONAME);
    return opened;
}

} // namespace morvane::util

// zlib, opened the first time the driver packs a folder into a ZIP archive or unpacks a
// release archive. Linked in, it would load with every start of the driver, and most starts
// do neither. Private to util: the rest of the driver calls morvane/util/compression.h.
#pragma once

#include <zlib.h>

#include "library_symbols.h"

// The zlib functions the driver calls. deflateInit2 and inflateInit2 are macros over the
// versioned functions: `startDeflate` and `startInflate` pass the version and stream size of
// the header the driver was built with.
#define MORVANE_ZLIB_FUNCTIONS(X)                                                                  \
    X(deflateInit2_)                                                                               \
    X(deflate)                                                                                     \
    X(deflateEnd)                                                                                  \
    X(inflateInit2_)                                                                               \
    X(inflate)                                                                                     \
    X(inflateEnd)                                                                                  \
    X(crc32)

namespace morvane::util {

struct ZlibLibrary {
    MORVANE_ZLIB_FUNCTIONS(MORVANE_LIBRARY_MEMBER)

    int startDeflate(z_stream *z, int level, int method, int windowBits, int memLevel,
                     int strategy) const {
        return deflateInit2_(z, level, method, windowBits, memLevel, strategy, ZLIB_VERSION,
                             static_cast<int>(sizeof(z_stream)));
    }
    int startInflate(z_stream *z, int windowBits) const {
        return inflateInit2_(z, windowBits, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
    }
};

// The library, opened once for the whole process (from any thread); an error says why it cannot
// be used, the same error on every call.
Result<const ZlibLibrary *> OpenZlib();

// The library under another file name, opened anew: for the checks of what a missing or a
// wrong library reports.
Result<const ZlibLibrary *> OpenZlibLibrary(const char *soname);

} // namespace morvane::util

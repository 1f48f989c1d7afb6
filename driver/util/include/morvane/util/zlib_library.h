// zlib, opened the first time the driver packs a folder into a ZIP archive or unpacks a
// release archive. Linked in, it would load with every start of the driver, and most starts
// do neither.
#pragma once

#include <zlib.h>

#include "morvane/core/result.h"

namespace morvane::util {

// The zlib functions the driver calls, with the signatures of zlib's own header. zlib's
// deflateInit2 and inflateInit2 are macros over the versioned functions: `startDeflate` and
// `startInflate` pass the version and stream size of the header the driver was built with.
struct ZlibLibrary {
    decltype(&::deflateInit2_) deflateInit2Versioned;
    decltype(&::deflate) deflate;
    decltype(&::deflateEnd) deflateEnd;
    decltype(&::inflateInit2_) inflateInit2Versioned;
    decltype(&::inflate) inflate;
    decltype(&::inflateEnd) inflateEnd;
    decltype(&::crc32) crc32;

    int startDeflate(z_stream *z, int level, int method, int windowBits, int memLevel,
                     int strategy) const {
        return deflateInit2Versioned(z, level, method, windowBits, memLevel, strategy,
                                     ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
    }
    int startInflate(z_stream *z, int windowBits) const {
        return inflateInit2Versioned(z, windowBits, ZLIB_VERSION,
                                     static_cast<int>(sizeof(z_stream)));
    }
};

// The library, opened once for the whole process (from any thread); an error says why it cannot
// be used, the same error on every call.
Result<const ZlibLibrary *> OpenZlib();

// The library under another file name, opened anew: for the checks of what a missing or a
// wrong library reports.
Result<const ZlibLibrary *> OpenZlibLibrary(const char *soname);

} // namespace morvane::util

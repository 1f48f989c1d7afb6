#include "crypto_library.h"

namespace morvane::util {

Result<const CryptoLibrary *> OpenCryptoLibrary(const char *soname) {
    // Kept open for the life of the process: keys and digest contexts may outlive any caller.
    return detail::OpenSymbolTable<CryptoLibrary>(
        soname, "libcrypto",
        [](CryptoLibrary &lib, auto bind) { MORVANE_CRYPTO_FUNCTIONS(MORVANE_LIBRARY_BIND) });
}

Result<const CryptoLibrary *> OpenCrypto() {
    static const Result<const CryptoLibrary *> opened = OpenCryptoLibrary(MORVANE_CRYPTO_SONAME);
    return opened;
}

} // namespace morvane::util

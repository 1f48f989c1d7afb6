// The functions of a library opened at its first use, looked up one by one.
#pragma once

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace morvane::util::detail {

// Points `fn` at the function `name` of the open library `handle`, typed as the caller's
// declaration; a name the library lacks is added to the list `missing`.
template <class Fn> void bindSymbol(void *handle, Fn &fn, const char *name, std::string &missing) {
    void *p = ::dlsym(handle, name);
    if (!p)
        missing += (missing.empty() ? "" : ", ") + std::string(name);
    fn = reinterpret_cast<std::remove_reference_t<Fn>>(p);
}

} // namespace morvane::util::detail

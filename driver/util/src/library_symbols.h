// The functions of a library opened at its first use, looked up one by one. Each table is
// generated from one list of the library's function names (crypto_library.h, curl_library.h,
// zlib_library.h, expat_library.h): a name is written once, its type is the one the library's
// own header declares, and the member bears the function's name.
#pragma once

#include <dlfcn.h>

#include <memory>
#include <string>
#include <type_traits>

#include "morvane/core/result.h"

// One member of a table: the function `fn`, typed as its declaration in the library's header.
// (`fn` is a name, qualified and declared here: it cannot stand in parentheses.)
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define MORVANE_LIBRARY_MEMBER(fn) decltype(&::fn) fn = nullptr;
// One look-up of `OpenSymbolTable`'s `bindAll(lib, bind)`.
#define MORVANE_LIBRARY_BIND(fn) bind(lib.fn, #fn);

namespace morvane::util::detail {

// Points `fn` at the function `name` of the open library `handle`, typed as the caller's
// declaration; a name the library lacks is added to the list `missing`.
template <class Fn> void bindSymbol(void *handle, Fn &fn, const char *name, std::string &missing) {
    void *p = ::dlsym(handle, name);
    if (!p)
        missing += (missing.empty() ? "" : ", ") + std::string(name);
    fn = reinterpret_cast<std::remove_reference_t<Fn>>(p);
}

// Opens the library `soname` and fills a new table `Lib` through `bindAll(table, bind)`, where
// `bind(fn, name)` points one member at its function. The library and the table are kept for
// the life of the process (the table points into the library). `label` begins every error: the
// library cannot be opened, or it lacks functions (their names listed).
template <class Lib, class BindAll>
Result<const Lib *> OpenSymbolTable(const char *soname, const char *label, BindAll bindAll) {
    void *handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return Error(std::string(label) + ": " + ::dlerror());
    auto lib = std::make_unique<Lib>();
    std::string missing;
    bindAll(*lib, [&](auto &fn, const char *name) { bindSymbol(handle, fn, name, missing); });
    if (!missing.empty()) {
        ::dlclose(handle);
        return Error(std::string(label) + ": " + soname + " lacks " + missing);
    }
    return lib.release();
}

} // namespace morvane::util::detail

// Discard(outcome, why): drops the outcome of a call on purpose. `why` tells the reader, at the
// call, why nothing is left to do with a failure there (it is only read, never kept), so that a
// dropped Result, a dropped return value and an ignored system call all say why in one form.
#pragma once

#include <string_view>

namespace morvane {

template <class T> constexpr void Discard(T && /*outcome*/, std::string_view /*why*/) noexcept {}

} // namespace morvane

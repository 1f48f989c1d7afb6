#include "morvane/receipt/code128.h"

#include <algorithm>
#include <vector>

namespace morvane::receipt {

int code128Symbols(std::string_view text) {
    constexpr int kUnreached = 1 << 30;
    size_t n = text.size();
    // a[i]: fewest symbols for the first i bytes ending in the character set; c[i]: in the
    // numeric set.
    std::vector<int> a(n + 1, kUnreached), c(n + 1, kUnreached);
    a[0] = c[0] = 0;
    auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    for (size_t i = 0; i < n; ++i) {
        a[i] = std::min(a[i], c[i] + 1);
        c[i] = std::min(c[i], a[i] + 1);
        a[i + 1] = std::min(a[i + 1], a[i] + 1);
        if (i + 1 < n && digit(i) && digit(i + 1))
            c[i + 2] = std::min(c[i + 2], c[i] + 1);
    }
    return std::min(a[n], c[n]);
}

} // namespace morvane::receipt

// The payment codes of a Datecs total line, read through the configured payment mapping.
#pragma once

#include <string>
#include <string_view>

#include "morvane/config/config.h"

namespace morvane::receipt {

// The payment code for a payment type (the digit 0 to 8 of a total line): the mapping entry
// whose position equals the type gives its payment name, and the code is that name's number
// in the payment-name table (0 for a name outside it). When no entry holds the position, the
// type is its own code, as in the default mapping.
std::string transformareTipPlataConformMapare(const ListaModalitatiDePlata &mapping,
                                              std::string_view type);
// The position, in decimal, of the entry whose payment name equals `name` ignoring case;
// empty when there is none.
std::string extragePozitiePlataDinMapare(const ListaModalitatiDePlata &mapping,
                                         std::string_view name);

} // namespace morvane::receipt

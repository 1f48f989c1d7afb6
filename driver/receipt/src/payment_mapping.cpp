/*
 * Translates payment types through the configured mapping: a position becomes the one the built-in
 * table gives for its method, and a method name becomes its configured position. Null entries are
 * skipped and the first match decides.
 */
#include "morvane/receipt/payment_mapping.h"

#include "line_fields.h"
#include "morvane/core/text.h"

namespace morvane::receipt {

std::string transformareTipPlataConformMapare(const ListaModalitatiDePlata &mapping,
                                              std::string_view type) {
    auto position = detail::parseWholeNumber(trimSpace(type));
    if (!position)
        return std::string(trimSpace(type));
    for (const auto &entry : mapping) {
        if (!entry || entry->Pozitie != *position)
            continue;
        std::string name = toUpperAscii(entry->Modalitate);
        for (const auto &row : kPaymentMethodTable)
            if (name == row.name)
                return std::to_string(row.position);
        // A mapped method unknown to the table gives "0", whereas a number with no mapping is
        // returned unchanged below.
        return "0";
    }
    return std::to_string(*position);
}

std::string extragePozitiePlataDinMapare(const ListaModalitatiDePlata &mapping,
                                         std::string_view name) {
    for (const auto &entry : mapping)
        if (entry && equalFold(entry->Modalitate, name))
            return std::to_string(entry->Pozitie);
    return "";
}

} // namespace morvane::receipt

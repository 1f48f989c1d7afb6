// Receipt helpers shared by receipt files and JSON receipts: the numbers of a closed receipt,
// the cancel of an open fiscal receipt and the Daisy department and article numbering. The
// caller holds the device lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/device/conn.h"

namespace morvane::receipt {

// The numbers of a closed fiscal receipt (texts, empty when the device did not give them; on a
// Daisy device only NumarTotaleBonuriZ is filled).
struct InformatiiNumarBon {
    // The client's receipt identifier; set only by the bulk route.
    std::string Uuid;
    std::string NumarBonCurent;
    std::string NumarRaportZ;
    std::string NumarTotaleBonuriZ;

    bool operator==(const InformatiiNumarBon &) const = default;
};

// Cancels the open fiscal receipt with the family's cancel command. True only when the device
// accepted it (false on a link failure or no answer). Nothing is sent, and false, once the stop
// closed the link for good.
bool anulareBonFiscalDeschisDatecsDaisy(device::ReadWriteCloserConn &link);

// The Daisy department identifier of a VAT index and a unit index: v × u when u is 10 or more,
// else the digits of v followed by those of u (v 1, u 0 give "10").
std::string genereazaIdentificatorDepartament(int64_t vatIndex, int64_t unitIndex);
// A uniformly drawn article number from 1 to 29499, from a generator seeded afresh.
int64_t genereazaNumarPlu();
// Whether an entry equals the identifier, both trimmed, letter case ignored.
bool existaDepartamentInLista(std::string_view identifier, const std::vector<std::string> &list);

} // namespace morvane::receipt

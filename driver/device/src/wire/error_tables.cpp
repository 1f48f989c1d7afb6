/*
 * Holds the Daisy status and error texts and answers lookups for both codecs. Datecs codes are
 * strings found through a hash index built on first use, while Daisy bits and numbers are searched
 * for in small constant arrays. A failed lookup is reported as an empty view, a null pointer or an
 * empty optional, and the decoders choose what to do with it. Results refer to storage that is not
 * freed, so callers need not copy them.
 */
#include "morvane/device/error_tables.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

namespace morvane::device {

namespace {

// The first column is byte * 8 + bit, so byte 4 bit 2 is 34. The last column reaches callers
// unchanged as a message's statusCode, mixed capitals included, so respelling it changes what they
// see. Entries 24 to 30 are not used when an answer is decoded, because the Daisy codec reads byte
// 3 as an error number.
constexpr std::array<DaisyStatusEntry, 28> kDaisyStatusTable{{
    {0, "Eroare de sintaxa", "byte0Bit0"},
    {1, "Comanda trimisa este invalida", "byte0Bit1"},
    {2, "Ceasul in timp real nu este sincronizat", "byte0Bit2"},
    {4, "Probleme in mecanismul de printare", "byte0Bit4"},
    {8, "Overflow of sum fields", "byte1Bit0"},
    {9, "Comanda trimisa nu este permisa in acest mod de functionare", "byte1Bit1"},
    {10,
     "Au trecut mai mult de 24 de ore de la ultimul raport Z. Va rog sa tipariti raportul Z "
     "(Reset memory)",
     "Byte1Bit2"},
    {14, "Parola incorecta", "Byte1Bit6"},
    {16, "Lipsa hartie! Va rugam schimbati rola!", "Byte2Bit0"},
    {17, "Hartie insuficienta", "Byte2Bit1"},
    {18, "Hartie insuficienta (control tape)", "Byte2Bit2"},
    {20, "Hartie insuficienta in EJT", "Byte2Bit4"},
    {24, "Error number of Fiscal device", "Byte3Bit0"},
    {25, "Error number of Fiscal device", "Byte3Bit1"},
    {26, "Error number of Fiscal device", "Byte3Bit2"},
    {27, "Error number of Fiscal device", "Byte3Bit3"},
    {28, "Error number of Fiscal device", "Byte3Bit4"},
    {29, "Error number of Fiscal device", "Byte3Bit5"},
    {30, "Error number of Fiscal device", "Byte3Bit6"},
    {32, "Eroare de inregistrare in memoria fiscala", "Byte4Bit0"},
    {34, "Inregistrare invalida in memoria fiscala", "Byte4Bit2"},
    {36, "Memoria fiscala este plina", "Byte4Bit4"},
    {37, "Eroare fiscala generala", "Byte4Bit5"},
    {40, "Fiscal memory overflow", "byte5Bit0"},
    {43, "Fiscal device in use", "byte5Bit3"},
    {44, "Tax rate is programmed", "byte5Bit4"},
    {45, "MRC is programmed", "byte5Bit5"},
    {46, "Check header changed", "byte5Bit6"},
}};

// Bits that are not reported even when set. Bits 43 to 46 also have texts above, and this list
// wins because it is checked before the lookup. The array size must match the list: a larger one
// would be filled up with zeros and so silence bit 0, the syntax error.
constexpr std::array<int, 23> kIgnoredDaisyStatusBits{
    3, 5, 6, 7, 11, 12, 13, 15, 19, 21, 22, 31, 33, 35, 38, 39, 41, 42, 43, 44, 45, 46, 47};

// Keyed by the low seven bits of status byte 3, so a number above 127 could not be reached from an
// answer. Entry 0 is the fallback text for numbers missing here, and the Daisy codec dereferences
// its lookup without a check, so it must not be removed.
constexpr std::array<DaisyErrorEntry, 45> kDaisyErrorTable{{
    {0, "EROARE_NEDOCUMENTATA"},
    {3, "Nu se mai pot face vanzari pe acest bon"},
    {4, "Nu mai poti face plati pe acest bon"},
    {5, "Incercare de efectuare tranzactie cu suma zero"},
    {6, "Incercare de vanzare, dupa ce plata a fost initiata"},
    {7, "Este interzisa aceasta operatie"},
    {11, "A fost depasit numarul de cifre dupa punctul zecimal"},
    {14, "Simbol incorect pentru codul de bare, aceasta trebuie sa contina numai numere"},
    {15, "Ati introdus mai multe simboluri decat cele permise (puncte)"},
    {16, "Ati introdus mai multe simboluri decat cele permise"},
    {19, "Bonul este deschis"},
    {20, "In acest caz particular, tasta apasata nu are functie"},
    {21, "Valoarea este in afara limitelor permise"},
    {22, "Operatie interzisa - verifica parametrul sistem 8"},
    {23, "Incercare de anulare dupa un discount/adaos facut pe subtotal"},
    {24, "Incercare de anulare pentru o tranzactie inexistenta"},
    {25, "Incercare de inchidere bon fara a avea o vanzare"},
    {26, "Incercare de vanzare articole PLU fara a avea cantitate vanduta pe stoc"},
    {27, "Comunicare incorecta cu cantarul electric LElic"},
    {30, "Memoria fiscala este plina"},
    {38, "Codul CIF este incorect"},
    {41, "Cod de bare incorect (suma de control gresita)"},
    {42, "Incercare de vanzare cu cod de bare nul"},
    {43, "Attempt to program with a weight barcode"},
    {44, "Incercare de vanzare cu un cod de bare neprogramat"},
    {45, "Incercare de programare a unui cod de bare existent"},
    {61, "Cardul SD este defect"},
    {66, "Parola de operator este incorecta"},
    {70, "Memoria fiscala nu este prezenta"},
    {71, "Date incorecte in memoria fiscala"},
    {72, "Eroare la scrierea datelor in memoria fiscala"},
    {81, "Faceti raportul fiscal zilnic"},
    {82, "Au trecut mai mult de 24 ore fara sa fie facut raport fiscal zilnic"},
    {83, "Raportul de operatori este plin"},
    {84, "Raportul pe articole PLU este plin"},
    {91, "Raportul fiscal zilnic nu a fost facut"},
    {92, "Raportul pe operatori nu a fost resetat"},
    {93, "Raportul pe articole PLU nu a fost resetat"},
    {97, "Acest camp nu poate fi modificat"},
    {98, "Nu exista Certificat Digital instalat in AMEF"},
    {108, "Incercare de introducere a unei parole gresite"},
    {123, "Cardul SD intern al Jurnalului Electronic este defect"},
    {124, "Cardul SD intern al Jurnalului Electronic a fost schimbat"},
    {125, "Cardul SD extern folosit pentru salvarea informatiilor din casa de marcat nu este "
          "acceptat"},
    {126, "Cardul SD intern al Jurnalului Electronic este plin. Cardul trebuie inlocuit"},
}};

// The map is built once, on the first call, and C++ makes that initialisation thread-safe. It is
// deliberately not deleted, so lookups still work while other static objects are being destroyed.
const std::unordered_map<std::string_view, std::string_view> &deviceErrorIndex() {
    static const auto *index = [] {
        auto *m = new std::unordered_map<std::string_view, std::string_view>();
        // Keys and texts are views into the table, so the table's storage must last as long as the
        // program. emplace keeps the first entry when a code occurs twice.
        for (const auto &e : DeviceErrorTable())
            m->emplace(e.code, e.text);
        return m;
    }();
    return *index;
}

} // namespace

// An empty view means the code is unknown; decode relies on this to leave the message out.
std::string_view DeviceErrorText(std::string_view code) {
    const auto &index = deviceErrorIndex();
    auto it = index.find(code);
    return it == index.end() ? std::string_view{} : it->second;
}

std::span<const DaisyStatusEntry> DaisyStatusTable() { return kDaisyStatusTable; }

// Returns a pointer into the constant table, or null for a bit with no text. Bit 23, for example,
// is neither listed nor ignored, and it goes unreported only because of that null.
const DaisyStatusEntry *DaisyStatusLookup(int bit) {
    for (const auto &e : kDaisyStatusTable)
        if (e.bit == bit)
            return &e;
    return nullptr;
}

std::span<const int> IgnoredDaisyStatusBits() { return kIgnoredDaisyStatusBits; }

// Tests only the ignore list: false does not mean that the bit has a text, so callers still need
// DaisyStatusLookup.
bool IsIgnoredDaisyStatusBit(int bit) {
    return std::find(kIgnoredDaisyStatusBits.begin(), kIgnoredDaisyStatusBits.end(), bit) !=
           kIgnoredDaisyStatusBits.end();
}

std::span<const DaisyErrorEntry> DaisyErrorTable() { return kDaisyErrorTable; }

// An unlisted number such as 1 gives nullopt rather than the text of entry 0, which leaves the
// fallback to the caller and lets it tell the two cases apart.
std::optional<std::string_view> DaisyErrorText(unsigned number) {
    for (const auto &e : kDaisyErrorTable)
        if (e.number == number)
            return e.text;
    return std::nullopt;
}

} // namespace morvane::device

// The answer a stored-memory command gives: a Datecs result code ("0", or a six-digit negative
// code) and the data fields that follow it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devsim::store {

// Result codes of the Datecs error table that the stored memory answers with.
inline constexpr std::string_view kCodeOk = "0";
inline constexpr std::string_view kCodeNoMoreData = "-100003";   // end of a chunked read
inline constexpr std::string_view kCodeGeneralError = "-100001"; // a read that broke off
inline constexpr std::string_view kCodeAccessDenied = "-101014"; // ANAF files locked
inline constexpr std::string_view kCodeNoJournalRecords = "-105000";
// "Sintaxa gresita a parametrului N." (N = 1..16, counted from 1): a field that does not read.
std::string syntaxErrorCode(int parameter);
// "Valoare incorecta a parametrului N." (N = 2..16): a field that reads but names nothing.
std::string badValueCode(int parameter);

struct Answer {
    std::string code = std::string(kCodeOk);
    std::vector<std::string> fields;

    bool ok() const { return code == kCodeOk; }
    // The answer data of a Datecs frame: the code, then every field, each ended by a TAB.
    std::string datecsData() const;

    static Answer accept(std::vector<std::string> fields = {});
    static Answer refuse(std::string_view code);
};

// Splits a Datecs request's data at its TABs; the TAB that ends the last field adds no field.
std::vector<std::string> splitFields(std::string_view data);

// A decimal number of digits only (no sign, no blanks), or nullopt.
std::optional<uint64_t> parseUnsigned(std::string_view text);

} // namespace devsim::store

#include "morvane/cli/usage.h"

#include <algorithm>
#include <vector>

#include "morvane/core/text.h"

namespace morvane::cli {

const std::string_view kUsageHeader =
    "\nModul de folosire nerezident: morvane.exe <bon.inp>\n\n"
    "Pentru modul de lucru rezident este nevoie sa editati fisierul config.json si sa scrieti "
    "la campul <rezident> valoarea true.\n"
    "*Pentru modul nerezident primul parametru trebuie sa fie calea fisierului de bon, iar "
    "restul de comenzi vor fi ignorate.\n"
    "Pentru restul de comenzi disponibile pot fi lansate doar atunci cand nu se doreste "
    "tiparirea bonului.\n\n"
    "Ca si exemplu pentru a tipari un raport X este nevoie sa apelati:\n"
    "morvane.exe -X\n\n"
    "Pentru a putea tipari un bon de test nefiscal si apoi sa scoateti un raport X apelati "
    "comanda:\n"
    "morvane.exe -n -X\n\n"
    "Optiuni:\n";

namespace {

// The word the listing shows after an option that takes a value.
std::string_view kindWord(OptionKind kind) {
    switch (kind) {
    case OptionKind::Switch:
        return "";
    case OptionKind::Text:
        return "string";
    case OptionKind::WholeNumber:
        return "int";
    case OptionKind::UnsignedNumber:
        return "uint";
    case OptionKind::DecimalNumber:
        return "float";
    }
    return "";
}

// Continuation lines of a usage text are indented by four blanks and a tab.
std::string indentUsage(std::string_view usage) {
    std::string out;
    for (char c : usage) {
        out += c;
        if (c == '\n')
            out += "    \t";
    }
    return out;
}

std::string entry(const CommandLine &defaults, const OptionSpec &option) {
    std::string line = "  -" + std::string(option.name);
    if (auto word = kindWord(option.kind()); !word.empty())
        line += " " + std::string(word);
    // A one-letter switch keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += indentUsage(option.usage);
    if (!defaults.holdsZero(option)) {
        std::string value = defaults.valueText(option);
        line += " (default ";
        line += option.kind() == OptionKind::Text ? quote(value) : value;
        line += ")";
    }
    return line + "\n";
}

} // namespace

std::string visibleDefaults() {
    // The values the options have before anything is parsed: the listing never shows what a
    // command line gave as if it were a default.
    const CommandLine defaults;
    std::vector<const OptionSpec *> visible;
    for (const auto &option : OptionTable())
        if (!option.hidden)
            visible.push_back(&option);
    std::sort(visible.begin(), visible.end(),
              [](const OptionSpec *a, const OptionSpec *b) { return a->name < b->name; });
    std::string listing;
    for (const auto *option : visible)
        listing += entry(defaults, *option);
    return listing;
}

void printVisibleDefaults(Console &console) { console.err(visibleDefaults()); }

void printUsage(Console &console) {
    console.out(kUsageHeader);
    printVisibleDefaults(console);
    console.out("\n\n");
}

} // namespace morvane::cli

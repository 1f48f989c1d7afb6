/*
 * Turns command line arguments into typed values by way of one constant table, in which an entry
 * ties a name to the OptionValues member it fills. The constructor writes the table's defaults;
 * parse then walks the raw arguments from the left through parseOne, which splits name from value,
 * and setGiven, which converts the text and records the name. Values and given names are kept
 * apart, so a default can be told from the same value typed by the user. The walk stops at the
 * first error or the first argument that is not an option, and what is left over becomes
 * positional.
 */
#include "morvane/cli/options.h"

#include <array>
#include <cassert>
#include <type_traits>

#include "morvane/core/text.h"
#include "numbers.h"

namespace morvane::cli {

namespace {

// Grouped as in the usage: general, device actions, configuration server, detection,
// machine commands and the application, cloud.
constexpr auto kOptions = std::to_array<OptionSpec>({
    {.name = "h", .target = &OptionValues::h, .usage = "Afisare instructiuni folosire\n"},
    {.name = "v", .target = &OptionValues::v, .usage = "Afisare informatii versiune curenta\n"},
    {.name = "update",
     .target = &OptionValues::update,
     .usage = "Verifica si instaleaza manual ultima versiune Morvane\n"},
    {.name = "X",
     .target = &OptionValues::X,
     .usage = "Tipareste raportul X\n",
     .deviceAction = true},
    {.name = "Z",
     .target = &OptionValues::Z,
     .usage = "Tipareste raportul Z\n",
     .deviceAction = true},
    {.name = "D",
     .target = &OptionValues::D,
     .usage = "Tipareste raportul X pe departamente\n",
     .deviceAction = true},
    {.name = "p",
     .target = &OptionValues::p,
     .usage = "Tipareste raportul Z pe articole\n",
     .deviceAction = true},
    {.name = "o",
     .target = &OptionValues::o,
     .usage = "Tipareste raportul X pe operatori\n",
     .deviceAction = true},
    {.name = "t",
     .target = &OptionValues::t,
     .usage = "Afiseaza data curenta de pe echipament\n",
     .deviceAction = true},
    {.name = "c",
     .target = &OptionValues::c,
     .usage = "Seteaza data curenta pe echipament pe baza datei din calculatorul curent\n",
     .deviceAction = true},
    {.name = "n",
     .target = &OptionValues::n,
     .usage = "Tipareste un bon nefiscal de test\n",
     .deviceAction = true},
    {.name = "nm",
     .target = &OptionValues::nm,
     .usage = "Tipareste un bon nefiscal de test cu linii multiple delimitate prin virgula\n"
              "Ex: morvane.exe -nm=\"linie1 pentru tiparit,linie2 pentru tiparit\"\n",
     .deviceAction = true},
    {.name = "s",
     .target = &OptionValues::s,
     .usage = "Tipareste informatiile de echipament\n",
     .deviceAction = true},
    {.name = "sn",
     .target = &OptionValues::sn,
     .usage = "Tipareste informatiile de retea ale echipamentului\n",
     .deviceAction = true},
    {.name = "xz",
     .target = &OptionValues::xz,
     .usage = "Exporta raportul XML dupa numerele Z, \n"
              "Ex: morvane.exe -xz=10,23, exporta raportul XML pentru Z-urile de la 10 la "
              "numarul 23.\n"
              "*Aceste fisiere vor fi exportate direct in directorul de rapoarte ANAF setat in "
              "fisierul config.json.\n",
     .deviceAction = true},
    {.name = "xd",
     .target = &OptionValues::xd,
     .usage = "Exporta raportul XML dupa data (format ZI-LUNA-AN_SCURT), \n"
              "Ex: morvane.exe -xd=01-11-18,01-12-18  exporta raportul XML pentru intervalul 1 "
              "noiembrie 2018 - 1 decembrie 2018.\n"
              "*Aceste fisiere vor fi exportate direct in directorul de rapoarte ANAF setat in "
              "fisierul config.json.\n",
     .deviceAction = true},
    {.name = "xm",
     .target = &OptionValues::xm,
     .usage = "Exporta raportul XML pentru luna precedenta. \n"
              "*Aceste fisiere vor fi exportate direct in directorul de rapoarte ANAF setat in "
              "fisierul config.json.\n",
     .deviceAction = true},
    {.name = "d",
     .target = &OptionValues::d,
     .usage = "Depunere de numerar in casa.\n"
              "Ex: morvane.exe -d=12.45 pentru depunere de 12.45 lei\n",
     .deviceAction = true},
    {.name = "r",
     .target = &OptionValues::r,
     .usage = "Retragere de numerar din casa.\n"
              "Ex: morvane.exe -r=5.75 pentru retragere de 5.75 lei\n",
     .deviceAction = true},
    {.name = "tva",
     .target = &OptionValues::tva,
     .usage = "Seteaza cotele de tva A-E (maxim 5) in ordinea trecuta. \"-\" dezactiveaza o "
              "cota, pozitiile lipsa de la final se dezactiveaza, iar o pozitie goala intre "
              "virgule devine 0%.\n"
              "Ex: morvane.exe -tva=21,11,0 seteaza A=21%, B=11%, C=0% si dezactiveaza D si "
              "E.\n"
              "Pe Datecs se afiseaza schimbarile de cote ramase pe casa. Fa raportul Z inainte "
              "de modificare.\n",
     .deviceAction = true},
    {.name = "ds",
     .target = &OptionValues::ds,
     .usage = "Deschide sertar daca acesta este conectat la echipamentul fiscal\n",
     .deviceAction = true},
    {.name = "syncstatus",
     .target = &OptionValues::syncstatus,
     .usage = "Vezi starea rapoartelor Z sincronizate cu serverul ANAF\n",
     .deviceAction = true},
    {.name = "fmz",
     .target = &OptionValues::fmz,
     .usage = "Vezi rapoartele fiscale Z din memoria casei de marcat\n"
              "Ex: morvane.exe -fmz=01-11-23,01-12-23 afiseaza raportul fiscal Z pentru "
              "intervalul 1 noiembrie 2023 - 1 decembrie 2023.",
     .deviceAction = true},
    {.name = "fmd",
     .target = &OptionValues::fmd,
     .usage = "Vezi rapoartele fiscale ca documente din memoria fiscala.\n"
              "Ex: morvane.exe -fmd=01-11-23T23:59:59,01-12-23T23:59:59 -listare -bonfiscal -> "
              "Listeaza documentele de tip bon fiscal din intervalul 1 Noiembrie 2023 - 1 "
              "decembrie 2023\n"
              "Ex: morvane.exe -fmd=01-11-23T23:59:59,01-12-23T23:59:59 -listare -raportz -> "
              "Listeaza documentele de tip raport Z din intervalul 1 Noiembrie 2023 - 1 "
              "decembrie 2023\n"
              "Ex: morvane.exe -fmd=01-11-23T23:59:59,01-12-23T23:59:59 -tiparire -bonfiscal "
              "-> Tiparire documente de tip bon fiscal din intervalul 1 Noiembrie 2023 - 1 "
              "decembrie 2023",
     .deviceAction = true},
    {.name = "listare",
     .target = &OptionValues::listare,
     .usage = "Listeaza documentele din memoria fiscala din intervalul specificat prin "
              "parametrul -fmd.\n"},
    {.name = "tiparire",
     .target = &OptionValues::tiparire,
     .usage = "Tipareste documentele din memoria fiscala din intervalul specificat prin "
              "parametrul -fmd.\n"},
    {.name = "bonfiscal",
     .target = &OptionValues::bonfiscal,
     .usage = "Listeaza/Tipareste documentele de tip bon fiscal din memoria fiscala din "
              "intervalul specificat prin parametrul -fmd.\n"},
    {.name = "raportz",
     .target = &OptionValues::raportz,
     .usage = "Listeaza/Tipareste documentele de tip raport Z din memoria fiscala din "
              "intervalul specificat prin parametrul -fmd.\n"},
    {.name = "toate",
     .target = &OptionValues::toate,
     .usage = "Listeaza/Tipareste toate documentele din jurnalul electronic, in ordinea TD, "
              "pentru intervalul -fmd.\n"},
    {.name = "start-config",
     .target = &OptionValues::startConfig,
     .usage = "Porneste pagina de configurare driver expusa doar local (127.0.0.1)\n"},
    {.name = "start-config-public",
     .target = &OptionValues::startConfigPublic,
     .usage = "Porneste pagina de configurare driver expusa pe intreaga retea\n"},
    {.name = "auto-configure-device",
     .target = &OptionValues::autoConfigureDevice,
     .usage = "Detecteaza echipamentul fiscal, actualizeaza config.json si opreste procesul\n"
              "Ex: morvane -auto-configure-device -> cauta casa pe porturile USB/COM\n"
              "Ex: morvane -auto-configure-device -conexiune=tcp -> cauta casa Datecs in "
              "reteaua locala\n"},
    {.name = "conexiune",
     .target = &OptionValues::conexiune,
     .defaultValue = "serial",
     .usage = "Tipul conexiunii cautate de -auto-configure-device: serial (USB/COM) sau tcp "
              "(retea)\n"},
    {.name = "retea",
     .target = &OptionValues::retea,
     .usage = "Reteaua cautata cu -conexiune=tcp, de cel mult /22. Implicit reteaua locala a "
              "calculatorului (/24)\n"
              "Ex: morvane -auto-configure-device -conexiune=tcp -retea=192.168.1.0/24\n"},
    {.name = "portTcp",
     .target = &OptionValues::portTcp,
     .defaultValue = "3999",
     .usage = "Portul casei cautat cu -conexiune=tcp\n"},
    {.name = "verify-device",
     .target = &OptionValues::verifyDevice,
     .usage = "Verifica echipamentul de pe portul dat si, daca raspunde, il salveaza in "
              "config.json\n"
              "Ex: morvane -verify-device=tcp://192.168.1.50:3999 sau morvane "
              "-verify-device=COM3\n"},
    {.name = "tip",
     .target = &OptionValues::tip,
     .usage = "Cu -verify-device pe un port serial: tipul casei (datecs sau daisy); implicit "
              "cel din config.json\n"},
    {.name = "viteza",
     .target = &OptionValues::viteza,
     .usage = "Cu -verify-device pe un port serial: viteza portului; implicit cea din "
              "config.json\n"},
    {.name = "faraSalvare",
     .target = &OptionValues::faraSalvare,
     .usage = "Cu -auto-configure-device sau -verify-device: afiseaza casa gasita fara sa "
              "modifice config.json\n",
     .hidden = true},
    {.name = "json",
     .target = &OptionValues::json,
     .usage = "Raspuns JSON pe stdout pentru -ports, -auto-configure-device si -verify-device\n"},
    {.name = "config-get",
     .target = &OptionValues::configGet,
     .usage = "Afiseaza config.json ca JSON, adus la versiunea curenta, fara sa-l modifice "
              "(pentru aplicatia Morvane)\n",
     .hidden = true},
    {.name = "config-set",
     .target = &OptionValues::configSet,
     .usage = "Citeste configuratia completa ca JSON de pe stdin, o valideaza si o salveaza in "
              "config.json (pentru aplicatia Morvane)\n",
     .hidden = true},
    {.name = "ports",
     .target = &OptionValues::ports,
     .usage = "Afiseaza porturile seriale (USB/COM) disponibile\n"},
    {.name = "app-server",
     .target = &OptionValues::appServer,
     .usage = "Folosit de aplicatia Morvane: porneste doar API-ul local al aplicatiei, cu "
              "driverul oprit (cere MORVANE_APP=1)\n",
     .hidden = true},
    {.name = "cloud",
     .target = &OptionValues::cloud,
     .usage = "Inroleaza sau restaureaza echipamentul in Cloud\n"},
    {.name = "code",
     .target = &OptionValues::code,
     .usage = "Codul temporar de inrolare primit din aplicatia web, folosit impreuna cu "
              "-cloud\n"},
    {.name = "uuid",
     .target = &OptionValues::uuid,
     .usage = "UUID-ul unei inrolari existente, folosit impreuna cu -cloud pentru restaurare\n"},
});

// Merges several lambdas into one visitor whose call operators compete in overload resolution. The
// member pointers held by a target do not convert into one another, so a bool member can only
// reach the bool lambda, and a new target type without its own lambda fails to compile.
template <class... F> struct Overloaded : F... { using F::operator()...; };
// Lets Overloaded{...} take its base classes from the lambdas passed in, whose types cannot be
// written out by hand.
template <class... F> Overloaded(F...) -> Overloaded<F...>;

} // namespace

// Returned for -help, which has no table entry, and passed up unchanged by parse, so a request for
// help can be told from a mistyped name. -h does have an entry and goes the normal way through
// setGiven.
const Error ErrHelp("flag: help requested");

// The span views constant storage that lasts as long as the program, so it may be kept. Its order
// is that of the table.
std::span<const OptionSpec> OptionTable() { return kOptions; }

// Names are compared exactly, and case matters: d records cash put into the drawer while D prints
// a report by departments. The name must come without dashes and without a value, as parseOne cuts
// it.
const OptionSpec *FindOption(std::string_view name) {
    // The loop goes by reference because the address of the entry is returned; a copy would be
    // gone after the round. The first match wins, so a second entry with the same name would never
    // be reached.
    for (const auto &option : kOptions)
        if (option.name == name)
            return &option;
    // Null stands for an unknown name and has to be tested before use, as parseOne does.
    return nullptr;
}

// Defaults go in through set and not setGiven, so given_ stays empty. After construction conexiune
// holds "serial" while given("conexiune") is false; it turns true once the user writes the option,
// even with the same text.
CommandLine::CommandLine() {
    for (const auto &option : kOptions) {
        // An entry without default text leaves its member at the value OptionValues starts with,
        // instead of asking a number or switch parser to read an empty text.
        if (option.defaultValue.empty())
            continue;
        // A default takes the same conversion as user text, so it has to be written the way a user
        // would type it, such as "3999" for portTcp. Only the assert reads the status, and it
        // vanishes under NDEBUG, hence the attribute.
        [[maybe_unused]] auto status = set(option, option.defaultValue);
        // A default that does not convert is a mistake in the table and not in the input, so it
        // has no path to the user.
        assert(status.ok());
    }
}

// Expects the name as the table spells it, without dashes. An option whose value was refused does
// not count, because setGiven records the name last.
bool CommandLine::given(std::string_view name) const { return given_.contains(name); }

// Reads the raw first argument and not the positional ones, so a receipt file has to stand before
// the options: "bon.txt -json" yields bon.txt, "-json bon.txt" yields nothing. An empty first
// argument has no dash and comes back as an empty name.
std::optional<std::string> CommandLine::receiptFile() const {
    // The emptiness test has to come first, since front() on an empty vector is undefined. args_
    // is empty until parse has run and when there were no arguments.
    if (args_.empty() || startsWith(args_.front(), "-"))
        return std::nullopt;
    return args_.front();
}

// Gives the value now held, be it default or typed. std::visit needs one return type from all the
// lambdas, so the bool one names std::string; its conditional alone would yield a character
// pointer.
std::string CommandLine::valueText(const OptionSpec &option) const {
    return std::visit(
        Overloaded{
            [&](bool OptionValues::*m) -> std::string { return values_.*m ? "true" : "false"; },
            [&](std::string OptionValues::*m) { return values_.*m; },
            [&](std::int64_t OptionValues::*m) { return std::to_string(values_.*m); },
            [&](std::uint64_t OptionValues::*m) { return std::to_string(values_.*m); },
            [&](double OptionValues::*m) { return floatText(values_.*m); },
        },
        option.target);
}

// Judges the value and not whether it was given: false, empty text and zero count as zero. A
// number typed as 0 is therefore the same as one never mentioned, while conexiune at its default
// "serial" does not hold zero.
bool CommandLine::holdsZero(const OptionSpec &option) const {
    return std::visit(Overloaded{
                          [&](bool OptionValues::*m) { return !(values_.*m); },
                          [&](std::string OptionValues::*m) { return (values_.*m).empty(); },
                          [&](std::int64_t OptionValues::*m) { return values_.*m == 0; },
                          [&](std::uint64_t OptionValues::*m) { return values_.*m == 0; },
                          [&](double OptionValues::*m) { return values_.*m == 0.0; },
                      },
                      option.target);
}

// Converts the text to the type of the member behind target and stores it, without touching
// given_, which is what lets the constructor share it. The lambdas name Status as return type
// because return {} gives the compiler nothing to deduce.
Status CommandLine::set(const OptionSpec &option, std::string_view value) {
    return std::visit(Overloaded{
                          [&](bool OptionValues::*m) -> Status {
                              // TRY hands a parser's error back before the assignment takes place,
                              // so a refused text leaves the former value standing. The number
                              // lambdas below rely on the same order.
                              values_.*m = TRY(detail::parseSwitchValue(value));
                              return {};
                          },
                          [&](std::string OptionValues::*m) -> Status {
                              // Text is accepted as it stands, empty included, and its content is
                              // not checked here. The copy is needed because the view points into
                              // storage owned by the caller.
                              values_.*m = std::string(value);
                              return {};
                          },
                          [&](std::int64_t OptionValues::*m) -> Status {
                              values_.*m = TRY(detail::parseWholeNumber(value));
                              return {};
                          },
                          [&](std::uint64_t OptionValues::*m) -> Status {
                              values_.*m = TRY(detail::parseUnsignedNumber(value));
                              return {};
                          },
                          [&](double OptionValues::*m) -> Status {
                              values_.*m = TRY(detail::parseDecimalNumber(value));
                              return {};
                          },
                      },
                      option.target);
}

// hasValue separates a missing value from an empty one. "-conexiune=" has a value, the empty text,
// and replaces "serial" with it; "-conexiune" as the last argument has none and is refused.
Status CommandLine::setGiven(const OptionSpec &option, std::string_view value, bool hasValue) {
    const std::string dashed = "-" + std::string(option.name);
    // A bare switch means true. With an equals sign the text after it goes to the switch parser,
    // so -name=false is read as a value and not merely as the presence of the option.
    if (option.kind() == OptionKind::Switch) {
        if (auto status = set(option, hasValue ? value : "true"); !status.ok())
            return Error("invalid boolean value " + quote(value) + " for " + dashed + ": " +
                         status.error().text());
    } else {
        // parseOne has already tried the following argument, so a value still missing here means
        // the command line ended right after the name.
        if (!hasValue)
            return Error("flag needs an argument: " + dashed);
        if (auto status = set(option, value); !status.ok())
            return Error("invalid value " + quote(value) + " for flag " + dashed + ": " +
                         status.error().text());
    }
    // Reached only after a successful conversion. Repeating an option is allowed, and the later
    // value overwrites the earlier one.
    given_.emplace(option.name);
    return {};
}

// Reads the option at args[next]; `done` when the options end there.
Status CommandLine::parseOne(const std::vector<std::string> &args, size_t &next, bool &done) {
    // The name and value views cut below may point into this string, so args must stay unchanged
    // until setGiven has stored the value.
    const std::string &arg = args[next];
    // A lone dash, an empty argument or a word without a dash ends the options. next stays on it,
    // so it becomes the first positional argument.
    if (arg.size() < 2 || arg[0] != '-') {
        done = true;
        return {};
    }
    // One dash and two mean the same, so -json and --json lead to one entry.
    size_t dashes = 1;
    if (arg[1] == '-') {
        dashes = 2;
        // A bare "--" is consumed and ends the options, which lets a positional argument begin
        // with a dash: "-- -a" leaves only "-a".
        if (arg.size() == 2) {
            ++next;
            done = true;
            return {};
        }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // At least one character follows the dashes, since shorter arguments returned above, so
    // name[0] is valid. A third dash or a missing name is refused, as in "---json" or "-=5".
    if (name[0] == '-' || name[0] == '=')
        return Error("bad flag syntax: " + arg);
    // Stepping over the name now makes next point at the argument that may serve as its value
    // further down.
    ++next;
    std::string_view value;
    bool hasValue = false;
    // Only the first equals sign splits: "-tva=21,11,0" gives the name tva and the value
    // "21,11,0", and a further sign stays in the value. The search starts at 1 because position 0
    // was ruled out above.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        hasValue = true;
        name = name.substr(0, eq);
    }
    const OptionSpec *option = FindOption(name);
    if (option == nullptr) {
        if (name == "help" || name == "h")
            return ErrHelp;
        return Error("flag provided but not defined: -" + std::string(name));
    }
    // "-conexiune tcp" is the same as "-conexiune=tcp". The next argument is taken even if it
    // starts with a dash, so "-conexiune -json" stores "-json" as the text. A switch never looks
    // ahead: a plain word after it ends the options on the next round.
    if (option->kind() != OptionKind::Switch && !hasValue && next < args.size()) {
        value = args[next++];
        hasValue = true;
    }
    return setGiven(*option, value, hasValue);
}

// args_ keeps the whole list, names and values included, because receiptFile needs the raw first
// argument. On an error the options read before it remain set and positional_ is not updated.
Status CommandLine::parse(std::vector<std::string> args) {
    args_ = std::move(args);
    size_t next = 0;
    bool done = false;
    // A round that succeeds either moves next by one or two or sets done, so the loop cannot stand
    // still.
    while (next < args_.size() && !done) {
        if (auto status = parseOne(args_, next, done); !status.ok())
            return status;
    }
    // next is at the first argument that is neither an option nor its value, or at the end, which
    // gives an empty list. For "-conexiune tcp a b" it is 2, and positional_ holds a and b.
    positional_.assign(args_.begin() + static_cast<std::ptrdiff_t>(next), args_.end());
    return {};
}

} // namespace morvane::cli

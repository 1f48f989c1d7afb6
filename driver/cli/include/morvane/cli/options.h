// The driver's command line: every option with its kind, default, usage text, and whether it
// is hidden or acts on the fiscal device, and the single-dash parser that reads them.
//
// An option is written -name or --name; a text or number takes its value after "=" or as the
// next argument; a switch is turned on by its bare name and may be written name=true or
// name=false, and never takes the next argument. Parsing stops at the first argument that is
// not an option, or after a bare "--".
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvane/core/result.h"

namespace morvane::cli {

// The value of every option; the table's defaults are applied when a CommandLine is made.
struct OptionValues {
    // General
    bool h = false;
    bool v = false;
    bool update = false;
    // Device actions and their modifiers
    bool X = false;
    bool Z = false;
    bool D = false;
    bool p = false;
    bool o = false;
    bool t = false;
    bool c = false;
    bool n = false;
    std::string nm;
    bool s = false;
    bool sn = false;
    std::string xz;
    std::string xd;
    bool xm = false;
    double d = 0;
    double r = 0;
    std::string tva;
    bool ds = false;
    bool syncstatus = false;
    std::string fmz;
    std::string fmd;
    bool listare = false;
    bool tiparire = false;
    bool bonfiscal = false;
    bool raportz = false;
    bool toate = false;
    // Configuration server
    bool startConfig = false;
    bool startConfigPublic = false;
    // Detection and verification
    bool autoConfigureDevice = false;
    std::string conexiune;
    std::string retea;
    std::int64_t portTcp = 0;
    std::string verifyDevice;
    std::string tip;
    std::uint64_t viteza = 0;
    bool faraSalvare = false;
    bool json = false;
    // Machine commands and the application
    bool configGet = false;
    bool configSet = false;
    bool ports = false;
    bool appServer = false;
    // Cloud
    bool cloud = false;
    std::string code;
    std::string uuid;
};

enum class OptionKind { Switch, Text, WholeNumber, UnsignedNumber, DecimalNumber };

// Where an option's value lives; the alternative gives the option's kind (same order).
using OptionTarget =
    std::variant<bool OptionValues::*, std::string OptionValues::*, std::int64_t OptionValues::*,
                 std::uint64_t OptionValues::*, double OptionValues::*>;

struct OptionSpec {
    std::string_view name; // without the dash
    OptionTarget target;
    std::string_view defaultValue; // as it would be typed; empty for off, empty or zero
    std::string_view usage;
    bool hidden = false;       // only for the desktop application, never listed
    bool deviceAction = false; // giving it makes a device-action run

    OptionKind kind() const { return static_cast<OptionKind>(target.index()); }
};

// Every option, grouped as the usage explains them (the listing sorts them by name).
std::span<const OptionSpec> OptionTable();
// The option named `name` (without the dash), or nullptr.
const OptionSpec *FindOption(std::string_view name);

// Ends a parse that was asked for the usage ("-help" or "--help"): exit code 0.
extern const Error ErrHelp;

class CommandLine {
public:
    // All options at their defaults, nothing given.
    CommandLine();

    // Parses the process arguments that follow the program name. On a refusal the error's text
    // is the message to print; ErrHelp when the usage was asked for. Values parsed before a
    // refusal stay set, so the usage shows them.
    Status parse(std::vector<std::string> args);

    const OptionValues &values() const { return values_; }
    // Whether the option was given on the command line, whatever its value.
    bool given(std::string_view name) const;
    // The names of the options given, in byte order.
    const std::set<std::string, std::less<>> &givenNames() const { return given_; }
    // The arguments from the first one that is not an option on.
    const std::vector<std::string> &positional() const { return positional_; }
    // Whether the process got no argument besides the program name.
    bool noArguments() const { return args_.empty(); }
    // The receipt file of a single-receipt-file run: the first argument of the process, unless
    // it begins with "-".
    std::optional<std::string> receiptFile() const;
    // The option's current value as the listing shows it ("true", "3999", "12.45", "tcp").
    std::string valueText(const OptionSpec &option) const;
    // Whether the option's current value is its kind's zero (false, empty, 0; -0 for a decimal
    // number too), which the listing shows without a default.
    bool holdsZero(const OptionSpec &option) const;

private:
    Status parseOne(const std::vector<std::string> &args, size_t &next, bool &done);
    Status set(const OptionSpec &option, std::string_view value);
    Status setGiven(const OptionSpec &option, std::string_view value, bool hasValue);

    OptionValues values_;
    std::set<std::string, std::less<>> given_;
    std::vector<std::string> args_;
    std::vector<std::string> positional_;
};

} // namespace morvane::cli

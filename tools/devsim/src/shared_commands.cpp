// Commands whose meaning is the same on both families: status, clock, drawer, display.
#include "command_helpers.h"

namespace devsim {
namespace {

// Datecs sends "text\t", Daisy the text alone.
std::string displayText(Family family, const std::string &data) {
    // Removes one tab only, and only at the end; tabs inside the text are kept.
    if (family == Family::Datecs && !data.empty() && data.back() == '\t')
        return data.substr(0, data.size() - 1);
    return data;
}

// Accepts the argument with or without one leading comma and one trailing tab, so ",X\t" and "X"
// both reach the device as "X". The operation is recorded only after the device has taken the
// value, so a refused one leaves no record.
Reply setClock(Device &d, const std::string &data) {
    std::string text = data;
    if (!text.empty() && text.front() == ',')
        text.erase(0, 1);
    if (!text.empty() && text.back() == '\t')
        text.pop_back();
    if (!d.setClock(text))
        return Reply::refuse(Refusal::Syntax);
    d.record({{"op", "clock_set"}, {"text", text}});
    return Reply::ok();
}

} // namespace

// Fills the table by command number; an entry already under one of these numbers is replaced.
void addSharedCommands(CommandTable &table, Family family) {
    // The reply has no data, because the status bytes are a separate part of the encoded answer.
    table[74] = {"status", false, [](Device &, const std::string &) { return Reply::ok(); }};
    table[62] = {"clock", false,
                 [](Device &d, const std::string &) { return Reply::ok({d.clockText()}); }};
    table[61] = {"set clock", false, setClock};
    table[106] = {"drawer", false, [](Device &d, const std::string &) {
                      d.record({{"op", "drawer"}});
                      return Reply::ok();
                  }};
    // Empties both lines but records a single operation.
    table[33] = {"clear display", false, [](Device &d, const std::string &) {
                     d.state().displayUpper.clear();
                     d.state().displayLower.clear();
                     d.record({{"op", "display"}, {"line", "clear"}});
                     return Reply::ok();
                 }};
    // The family is captured by value, since the handler stays in the table after this function
    // returns. The text is stored first and the record made from the stored value, so both lack
    // the Datecs tab.
    table[47] = {"display upper line", false, [family](Device &d, const std::string &data) {
                     d.state().displayUpper = displayText(family, data);
                     d.record({{"op", "display"},
                               {"line", "upper"},
                               {"text", jsonText(d.state().displayUpper)}});
                     return Reply::ok();
                 }};
    table[35] = {"display lower line", false, [family](Device &d, const std::string &data) {
                     d.state().displayLower = displayText(family, data);
                     d.record({{"op", "display"},
                               {"line", "lower"},
                               {"text", jsonText(d.state().displayLower)}});
                     return Reply::ok();
                 }};
}

} // namespace devsim

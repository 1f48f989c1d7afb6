// The commands answered from the stored memory: the electronic journal (124, 125), the fiscal
// memory reads (94 "11", "10", "3"), the Datecs ANAF files (128) and the Daisy ANAF export
// (153, then 73 or 94 with ",SignRep").
#include "command_helpers.h"

namespace devsim {
namespace {

// Turns a store answer into a reply: fields on success, otherwise the error code alone.
Reply fromAnswer(const store::Answer &a) {
    if (a.ok())
        return Reply::ok(a.fields);
    Reply r;
    r.code = a.code;
    return r;
}

Reply journalSearch(Device &d, const std::string &data) {
    return fromAnswer(d.state().journal.search(data));
}

// When the request printed a document, its lines are also recorded as an event; the client gets
// the store's answer in either case.
Reply journalRead(Device &d, const std::string &data) {
    auto reply = d.state().journal.command125(data);
    if (reply.printed) {
        const auto &doc = *reply.printed;
        nlohmann::json lines = nlohmann::json::array();
        for (auto &l : doc.lines)
            lines.push_back(jsonText(l));
        d.record({{"op", "journal_print"}, {"document", doc.number}, {"lines", lines}});
    }
    return fromAnswer(reply.answer);
}

Reply anafFiles(Device &d, const std::string &data) {
    return fromAnswer(d.anaf().command128(data));
}

// The tab is part of the match, so a bare "3" or data such as "31" does not count as printing.
bool printsDocument(const std::string &data) { return data.starts_with("3\t"); }

// Wraps a family's handler of a command that the stored memory extends.
CommandEntry extend(const CommandEntry &base, std::function<bool(const std::string &)> ours,
                    CommandHandler handler) {
    // Starts from a copy, so whatever is not replaced below stays as the family defined it.
    CommandEntry entry = base;
    // Captured by value, since callers assign the result over the very entry that base refers to.
    auto baseHandle = base.handle;
    bool basePrints = base.prints;
    entry.handle = [ours, handler, baseHandle](Device &d, const std::string &data) {
        return ours(data) ? handler(d, data) : baseHandle(d, data);
    };
    // Requests answered from the store never print; the others keep the printing flag of the base
    // entry.
    entry.printsWith = [ours, basePrints](const std::string &data) {
        return !ours(data) && basePrints;
    };
    return entry;
}

// Daisy: a ",SignRep" report after 153 answers at once and leaves the stream to the server.
Reply signRep(Device &d, uint16_t cmd, const std::string &data) {
    auto &s = d.state();
    if (!d.exportArmed())
        return Reply::refuse(Refusal::NotAllowed);
    // Disarmed before the remaining checks, so a refusal from here on also uses up the arming and
    // the client must send 153 again.
    d.armExport(false);
    if (s.receipt.open())
        return Reply::refuse(Refusal::FiscalOpen);
    auto &files = d.anaf();
    auto selection = store::signRepSelection(cmd, data, files);
    if (!selection)
        return Reply::refuse(Refusal::Syntax);
    auto content = store::exportContent(files, *selection);
    if (!content)
        return Reply::refuse(Refusal::NotAllowed);
    store::StreamOptions options;
    // The same size is used in the options and for cutting the blocks, so the two agree.
    options.payloadBytes = s.anaf.streamPayloadBytes;
    // A pending fault sets the block at which the stream is to stop; without one the option keeps
    // its default. The split fault below works the same way.
    if (auto stop = files.takeFault(store::AnafFaultKind::StopStream))
        options.stopAfter = static_cast<size_t>(stop->block);
    if (auto split = files.takeFault(store::AnafFaultKind::SplitEscape))
        options.splitFrom = static_cast<size_t>(split->block);
    auto stream = std::make_shared<store::DaisyStream>(
        store::exportBlocks(*content, options.payloadBytes), options);
    nlohmann::json zs = nlohmann::json::array();
    for (auto &[number, bytes] : content->files)
        zs.push_back(number);
    // Recorded before the stream is handed over, because the move below leaves this pointer empty.
    d.record({{"op", "anaf_export"},
              {"data", jsonText(data)},
              {"files", zs},
              {"blocks", stream->blocks().size()}});
    d.startStream(std::move(stream));
    return Reply::ok();
}

} // namespace

void addDatecsStoreCommands(CommandTable &t) {
    t[124] = {"journal search", false, journalSearch};
    t[125] = {"journal document", false, journalRead, printsDocument};
    t[128] = {"ANAF files", false, anafFiles};
    // Wraps the entry already in the table, so the family's own command 94 must be registered
    // before this runs.
    t[94] =
        extend(t[94], store::FiscalMemory::isReadCommand, [](Device &d, const std::string &data) {
            return fromAnswer(d.state().fiscalMemory.command94(data));
        });
}

void addDaisyStoreCommands(CommandTable &t) {
    // Only arms the export; the data follows when a report command with ",SignRep" arrives and
    // signRep finds it armed.
    t[153] = {"ANAF export start", false, [](Device &d, const std::string &) {
                  d.armExport(true);
                  return Reply::ok();
              }};
    // Both report commands share one handler. Each lambda keeps its own number, which signRep
    // needs to read the selection.
    for (uint16_t cmd : {uint16_t{73}, uint16_t{94}})
        t[cmd] = extend(t[cmd], store::isSignRepRequest, [cmd](Device &d, const std::string &data) {
            return signRep(d, cmd, data);
        });
}

} // namespace devsim

// The morvane-devsim executable serving its stored memory over the wire: journal documents
// read line by line and record by record, every ANAF file of a Z range and of a month, the
// ANAF faults queued through the control channel, and the Daisy export stream with its
// confirmations over a pseudo-terminal.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "devsim/store/anaf_files.h"
#include "devsim/store/encoding.h"
#include "store_test_support.h"
#include "test_client.h"
#include "test_process.h"

using namespace devsim;
using devsim::test::Client;
using devsim::test::Control;
using devsim::test::Process;
using devsim::test::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A Datecs answer as the stored memory gives it: the code, then every field, empty ones too.
store::Answer storeAnswer(const Answer &a) {
    // A refusal may hold nothing but its code. With no tab found, substr takes the whole text as
    // the code and the fields stay empty.
    store::Answer out;
    auto tab = a.data.find('\t');
    out.code = a.data.substr(0, tab);
    if (tab == std::string::npos)
        return out;
    std::string rest = a.data.substr(tab + 1);
    // Removes just the one tab that ends the last field. In "0\ta\t\t" the rest becomes "a\t", so
    // the empty field after "a" is kept.
    if (!rest.empty() && rest.back() == '\t')
        rest.pop_back();
    out.fields = store::testing::rawLines(store::Answer::accept({rest}));
    return out;
}

// Four Z reports across the end of a month, two in February and two in March, so that a selection
// by number and one by dates pick different pairs.
json fiscalMemoryState() {
    return json::array({
        {{"z", 7}, {"time", "27-02-25 23:10:00"}, {"receipts", 3}, {"totals", {"100.50", "9.00"}}},
        {{"z", 8}, {"time", "28-02-25 23:10:00"}, {"receipts", 2}, {"totals", {"1.00", "2.00"}}},
        {{"z", 9}, {"time", "01-03-25 23:10:00"}, {"receipts", 1}, {"totals", {"3.00"}}},
        {{"z", 10}, {"time", "02-03-25 23:10:00"}, {"receipts", 4}, {"totals", {"4.00"}}},
    });
}

// The simulator started from a state file, with a control socket.
struct Sim {
    // Declared first and so destroyed last: the state file, the control socket and the terminal
    // link live in this directory while the process runs.
    TempDir dir;
    std::unique_ptr<Process> process;
    std::unique_ptr<Control> control;
    std::string address;

    Sim(Family family, const json &state, bool pty = false) {
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before the process starts and reads it.
        std::ofstream(dir.file("state.json")) << state.dump();
        std::vector<std::string> args{"--type",    familyName(family),
                                      "--state",   dir.file("state.json"),
                                      "--control", "unix:" + dir.file("ctl")};
        if (pty) {
            args.insert(args.end(), {"--pty", dir.file("tty")});
        } else {
            args.insert(args.end(), {"--tcp", "127.0.0.1:0"});
        }
        process = std::make_unique<Process>(args);
        // The process prints its address as a line of output; with port 0 this is the only way to
        // learn the port. It is read before the control socket is used.
        address = process->line();
        control = std::make_unique<Control>(dir.file("ctl"));
    }
    // For control requests that must succeed; the whole reply is printed when one does not.
    json call(const json &request) {
        auto reply = control->call(request);
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        return reply;
    }
    // Fetches the stored document over the control channel, giving the tests something to compare
    // the wire with. The items come as Base64 because JSON text has to be UTF-8 and the stored
    // lines need not be.
    std::vector<std::string> storedItems(uint64_t number, const char *key) {
        std::vector<std::string> out;
        json reply = call({{"op", "journal_document"}, {"number", number}});
        for (auto &b : reply["document"][key])
            out.push_back(store::base64Decode(b.get<std::string>()).value_or("?"));
        return out;
    }
};

// Reads items of an already selected document until the device refuses, and hands back the code of
// that refusal, so the caller can tell a normal end (-100003) from an error.
std::vector<std::string> readJournalItems(Client &client, const std::string &number,
                                          const std::string &sub, std::string &endCode) {
    std::vector<std::string> items;
    while (true) {
        auto a = storeAnswer(client.command(125, sub + "\t" + number + "\t"));
        if (!a.ok()) {
            endCode = a.code;
            return items;
        }
        for (auto &f : a.fields)
            items.push_back(f);
    }
}

TEST(StoreExecutable, JournalDocumentsReadLineByLineAndRecordByRecord) {
    // The documents cover the awkward cases: letters outside ASCII, empty lines at the start, in
    // the middle and at the end, more than 20000 lines, and 40 lines of 60000 characters.
    json docs = json::array({
        {{"type", 1},
         {"encoding", "iso-8859-2"},
         {"lines", {"Bună ziua", "ŞOS. Ţării 5", "", "TOTAL 5,00"}},
         {"records", {"S|Paine|1|2.50", "P|0|5.00"}}},
        {{"type", 4}, {"lines", {"", "BON NEFISCAL", ""}}},
        {{"type", 4}, {"fill", {{"count", 20001}, {"length", 30}}}},
        {{"type", 4}, {"fill", {{"count", 40}, {"length", 60000}}}},
    });
    // Numbering starts at 500, so the four documents are 500 to 503 and the next one is announced
    // as 504. None of them is a Z report, so they all belong to Z 3.
    Sim sim(Family::Datecs,
            {{"journal", {{"firstNumber", 500}, {"firstZ", 3}, {"documents", docs}}}});
    auto client = Client::tcp(Family::Datecs, std::stoi(sim.address));
    EXPECT_EQ(test::content(Family::Datecs, client.command(255, "nBon\t\t\t")),
              std::vector<std::string>{"504"});
    for (uint64_t number = 500; number < 504; ++number) {
        auto meta = storeAnswer(client.command(125, "0\t" + std::to_string(number) + "\t0\t"));
        ASSERT_TRUE(meta.ok());
        EXPECT_EQ(meta.fields.at(5), "3");
        std::string end;
        auto lines = readJournalItems(client, std::to_string(number), "1", end);
        EXPECT_EQ(end, "-100003");
        EXPECT_EQ(lines, sim.storedItems(number, "linesBase64")) << number;
        std::vector<std::string> records;
        for (auto &r : readJournalItems(client, std::to_string(number), "2", end))
            records.push_back(store::base64Decode(r).value_or("?"));
        EXPECT_EQ(records, sim.storedItems(number, "recordsBase64")) << number;
    }
    auto first = sim.storedItems(500, "linesBase64");
    // The state file gives the text in UTF-8 and the document asks for ISO-8859-2, where the
    // Romanian ă is the single byte E3.
    EXPECT_EQ(first[0], "Bun\xE3 ziua");
    EXPECT_EQ(sim.storedItems(502, "linesBase64").size(), 20001u);
    size_t bytes = 0;
    for (auto &l : sim.storedItems(503, "linesBase64"))
        bytes += l.size();
    // 40 * 60000 is 2400000 bytes, so this one document is larger than 2 MiB (2097152).
    EXPECT_GT(bytes, 2097152u);
    // Number 504 is only announced and does not exist yet, so selecting it is refused.
    EXPECT_EQ(storeAnswer(client.command(125, "0\t504\t0\t")).code, "-105000");
}

class StoreExecutableAnaf : public ::testing::Test {
public:
    // Chunks of 300 characters make a file take several reads, so the joining of chunks is tested
    // as well. The simulator stands before the client, which needs its address.
    Sim sim{Family::Datecs,
            {{"fiscalMemory", fiscalMemoryState()}, {"anaf", {{"chunkChars", 300}}}}};
    Client client = Client::tcp(Family::Datecs, std::stoi(sim.address));

    // read128 decides what to send and when to stop; this only carries its requests over the wire
    // with command 128.
    store::testing::Transfer128 read() {
        return store::testing::read128([&](std::string_view data) {
            return storeAnswer(client.command(128, std::string(data)));
        });
    }
    store::Answer command(const std::string &data) {
        return storeAnswer(client.command(128, data));
    }

    // name is what the device is asked for and saveAs is what the list proposes for storing.
    // declared stays as text, so a missing size can be told from zero.
    struct File {
        std::string name;
        std::string saveAs;
        std::string bytes;
        std::string endCode;
        std::string declared;
    };
    // The list of the current selection, then every listed file by its name.
    std::vector<File> listAndFetch() {
        // The selection must have been made by the caller. Problems are recorded with EXPECT and
        // replaced by empty values, because a function that returns files cannot use ASSERT.
        auto list = read();
        EXPECT_EQ(list.endCode, "-100003");
        auto xml = store::base64Decode(list.base64);
        EXPECT_TRUE(xml);
        auto elements = store::testing::parseXml(xml.value_or(""));
        EXPECT_TRUE(elements);
        std::vector<File> files;
        for (auto &e : elements.value_or(std::vector<store::testing::XmlElement>{})) {
            // The root and other elements of the list are passed over.
            if (e.name != "file")
                continue;
            File f{e.attributes["name"], e.attributes["saveas"], "", "", ""};
            // Each file has to be selected by its listed name before it is read; the description
            // that opens the transfer then gives its name and size.
            EXPECT_TRUE(command("0\t" + f.name + "\t").ok());
            auto t = read();
            f.endCode = t.endCode;
            f.bytes = store::base64Decode(t.base64).value_or("");
            f.declared = t.described.size() == 2 ? t.described[1] : "";
            files.push_back(std::move(f));
        }
        return files;
    }

    // Each Z file holds the signed XML of that Z report as the fiscal memory keeps it.
    void expectZFile(const File &f, const json &record) {
        // The declared size counts the bytes of the decoded file, not the Base64 characters that
        // were sent.
        EXPECT_EQ(f.declared, std::to_string(f.bytes.size()));
        auto xml = store::testing::pkcs7Content(f.bytes);
        ASSERT_TRUE(xml) << f.name;
        auto elements = store::testing::parseXml(*xml);
        ASSERT_TRUE(elements) << *xml;
        auto &root = elements->at(0);
        EXPECT_EQ(root.name, "RaportZ");
        EXPECT_EQ(root.attributes["numarZ"], std::to_string(record["z"].get<int>()));
        EXPECT_EQ(root.attributes["bonuri"], std::to_string(record["receipts"].get<int>()));
        EXPECT_EQ(root.attributes["serie"], "DT100001");
    }
};

// The memory starts at Z 7, so Z 8 and 9 are entries 1 and 2. The third file covers the period:
// its XML has a root and one element for each of the two reports, three in all.
TEST_F(StoreExecutableAnaf, EveryFileOfAZRange) {
    ASSERT_TRUE(command("0\t8\t9\t").ok());
    auto files = listAndFetch();
    auto state = sim.call({{"op", "state"}})["state"]["fiscalMemory"];
    ASSERT_EQ(files.size(), 3u);
    expectZFile(files[0], state[1]);
    expectZFile(files[1], state[2]);
    EXPECT_EQ(files[2].saveAs, "Perioada_raportare.p7b");
    auto period =
        store::testing::parseXml(store::testing::pkcs7Content(files[2].bytes).value_or(""));
    ASSERT_TRUE(period);
    EXPECT_EQ(period->at(0).name, "RaportPerioada");
    EXPECT_EQ(period->size(), 3u);
}

// March holds the reports of 01-03-25 and 02-03-25, which are Z 9 and 10, entries 2 and 3 of the
// memory.
TEST_F(StoreExecutableAnaf, EveryFileOfAMonth) {
    ASSERT_TRUE(command("0\t01-03-25 00:00:00\t31-03-25 23:59:59\t").ok());
    auto files = listAndFetch();
    auto state = sim.call({{"op", "state"}})["state"]["fiscalMemory"];
    ASSERT_EQ(files.size(), 3u);
    expectZFile(files[0], state[2]);
    expectZFile(files[1], state[3]);
    EXPECT_EQ(files[2].name, "FM/0325/Perioada_raportare.p7b");
    auto anaf = sim.call({{"op", "anaf"}})["anaf"];
    // The files have been fetched by name since, yet the selection still holds the two Z numbers
    // of the month. The four transfers are the list and its three files.
    EXPECT_EQ(anaf["selection"]["zNumbers"], json::array({9, 10}));
    EXPECT_EQ(anaf["transfers"].size(), 4u);
}

TEST_F(StoreExecutableAnaf, FaultsQueuedThroughTheControlChannel) {
    // Each case: the fault, then what the driver's reading of Z 7 to 8 meets.
    struct Case {
        const char *name;
        json fault;
        std::function<void(StoreExecutableAnaf &)> check;
    };
    std::vector<Case> cases = {
        {"access denied",
         {{"kind", "access_denied"}, {"times", 1}},
         [](auto &t) { EXPECT_EQ(t.command("0\t7\t8\t").code, "-101014"); }},
        {"wrong declared size",
         {{"kind", "wrong_size"}, {"target", "Z8"}, {"delta", 3}},
         [](auto &t) {
             ASSERT_TRUE(t.command("0\t7\t8\t").ok());
             auto files = t.listAndFetch();
             ASSERT_EQ(files.size(), 3u);
             // Z 7 comes first in the list and was not targeted, so its size still agrees; only Z
             // 8 is announced 3 bytes too long.
             EXPECT_EQ(files[0].declared, std::to_string(files[0].bytes.size()));
             EXPECT_EQ(files[1].declared, std::to_string(files[1].bytes.size() + 3));
         }},
        {"empty chunks",
         {{"kind", "empty_chunks"}, {"target", "list"}, {"chunk", 1}, {"count", 5}},
         [](auto &t) {
             ASSERT_TRUE(t.command("0\t7\t8\t").ok());
             // Empty chunks are not the end of a transfer. The reader has to go on through all
             // five until it gets a refusal code.
             EXPECT_EQ(t.read().longestEmptyRun, 5);
         }},
        {"invalid Base64",
         {{"kind", "invalid_base64"}, {"target", "list"}},
         [](auto &t) {
             ASSERT_TRUE(t.command("0\t7\t8\t").ok());
             // Uses read() alone, since listAndFetch would record a failure for the list that is
             // meant not to decode.
             EXPECT_FALSE(store::base64Decode(t.read().base64));
         }},
        {"unsafe file name",
         {{"kind", "unsafe_name"}, {"target", "Z7"}, {"saveAs", "../../x.p7b"}},
         [](auto &t) {
             ASSERT_TRUE(t.command("0\t7\t8\t").ok());
             auto files = t.listAndFetch();
             ASSERT_EQ(files.size(), 3u);
             EXPECT_EQ(files[0].saveAs, "../../x.p7b");
             EXPECT_NE(files[1].saveAs, "../../x.p7b");
         }},
        {"file failing twice",
         {{"kind", "file_fails"}, {"target", "Z8"}, {"times", 2}},
         [](auto &t) {
             // Earlier cases have already read Z 8 from the same process, so the count is taken as
             // a difference. The default 0 covers a file that was never read.
             int before = t.sim.call({{"op", "anaf"}})["anaf"]["reads"].value("Z8", 0);
             for (int attempt = 1; attempt <= 3; ++attempt) {
                 ASSERT_TRUE(t.command("0\t7\t8\t").ok());
                 auto files = t.listAndFetch();
                 ASSERT_EQ(files.size(), 3u);
                 EXPECT_EQ(files[0].endCode, "-100003");
                 // Two attempts end in -100001 and the third, with the fault used up, ends
                 // normally. Failed reads count too, hence the difference of three.
                 EXPECT_EQ(files[1].endCode, attempt <= 2 ? "-100001" : "-100003") << attempt;
             }
             EXPECT_EQ(t.sim.call({{"op", "anaf"}})["anaf"]["reads"]["Z8"], before + 3);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one simulator. Faults left over from the case before would mix into the
        // next one, and the check for exactly one queued fault would fail.
        sim.call({{"op", "clear_faults"}});
        sim.call({{"op", "fault"}, {"fault", c.fault}});
        EXPECT_EQ(sim.call({{"op", "faults"}})["faults"]["anaf"].size(), 1u);
        c.check(*this);
    }
}

// The driver's side of the Daisy export over the wire: every read goes to the stream reader and
// every whole block is confirmed, until the end block's confirmation brings the final answer.
struct DaisyExport {
    store::testing::StreamReader reader;
    // Kept exactly as they arrived, so a test can see where the writes were split.
    std::vector<std::string> reads;
    bool finalAnswer = false;

    void run(Client &client, uint16_t cmd, const std::string &data,
             std::chrono::milliseconds quiet = 1000ms) {
        // The start command is an ordinary exchange. The export request after it is sent without
        // waiting for a frame, because what comes back first is the stream.
        auto start = client.command(153);
        ASSERT_EQ(test::resultCode(Family::Daisy, start), "P");
        client.sendRequest(client.nextSeq(), cmd, data);
        while (true) {
            Bytes got = client.readSome(quiet);
            // Silence for the whole quiet time means the stream has stalled: the run ends with
            // finalAnswer still false, which the test for a stopped stream relies on.
            if (got.empty())
                return;
            reads.push_back(got);
            // The end block is itself a whole block and gets confirmed here. Only a later read
            // that begins with kStart, once that block has been seen, is taken for the final
            // answer.
            if (auto code = reader.onRead(got)) {
                client.write(store::confirmation(*code));
            } else if (!reader.types.empty() && reader.types.back() == store::kBlockExportEnd &&
                       got[0] == kStart) {
                finalAnswer = true;
                return;
            }
        }
    }
};

class StoreExecutableDaisy : public ::testing::Test {
protected:
    // Payloads of 200 bytes spread even a small file over several blocks. The last argument
    // selects a pseudo-terminal.
    Sim sim{Family::Daisy,
            {{"fiscalMemory", fiscalMemoryState()}, {"anaf", {{"streamPayloadBytes", 200}}}},
            true};
    Client client = Client::pty(Family::Daisy, sim.address);

    // The numbered files hold the signed XML of their Z reports.
    void expectFiles(const DaisyExport &e, const std::vector<int> &zs) {
        // One file for each Z report and one for the period. The number in a name has four digits:
        // Z 7 is _XML_0007.p7b.
        ASSERT_EQ(e.reader.files.size(), zs.size() + 1);
        for (int z : zs) {
            auto it = e.reader.files.find(fmt::format("_XML_{:04d}.p7b", z));
            ASSERT_NE(it, e.reader.files.end()) << z;
            auto xml = store::testing::pkcs7Content(it->second);
            ASSERT_TRUE(xml) << z;
            auto elements = store::testing::parseXml(*xml);
            ASSERT_TRUE(elements);
            EXPECT_EQ(elements->at(0).attributes["numarZ"], std::to_string(z));
        }
        auto period = store::testing::parseXml(
            store::testing::pkcs7Content(e.reader.files.at("Perioada_raportare.p7b")).value_or(""));
        ASSERT_TRUE(period);
        // The period's XML has its root and one element for each report.
        EXPECT_EQ(period->size(), zs.size() + 1);
    }
};

TEST_F(StoreExecutableDaisy, WholeStreamWithConfirmations) {
    DaisyExport e;
    e.run(client, 73, "7,9,SignRep");
    EXPECT_TRUE(e.finalAnswer);
    expectFiles(e, {7, 8, 9});
    auto stream = sim.call({{"op", "anaf"}})["anaf"]["stream"];
    EXPECT_EQ(stream["phase"], "finished");
    // The device's count of confirmed blocks must reach the number it sent, and its list of
    // confirmations must match the blocks the reader saw.
    EXPECT_EQ(stream["confirmed"], stream["blocks"]);
    EXPECT_EQ(stream["confirmations"].size(), e.reader.types.size());
    // After the stream the device takes frames again.
    EXPECT_EQ(test::resultCode(Family::Daisy, client.command(62)), "P");
    auto ledger = sim.call({{"op", "ledger"}})["ledger"];
    // However many blocks were sent, the ledger shows the export as one entry.
    int exports = 0;
    for (auto &entry : ledger)
        exports += entry["op"] == "anaf_export";
    EXPECT_EQ(exports, 1);
}

// Both ends of the range count: 28-02-25 brings Z 8 and 01-03-25 brings Z 9, while the days on
// either side, Z 7 and Z 10, stay out.
TEST_F(StoreExecutableDaisy, ByDatesStreamsTheZReportsOfThoseDays) {
    DaisyExport e;
    e.run(client, 94, "280225,010325,SignRep");
    EXPECT_TRUE(e.finalAnswer);
    expectFiles(e, {8, 9});
}

TEST_F(StoreExecutableDaisy, StreamThatStopsBeforeItsEnd) {
    sim.call({{"op", "fault"}, {"fault", {{"kind", "stream_stop"}, {"block", 4}}}});
    DaisyExport e;
    // The wait for silence is longer here, 1500 ms instead of 1000, since it is what ends this
    // run. Four blocks arrive and none of them is the end block, so there is no final answer.
    e.run(client, 73, "7,8,SignRep", 1500ms);
    EXPECT_FALSE(e.finalAnswer);
    EXPECT_EQ(e.reader.types.size(), 4u);
    EXPECT_NE(e.reader.types.back(), store::kBlockExportEnd);
    auto stream = sim.call({{"op", "anaf"}})["anaf"]["stream"];
    EXPECT_EQ(stream["phase"], "stopped");
    // A stopped stream must not leave the device waiting: the next request is answered as usual.
    EXPECT_EQ(test::resultCode(Family::Daisy, client.command(62)), "P");
}

TEST_F(StoreExecutableDaisy, ARequestInsteadOfAConfirmationEndsTheStream) {
    client.command(153);
    client.sendRequest(client.nextSeq(), 73, "7,7,SignRep");
    // Makes sure the stream has begun before the other request is sent. The block is left
    // unconfirmed on purpose, hence a confirmed count of 0.
    Bytes first = client.readSome();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(test::resultCode(Family::Daisy, client.command(62)), "P");
    auto stream = sim.call({{"op", "anaf"}})["anaf"]["stream"];
    EXPECT_EQ(stream["reason"], "request");
    EXPECT_EQ(stream["confirmed"], 0);
}

TEST_F(StoreExecutableDaisy, EscapePairSplitAcrossTwoWrites) {
    sim.call({{"op", "fault"}, {"fault", {{"kind", "split_escape"}, {"block", 2}}}});
    DaisyExport e;
    e.run(client, 73, "7,7,SignRep");
    EXPECT_TRUE(e.finalAnswer);
    EXPECT_TRUE(e.reader.splitAcrossReads);
    // Looks at the raw reads as well as the reader's own flag: one of them must end with the
    // escape byte, so that the byte it belongs to came in the next. Empty reads are never stored,
    // so back() has a byte to return.
    bool endsInEscape = false;
    for (auto &r : e.reads)
        endsInEscape = endsInEscape || static_cast<uint8_t>(r.back()) == store::kBlockEscape;
    EXPECT_TRUE(endsInEscape);
    expectFiles(e, {7});
    // The fault asks for block 2, but the split may fall in a later one, so the number is a lower
    // bound.
    EXPECT_GE(sim.call({{"op", "anaf"}})["anaf"]["stream"]["split"]["block"], 2);
}

} // namespace

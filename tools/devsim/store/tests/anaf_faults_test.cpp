/*
 * Checks that injected faults change what command128 answers in the intended place and nowhere
 * else. A test builds a fault from JSON, adds it to the device, selects files and reads the
 * transfer, then compares codes, declared sizes and decoded bytes with the true file. Several
 * tests read again afterwards to show that a fault with a limited count wears off. The last test
 * covers only the parsing of fault descriptions.
 */
#include "devsim/store/anaf_faults.h"

#include "anaf_fixture.h"

namespace devsim::store {
namespace {

using nlohmann::json;
using testing::AnafFixture;
using testing::read128;

// A parse failure marks the test as failed but still returns a default fault, so the remaining
// checks run.
AnafFault fault(const json &j) {
    auto f = ParseAnafFault(j);
    EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().text());
    return f.ok() ? f.value() : AnafFault{};
}

class AnafFaults : public AnafFixture {
protected:
    // Selects Z 7 to 8 and then the file of Z 8 by its name.
    void selectZ8() {
        // A failed ASSERT leaves only this helper, not the test that called it, so the checks
        // after the call still run.
        ASSERT_TRUE(files.command128("0\t7\t8\t").ok());
        ASSERT_TRUE(files.command128("0\t" + zFileDeviceName(*memory.find(8)) + "\t").ok());
    }
    // The undisturbed bytes of the file, used as the reference for what a transfer should decode
    // to.
    std::string z8() { return files.zFile(*memory.find(8)).value(); }
};

TEST_F(AnafFaults, AccessDeniedRefusesTheNextCommands) {
    // skip lets the first command through and times covers the next two, so the fourth succeeds
    // again. Selecting and reading both count as commands here.
    files.addFault(fault({{"kind", "access_denied"}, {"skip", 1}, {"times", 2}}));
    EXPECT_TRUE(files.command128("0\t7\t8\t").ok());
    EXPECT_EQ(files.command128("1\t").code, "-101014");
    EXPECT_EQ(files.command128("0\t7\t8\t").code, "-101014");
    EXPECT_TRUE(files.command128("1\t").ok());
    // With times at -1 the fault does not run out. The earlier one is already used up, so it has
    // no part in these refusals.
    files.addFault(fault({{"kind", "access_denied"}, {"times", -1}}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(files.command128("1\t").code, "-101014");
}

TEST_F(AnafFaults, WrongDeclaredSize) {
    // delta shifts the true size by that amount, while declared replaces the field with the given
    // text, even when it is not a number, as in "12a".
    struct Case {
        json fault;
        std::string declared;
    } cases[] = {
        {{{"kind", "wrong_size"}, {"target", "Z8"}, {"delta", 1}}, std::to_string(z8().size() + 1)},
        {{{"kind", "wrong_size"}, {"target", "Z8"}, {"delta", -1}},
         std::to_string(z8().size() - 1)},
        {{{"kind", "wrong_size"}, {"declared", "12a"}}, "12a"},
        {{{"kind", "wrong_size"}, {"declared", "-1"}}, "-1"},
        {{{"kind", "wrong_size"}, {"declared", "1572865"}}, "1572865"},
    };
    for (const auto &c : cases) {
        // Removes what the previous case left behind, so that one fault is active per case.
        files.clearFaults();
        files.addFault(fault(c.fault));
        selectZ8();
        auto t = read128(files);
        EXPECT_EQ(t.described.at(1), c.declared) << c.fault.dump();
        EXPECT_EQ(base64Decode(t.base64), z8()); // the bytes themselves are whole
        // One transfer only: the next read declares the true size.
        selectZ8();
        EXPECT_EQ(read128(files).described.at(1), std::to_string(z8().size()));
    }
}

TEST_F(AnafFaults, EmptyChunksInARow) {
    for (int count : {4, 5}) {
        files.clearFaults();
        // The full content must still decode, which shows that the empty answers are put between
        // the data chunks and do not replace any.
        files.addFault(
            fault({{"kind", "empty_chunks"}, {"target", "Z8"}, {"chunk", 1}, {"count", count}}));
        selectZ8();
        auto t = read128(files);
        EXPECT_EQ(t.longestEmptyRun, count);
        EXPECT_EQ(base64Decode(t.base64), z8());
    }
}

TEST_F(AnafFaults, EmptyChunkAnswerHasNoText) {
    files.addFault(fault({{"kind", "empty_chunks"}, {"target", "list"}, {"chunk", 0}}));
    ASSERT_TRUE(files.command128("0\t7\t8\t").ok());
    // This first read returns the description; chunk 0 is the one after it.
    ASSERT_TRUE(files.command128("1\t").ok());
    // The answer is a success code followed by an empty field, which differs from the refusal that
    // marks the end of the data.
    EXPECT_EQ(files.command128("1\t").datecsData(), "0\t\t");
}

TEST_F(AnafFaults, InvalidBase64) {
    files.addFault(fault({{"kind", "invalid_base64"}, {"target", "Z8"}, {"chunk", 2}}));
    selectZ8();
    auto t = read128(files);
    // The transfer ends with the same code as a good one, so the damage shows only when the text
    // is decoded.
    EXPECT_EQ(t.endCode, "-100003");
    // Chunks are counted from 0 and have a fixed length, so chunk 2 starts after two full ones: at
    // a size of 100, the star would be at position 200.
    EXPECT_EQ(t.base64[2 * files.options().chunkChars], '*');
    EXPECT_FALSE(base64Decode(t.base64));
}

TEST_F(AnafFaults, UnsafeFileNamesInTheList) {
    for (std::string name :
         {"../../etc/passwd.p7b", "COM1.p7b", "a..b.p7b", "x.txt", "a\"b<c>.p7b"}) {
        files.clearFaults();
        files.addFault(fault({{"kind", "unsafe_name"}, {"target", "Z8"}, {"saveAs", name}}));
        ASSERT_TRUE(files.command128("0\t7\t8\t").ok());
        auto listed = readAll();
        // Z 7, Z 8 and the period file. The fault may rename only the second, and its content must
        // stay the same.
        ASSERT_EQ(listed.size(), 3u);
        EXPECT_EQ(listed[0].saveAs, zFileSaveAs(*memory.find(7)));
        EXPECT_EQ(listed[1].saveAs, name);
        EXPECT_EQ(listed[1].bytes, z8());
    }
}

TEST_F(AnafFaults, FileFailingKTimesThenReading) {
    struct Case {
        const char *mode;
        // A refused transfer breaks off with its own code, but a corrupt one ends like a normal
        // transfer, so there only the comparison of bytes reveals the failure.
        std::string endOfFailure;
    } cases[] = {{"refuse", "-100001"}, {"corrupt", "-100003"}};
    for (const auto &c : cases) {
        files.clearFaults();
        files.addFault(
            fault({{"kind", "file_fails"}, {"target", "Z8"}, {"times", 2}, {"mode", c.mode}}));
        // times is 2, so attempts 1 and 2 fail and the third gets the whole file. The file is
        // selected again each time to start a new transfer.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            selectZ8();
            auto t = read128(files);
            auto bytes = base64Decode(t.base64);
            if (attempt <= 2) {
                EXPECT_EQ(t.endCode, c.endOfFailure) << c.mode << attempt;
                // Text that does not decode at all counts as different too, through the empty
                // fallback.
                EXPECT_NE(bytes.value_or(""), z8()) << c.mode << attempt;
            } else {
                EXPECT_EQ(t.endCode, "-100003");
                EXPECT_EQ(bytes, z8());
            }
        }
    }
    // Clearing the faults does not reset this count, and failed reads are included: two modes with
    // three attempts each make 6.
    EXPECT_EQ(files.reads("Z8"), 6);
}

TEST_F(AnafFaults, FaultsAimAtTheirTarget) {
    files.addFault(fault({{"kind", "wrong_size"}, {"target", "Z8"}, {"times", -1}}));
    ASSERT_TRUE(files.command128("0\t7\t8\t").ok());
    // Reading Z 7 first shows that a fault aimed at Z 8 leaves other files alone.
    ASSERT_TRUE(files.command128("0\t" + zFileDeviceName(*memory.find(7)) + "\t").ok());
    auto t = read128(files);
    EXPECT_EQ(t.described.at(1), std::to_string(base64Decode(t.base64)->size()));
    // No delta was given, so the declared size is one too high by default, and with times at -1 it
    // stays so on the second read.
    for (int i = 0; i < 2; ++i) {
        selectZ8();
        EXPECT_EQ(read128(files).described.at(1), std::to_string(z8().size() + 1));
    }
}

TEST(AnafFaultParse, KindsAndChecks) {
    for (const char *kind : {"access_denied", "wrong_size", "empty_chunks", "invalid_base64",
                             "unsafe_name", "file_fails", "stream_stop", "split_escape"}) {
        // Each kind is given without further fields, so all of them must have usable defaults. The
        // name and the JSON form must both lead back to the same kind.
        auto f = ParseAnafFault({{"kind", kind}});
        ASSERT_TRUE(f.ok()) << kind;
        EXPECT_EQ(AnafFaultKindName(f->kind), kind);
        EXPECT_EQ(ParseAnafFault(AnafFaultJson(*f)).value().kind, f->kind);
    }
    EXPECT_FALSE(ParseAnafFault({{"kind", "melt"}}).ok());
    EXPECT_FALSE(ParseAnafFault({{"kind", "file_fails"}, {"mode", "slow"}}).ok());
    // A count below zero is refused here, although -1 is a valid value for times.
    EXPECT_FALSE(ParseAnafFault({{"kind", "empty_chunks"}, {"count", -2}}).ok());
    EXPECT_FALSE(ParseAnafFault({{"kind", "wrong_size"}, {"delta", "x"}}).ok());
    EXPECT_FALSE(ParseAnafFault(json::array()).ok());
}

} // namespace
} // namespace devsim::store

/*
 * Runs single receipt files through printSingleReceiptFile and checks what is left in the folders,
 * the log and the collected texts. The tests put their input under shop(), except the one for a
 * missing file, and then call print(), which takes the lock and sets `stamp` before the run.
 * Expected file names are built from `stamp`, so they can be checked only after print().
 */
#include "intake_fixture.h"
#include "morvane/intake/single_file.h"
#include "morvane/util/dates.h"

namespace morvane::intake::testing {
namespace {

class SingleFileTest : public IntakeFixture {
protected:
    // Takes the device lock as the entry does, then runs the file.
    void print(const fs::path &argument) {
        LockFile lock(lockPath());
        ASSERT_TRUE(lock.tryLock().value());
        // Read from the fixture's clock before the run; the expected names match only if the run
        // sees the same time, as in "bon.inp_" + stamp + ".txt".
        stamp = DateTimeNowInFileFormat(clock_);
        printSingleReceiptFile(lock, logger_, "rid123456", argument.string(), executed().string(),
                               processing(), response().string());
        // `lock` is still in scope here, so a second lock on the same path succeeds only if the
        // run itself released the first.
        LockFile other(lockPath());
        EXPECT_TRUE(other.tryLock().value()) << "the device lock is released";
    }
    fs::path shop() const { return base_.path() / "shop"; }
    std::string stamp;
};

TEST_F(SingleFileTest, FileOutsideTheScanDirectoryIsPrintedFromWhereItLies) {
    fs::create_directories(shop());
    writeFile(shop() / "bon.inp", "P,1,______,_,__;text;\r\n");
    print(shop() / "bon.inp");
    EXPECT_EQ(texts, std::vector<std::string>{"P,1,______,_,__;text;\r\n"});
    EXPECT_FALSE(fs::exists(shop() / "bon.inp"));
    EXPECT_EQ(NamesIn(executed()), std::vector<std::string>{"bon.inp_" + stamp + ".txt"});
    EXPECT_EQ(NamesIn(response()), std::vector<std::string>{"bon.inp_" + stamp + ".txt"});
    EXPECT_EQ(log_->messages().front(), "Receipt [rid123456] - Locked acquired.");
}

TEST_F(SingleFileTest, BlankFileMovesToExecutedWithoutResponse) {
    fs::create_directories(shop());
    // Not a file of zero bytes: line ends and two spaces alone must count as blank too.
    writeFile(shop() / "gol.inp", "\r\n  \r\n");
    print(shop() / "gol.inp");
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(log_->count("Receipt [rid123456] -  Fisier gol. Se muta in executate."), 1u);
    EXPECT_EQ(NamesIn(executed()), std::vector<std::string>{"gol.inp_" + stamp + ".txt"});
    EXPECT_TRUE(NamesIn(response()).empty());
}

TEST_F(SingleFileTest, FailedReceiptStillGetsItsFiles) {
    fs::create_directories(shop());
    writeFile(shop() / "bon.inp", "X,1,______,_,__;\r\n");
    answer = [](const std::string &) { return Failed({"X,1,XY123456,1,Er;"}); };
    print(shop() / "bon.inp");
    EXPECT_EQ(NamesIn(executed()).size(), 1u);
    // The answer line has no line end of its own; the response file must hold it with CR LF added.
    EXPECT_EQ(readFile(response() / ("bon.inp_" + stamp + ".txt")), "X,1,XY123456,1,Er;\r\n");
    EXPECT_EQ(eventLines().size(), 1u);
}

TEST_F(SingleFileTest, MissingFileIsLogged) {
    print(shop() / "none.inp");
    auto line = log_->find("Receipt [rid123456] - Nu s-a putut citi fisierul: " +
                           (shop() / "none.inp").string());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, LogLevel::Error);
    EXPECT_TRUE(texts.empty());
}

} // namespace
} // namespace morvane::intake::testing

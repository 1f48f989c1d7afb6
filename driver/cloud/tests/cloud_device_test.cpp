// What the cloud reads of the device for an enrollment, against the simulated Datecs device in
// this process: the journal position and device time, the device description, the journal lock
// and its giving way, and the configuration page's device read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud_test_support.h"
#include "morvane/cloud/cloud_device.h"
#include "morvane/cloud/configure.h"
#include "morvane/cloud/enrollment.h"
#include "morvane/device/device_lock.h"
#include "morvane/testing/device/simulator_fixture.h"

namespace {

using namespace morvane;
using namespace morvane::cloud;
using morvane::cloud::testing::InTempDir;
using morvane::cloud::testing::journalOf;
using Json = nlohmann::json;

// The type is compared without regard to case or surrounding blanks, and a blank one passes as
// Datecs. Resident and embedded exclude each other: both set or both unset gives the mode error.
TEST(CloudBasics, TheCloudNeedsADatecsDeviceAndExactlyOneLongRunMode) {
    const std::string datecs = "Cloud necesita un echipament Datecs configurat";
    const std::string mode = "Cloud necesita modul rezident sau embedded";
    struct Case {
        std::string type;
        bool resident, embedded;
        std::string error;
    } cases[] = {
        {"datecs", true, false, ""},   {"", false, true, ""},
        {" DATECS ", true, false, ""}, {"daisy", true, false, datecs},
        {"datecs", true, true, mode},  {"datecs", false, false, mode},
    };
    for (const auto &c : cases) {
        Config cfg = DefaultConfig();
        cfg.Echipament->TipEchipament = c.type;
        cfg.Rulare->Rezident = c.resident;
        cfg.Rulare->Embedded = c.embedded;
        auto r = validateCloudBasics(cfg);
        EXPECT_EQ(r.ok() ? "" : r.error().text(), c.error) << c.type << c.resident << c.embedded;
    }
    // A Config not filled by DefaultConfig is refused with the device text, although a blank type
    // in a filled one passes.
    Config empty;
    EXPECT_EQ(validateCloudBasics(empty).error().text(), datecs);
}

TEST(CloudBasics, TheDeviceDescriptionCarriesTheNormalisedClock) {
    Config cfg = DefaultConfig();
    cfg.Rulare->Embedded = true;
    device::DeviceInformation info;
    info.Name = "DP-25X";
    info.SerialNumber = "DT100001";
    info.FirmwareRevision = "1.00";
    info.FirmwareDate = "01Jan26";
    info.CurrentDateTime = "05-03-26 07:08:09 DST";
    auto d = CloudDeviceInfo(info, cfg);
    ASSERT_TRUE(d.ok()) << d.error().text();
    // The clock text is day, month, year, so 05-03-26 becomes 2026-03-05. The DST mark is dropped
    // without moving the hour, and the text as the device gave it is kept next to the normalised
    // form. The model is the device name behind the prefix "datecs | ".
    EXPECT_EQ(*d, (Device{"DT100001", "datecs | DP-25X", "1.00", "01Jan26", "2026-03-05T07:08:09",
                          "05-03-26 07:08:09 DST", "2.0.1", "linux", "embedded"}));
    // A clock that can't be read fails the whole description, so no device goes out without a
    // usable time.
    info.CurrentDateTime = "soon";
    EXPECT_EQ(CloudDeviceInfo(info, cfg).error().text(), "memory: invalid fiscal timestamp");
    // With both pointers null the request ends in an error text, before anything would be read
    // from a device.
    EXPECT_EQ(BuildCloudEnrollmentRequest(Context::Background(), nullptr, nullptr, cfg, false)
                  .error()
                  .text(),
              "informatiile echipamentului nu sunt disponibile");
}

// Gives each test a simulated Datecs device of its own and a resident configuration pointing at
// its port. journal() fills the device's journal with the given number of documents; without it
// the tests start from an empty one.
class AgainstTheSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        cfg_ = DefaultConfig();
        cfg_.Rulare->Rezident = true;
        cfg_.Echipament->Port = sim_.settings.port;
        cfg_.Echipament->ConnectionTimeout = 1;
    }
    void journal(int documents) {
        auto set = sim_.sim->setState({{"journal", journalOf(documents)}});
        ASSERT_TRUE(set.ok()) << set.error().text();
    }

    InTempDir dir_;
    device::testing::SimulatorFixture sim_{device::DeviceFamily::Datecs, true};
    Config cfg_;
};

// The position is the number of the last document: 0 for an empty journal, 3 after three
// documents. What was on the journal before the enrollment therefore lies at or before the
// starting point.
TEST_F(AgainstTheSimulator, TheEnrollmentStartsAtTheLastJournalDocument) {
    auto &link = sim_.open();
    auto empty = initialJournalPosition(Context::Background(), link, cfg_);
    ASSERT_TRUE(empty.ok()) << empty.error().text();
    EXPECT_EQ(empty->position, 0u);
    // A normalised time such as 2026-03-05T07:08:09 has 10 characters of date, the T at index 10
    // and 8 of time, 19 in all.
    EXPECT_EQ(empty->deviceTime.size(), 19u);
    EXPECT_EQ(empty->deviceTime[10], 'T');

    journal(3);
    auto three = initialJournalPosition(Context::Background(), link, cfg_);
    ASSERT_TRUE(three.ok()) << three.error().text();
    EXPECT_EQ(three->position, 3u);
    auto doc = readJournalDocument(Context::Background(), link, 3);
    ASSERT_TRUE(doc.ok()) << doc.error().text();
    EXPECT_EQ(doc->document.Lines, (std::vector<std::string>{"BON NEFISCAL", "LINIA 2"}));
    EXPECT_EQ(doc->document.DocumentKind, DocumentKind::NonFiscalReceipt);
    EXPECT_TRUE(doc->StructuredRecords.empty());

    // The document at the position must read.
    sim_.fault({{"kind", "refuse"}, {"cmd", 125}, {"code", "-111000"}});
    // The journal still holds three documents, but the last one can't be read. The call fails
    // instead of returning a position whose document was not confirmed.
    auto refused = initialJournalPosition(Context::Background(), link, cfg_);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().text(),
                ::testing::StartsWith("cloud: validate enrollment boundary: "));
}

// Walks through what can keep the work from running: a held lock, a local waiter, an ended context
// and a device of another make. The counter shows whether the work was called, which the returned
// error alone wouldn't prove.
TEST_F(AgainstTheSimulator, TheJournalLockIsOneTryAndGivesWayToLocalUsers) {
    auto &link = sim_.open();
    int runs = 0;
    auto count = [&]() -> Status {
        ++runs;
        return okStatus();
    };
    EXPECT_TRUE(withJournalLock(Context::Background(), cfg_, true, count).ok());

    {
        // The inner block frees the lock at its end, which the next block needs.
        LockFile held(device::kDeviceLockFile);
        ASSERT_TRUE(*held.tryLock());
        auto busy = withJournalLock(Context::Background(), cfg_, false, count);
        EXPECT_TRUE(busy.error().sameAs(ErrDeviceBusy));
        // The enrollment position is refused the same way, without waiting.
        EXPECT_TRUE(
            initialJournalPosition(Context::Background(), link, cfg_).error().is(ErrDeviceBusy));
    }
    {
        // The lock itself is free here. What stops the first call is the announced local waiter,
        // which it respects because its third argument is true.
        auto release = device::WaitForDevice();
        EXPECT_TRUE(withJournalLock(Context::Background(), cfg_, true, count)
                        .error()
                        .sameAs(ErrDeviceBusy));
        // Without giving way a local waiter does not stop it.
        EXPECT_TRUE(withJournalLock(Context::Background(), cfg_, false, count).ok());
        release();
    }
    // The lock is free again, so the errors of this call and of the Daisy one come from the
    // context and the device type.
    Context ended = Context::WithCancel(Context::Background());
    ended.cancel();
    EXPECT_TRUE(withJournalLock(ended, cfg_, false, count).error().is(ErrCanceled));
    cfg_.Echipament->TipEchipament = "daisy";
    EXPECT_EQ(withJournalLock(Context::Background(), cfg_, false, count).error().text(),
              "cloud: only Datecs devices are supported");
    // The two runs are the very first call and the one that doesn't give way to the waiter. The
    // refused calls returned without touching the work.
    EXPECT_EQ(runs, 2);
    // The lock is free again after every run.
    LockFile after(device::kDeviceLockFile);
    EXPECT_TRUE(*after.tryLock());
}

// Passes the configuration and no link, so the function has to connect by itself. Its third
// argument decides whether the journal position is read as well.
TEST_F(AgainstTheSimulator, TheConfigurationPageReadsTheDeviceOnALinkOfItsOwn) {
    journal(2);
    auto request = enrollmentDeviceInfo(Context::Background(), cfg_, true, Logger());
    ASSERT_TRUE(request.ok()) << request.error().text();
    EXPECT_EQ(request->initialCursor.documentNumber, 2u);
    EXPECT_EQ(request->device.runMode, "resident");
    EXPECT_THAT(request->device.model, ::testing::StartsWith("datecs | "));
    EXPECT_FALSE(request->device.serialNumber.empty());
    // The code and the public key are the enrollment's to fill.
    EXPECT_EQ(request->code, "");
    EXPECT_FALSE(request->publicKey.has_value());

    // The journal still holds two documents, but with false it isn't consulted: the cursor stays
    // at 0 and no device timestamp is given.
    auto plain = enrollmentDeviceInfo(Context::Background(), cfg_, false, Logger());
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->initialCursor.documentNumber, 0u);
    EXPECT_EQ(plain->initialDeviceTimestamp, "");

    // Reading the description alone needs the device lock too, and a busy device gives a text
    // meant for the person at the configuration page.
    LockFile held(device::kDeviceLockFile);
    ASSERT_TRUE(*held.tryLock());
    EXPECT_EQ(enrollmentDeviceInfo(Context::Background(), cfg_, false, Logger()).error().text(),
              "casa este ocupata; reincercati dupa finalizarea operatiei");
}

} // namespace

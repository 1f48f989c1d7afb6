// The upgrade of an older configuration to the current format.
#include <gtest/gtest.h>

#include "morvane/config/config.h"
#include "test_support.h"

namespace morvane {
namespace {

using testing_support::writeFile;

class Upgrade : public testing_support::ScratchDir {};

// A file as an early release wrote it: no time-out, no transport, no FTP folder or interval,
// no log level, no ANAF folder, no extensions, no payment mapping, no cloud section.
const char *kVersion3File = R"({
  "echipament": {"tipEchipament": "", "port": "COM3", "baudRate": 9600, "numarOperator": 2,
                 "parolaOperator": "0000", "numarLogic": 7},
  "rulare": {"rezident": true, "directorBonuri": "bonuri", "httpPort": 0},
  "general": {"directorBonuriExecutate": "exec", "directorBonuriRaspuns": "rasp",
              "intervalPastrareBonuriInDirector": 10, "tiparesteRaportZAutomat": true},
  "versiune": 3
})";

TEST_F(Upgrade, Version3FileGetsTheUpgradeDefaults) {
    writeFile("config.json", kVersion3File);
    auto old = LoadConfiguration("config.json");
    ASSERT_TRUE(old.ok()) << old.error().text();
    ASSERT_TRUE(old->UpgradeIsRequired());
    const Config before = *old;

    auto upgraded = old->UpgradeConfig();
    ASSERT_TRUE(upgraded.ok()) << upgraded.error().text();
    EXPECT_EQ(*old, before); // the old configuration is untouched

    Config expected;
    expected.Echipament = Echipament{"datecs", "native", "COM3", 9600, 2, "0000", 7, 30};
    expected.Rulare.emplace();
    expected.Rulare->Rezident = true;
    expected.Rulare->DirectorBonuri = "bonuri";
    expected.Rulare->FTPDirectory = "/";
    expected.Rulare->FTPIntervalInSeconds = 300;
    expected.Rulare->HTTPPort = 8080;
    expected.Rulare->LogLevel = "INFO";
    expected.General.emplace();
    expected.General->DirectorBonuriExecutate = "exec";
    expected.General->DirectorBonuriRaspuns = "rasp";
    expected.General->DirectorRapoarteAnaf = "ANAF";
    expected.General->ExtensieFisierBon = "inp,bon";
    expected.General->IntervalPastrareBonuriInDirector = 10;
    expected.General->TiparesteRaportZAutomat = true;
    expected.General->MapareModalitatiDePlata = generareModalitatiPlataDefault();
    expected.Versiune = 12;
    EXPECT_EQ(*upgraded, expected);
    EXPECT_FALSE(upgraded->UpgradeIsRequired());

    // Validation of the old file set the extension list from its empty text; the upgraded
    // configuration's own list comes with its validation.
    EXPECT_EQ(upgraded->GetPermittedExtensionList(), std::vector<std::string>{".inp"});
    ASSERT_TRUE(upgraded->ValidateConfig().ok());
    EXPECT_EQ(upgraded->GetPermittedExtensionList(), (std::vector<std::string>{".inp", ".bon"}));

    ASSERT_TRUE(upgraded->Save().ok());
    auto reloaded = LoadConfiguration("config.json");
    ASSERT_TRUE(reloaded.ok());
    EXPECT_EQ(*reloaded, *upgraded);
}

TEST_F(Upgrade, KeepsWhatTheUserSet) {
    Config old = DefaultConfig();
    old.Versiune = 11;
    old.InitialSetup = InitialSetupState{};
    old.Cloud = CloudConfig{true, "7d1c2a0e-0000-4000-8000-000000000001"};
    old.Echipament->ConnectionTimeout = 45;
    old.Rulare->HTTPPort = -5; // unused: neither the HTTP server nor embedded mode is on
    old.Rulare->LogLevel = "debug";
    old.Rulare->FTPDirectory = "/in";
    auto &mapping = *old.General->MapareModalitatiDePlata;
    std::swap(mapping[0]->Pozitie, mapping[8]->Pozitie);

    auto upgraded = old.UpgradeConfig();
    ASSERT_TRUE(upgraded.ok()) << upgraded.error().text();
    EXPECT_TRUE(upgraded->RequiresInitialSetup());
    EXPECT_EQ(upgraded->Cloud, old.Cloud);
    EXPECT_EQ(upgraded->Echipament->ConnectionTimeout, 45);
    EXPECT_EQ(upgraded->Rulare->HTTPPort, 8080);
    EXPECT_EQ(upgraded->Rulare->LogLevel, "debug");
    EXPECT_EQ(upgraded->Rulare->FTPDirectory, "/in");
    EXPECT_EQ(upgraded->General->MapareModalitatiDePlata, old.General->MapareModalitatiDePlata);
    EXPECT_EQ(upgraded->Versiune, 12);

    old.General->MapareModalitatiDePlata.emplace();
    EXPECT_EQ(old.UpgradeConfig()->General->MapareModalitatiDePlata,
              generareModalitatiPlataDefault());
}

TEST_F(Upgrade, OnlyOlderVersionsAndOnlyValidOnes) {
    Config current = DefaultConfig();
    EXPECT_FALSE(current.UpgradeIsRequired());
    EXPECT_FALSE(UpgradeIsRequired(nullptr));
    current.Versiune = 11;
    EXPECT_TRUE(UpgradeIsRequired(&current));

    // Version 4 and later must carry a time-out; the upgrade gives the validation error.
    Config noTimeout = DefaultConfig();
    noTimeout.Versiune = 4;
    noTimeout.Echipament->ConnectionTimeout = 0;
    auto r = noTimeout.UpgradeConfig();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "timeout incorect, acesta trebuie sa fie mai mare ca 0");

    Config missing;
    missing.Versiune = 2;
    EXPECT_EQ(missing.UpgradeConfig().error().text(),
              "informatiile de echipament nu au fost regasite in fisierul de configurare");
}

} // namespace
} // namespace morvane

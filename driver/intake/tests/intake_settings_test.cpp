/*
 * Checks that one validated configuration yields the expected settings for both the folder scan
 * and the FTP intake, including values that are normalised or filled in on the way.
 */
#include <gtest/gtest.h>

#include "loopback_fakes.h"
#include "morvane/intake/intake_settings.h"

namespace morvane::intake {
namespace {

TEST(IntakeSettings, ReadFromAValidatedConfiguration) {
    morvane::testing::TempDir dir;
    const std::string base = dir.path().string();
    Config cfg = DefaultConfig();
    cfg.Rulare->Rezident = true;
    cfg.Rulare->DirectorBonuri = base + "/bonuri";
    cfg.Rulare->FTPServer = "127.0.0.1";
    cfg.Rulare->FTPUsername = "casa";
    cfg.Rulare->FTPPassword = "secret";
    cfg.Rulare->FTPDirectory = "/in";
    cfg.Rulare->FTPIntervalInSeconds = 30;
    cfg.Echipament->ConnectionTimeout = 7;
    cfg.General->DirectorBonuriExecutate = base + "/executate";
    cfg.General->DirectorBonuriRaspuns = base + "/raspuns";
    cfg.General->DirectorRapoarteAnaf = base + "/anaf";
    cfg.General->ExtensieFisierBon = "BON, .inp";
    cfg.General->GenerareFisierCuNrBonFiscal = true;
    // Validation comes before the settings are derived; ASSERT ends the test here if it fails,
    // since the later expectations presume an accepted configuration.
    ASSERT_TRUE(cfg.ValidateConfig().ok());

    ScanSettings scan = ScanSettingsFromConfig(cfg);
    EXPECT_EQ(scan.scanDir, base + "/bonuri");
    EXPECT_EQ(scan.executedDir, base + "/executate");
    EXPECT_EQ(scan.responseDir, base + "/raspuns");
    // "BON, .inp" is split at the comma, and "BON" gains its dot and becomes lower case.
    EXPECT_EQ(scan.extensions, (std::vector<std::string>{".bon", ".inp"}));
    EXPECT_EQ(scan.lockPath, "morvane.lock");
    EXPECT_TRUE(NrbFileWanted(cfg));

    FtpSettings ftp = FtpSettingsFromConfig(cfg);
    // The configured address has no port, so 21 is appended.
    EXPECT_EQ(ftp.server, "127.0.0.1:21");
    EXPECT_EQ(ftp.user, "casa");
    EXPECT_EQ(ftp.password, "secret");
    EXPECT_EQ(ftp.directory, "/in");
    EXPECT_EQ(ftp.intervalSeconds, 30);
    // The timeout comes from Echipament, not from Rulare like the other FTP values.
    EXPECT_EQ(ftp.connTimeout, std::chrono::seconds(7));
    EXPECT_EQ(FtpFetchedExtension(ftp), ".bon");
}

} // namespace
} // namespace morvane::intake

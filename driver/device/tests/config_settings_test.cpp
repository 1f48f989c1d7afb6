/*
 * Checks how settings are taken from the configuration: the link gets a function that reads it
 * again at each call, the receipt scan gets a plain value.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/device/config_settings.h"

namespace morvane::device {
namespace {

using namespace std::chrono_literals;

TEST(ConfigSettings, TheLinkSeesTheConfigurationAsItIsAtEachUse) {
    Config cfg = DefaultConfig();
    // The function sees later edits of cfg, so cfg must outlive it.
    auto settings = SettingsFromConfig(cfg);
    auto first = settings();
    EXPECT_EQ(first.port, "COM1");
    EXPECT_EQ(first.baudRate, 115200u);
    EXPECT_EQ(first.connTimeout, 30s);
    EXPECT_FALSE(first.tcp);
    EXPECT_EQ(first.family, DeviceFamily::Datecs);

    cfg.Echipament->Port = "tcp://10.0.0.5:4000";
    cfg.Echipament->TipEchipament = "daisy";
    cfg.Echipament->ConnectionTimeout = 7;
    auto later = settings();
    EXPECT_TRUE(later.tcp);
    EXPECT_EQ(later.family, DeviceFamily::Daisy);
    EXPECT_EQ(later.connTimeout, 7s);

    // A blank device type falls back to Datecs; it does not keep the Daisy of the previous call.
    cfg.Echipament->TipEchipament = " ";
    EXPECT_EQ(settings().family, DeviceFamily::Datecs);
}

TEST(ConfigSettings, ScanSettingsComeFromTheRunSection) {
    Config cfg = DefaultConfig();
    cfg.Rulare->Rezident = true;
    auto scan = ScanSettingsFromConfig(cfg);
    EXPECT_TRUE(scan.rezident);
    EXPECT_EQ(scan.scanDir, cfg.GetScanReceiptsDir());
    EXPECT_EQ(scan.extensions, cfg.GetPermittedExtensionList());
}

} // namespace
} // namespace morvane::device

// Whole boots of the default board through the harness and through simboot.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "launch_record.h"
#include "sim/harness.h"
#include "tests/boot/run_simboot.h"

namespace {

using boottest::RunSimboot;

TEST(DefaultBoardBoot, ColdBootRunsTheStartUpRoadInOrder) {
  sim::Harness harness(sim::DefaultBoard());
  sim::BootResult r = harness.Boot();
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  EXPECT_EQ(r.entryStatus, EFI_SUCCESS);
  // The road as far as it is built: every later stage is called in its place and
  // says it is not built.
  const std::vector<std::string> road = {"WatchdogGetRegisterPort",
                                         "WatchdogPpi",
                                         "InstallResetPpis",
                                         "SpiFlashInitPpi",
                                         "IoHubEarlyInit",
                                         "MgmtConfigureFunctions",
                                         "IoHubInit",
                                         "ProcessorInit",
                                         "IoHubSetDefaultSleepType",
                                         "HostBridgeEarlyInit",
                                         "StartMemoryInit"};
  EXPECT_EQ(harness.machine().stagesNotBuilt, road);
  EXPECT_TRUE(harness.core().memoryInstalls.empty());
  EXPECT_GT(r.modelledTimePs, 0u);
}

TEST(DefaultBoardBoot, ABootStartsFromAFreshMachineEachTime) {
  sim::Harness harness(sim::DefaultBoard());
  harness.Boot();
  const size_t first = harness.machine().stagesNotBuilt.size();
  harness.Boot({.kind = sim::BootKind::Warm});
  EXPECT_EQ(harness.machine().stagesNotBuilt.size(), first);
  EXPECT_EQ(harness.surviving().bootNumber, 2u);
  EXPECT_EQ(harness.core().bootMode, BOOT_WITH_FULL_CONFIGURATION);
  harness.Boot({.kind = sim::BootKind::S3});
  EXPECT_EQ(harness.core().bootMode, BOOT_ON_S3_RESUME);
}

TEST(Simboot, ShowsTheRoadTheLaunchRecordAndHowTheBootEnded) {
  std::string out;
  ASSERT_EQ(RunSimboot("", out), 0) << out;
  EXPECT_NE(out.find("PPI installed: ResetNotifyPpi"), std::string::npos) << out;
  EXPECT_NE(out.find("notification runs (dispatch) for PolicyPpi"), std::string::npos);
  EXPECT_NE(out.find("launch record armed"), std::string::npos);
  EXPECT_NE(out.find("\"YEMI\", flags 0x80000020, trigger MasterBootModePpi"), std::string::npos);
  EXPECT_NE(out.find("not built: StartMemoryInit"), std::string::npos);
  EXPECT_NE(out.find("resource type 1 attributes 0x403 0xFD000000 length 0x1800000"),
            std::string::npos);
  EXPECT_NE(out.find("boot ended: the module returned to the PEI core"), std::string::npos);
}

TEST(Simboot, RunsSeveralBootsAndRefusesUnknownBoardsAndBootKinds) {
  std::string out;
  ASSERT_EQ(RunSimboot("--boots cold,warm --seed 7", out), 0) << out;
  EXPECT_NE(out.find("== boot 2: warm"), std::string::npos);
  EXPECT_NE(out.find("seed 7"), std::string::npos);
  std::string bad;
  EXPECT_EQ(RunSimboot("--board nosuch", bad), 2);
  EXPECT_NE(bad.find("no board named 'nosuch'"), std::string::npos) << bad;
  std::string badKind;
  EXPECT_EQ(RunSimboot("--boots cold,hibernate", badKind), 2);
  EXPECT_NE(badKind.find("unknown boot kind 'hibernate'"), std::string::npos) << badKind;
}

}  // namespace

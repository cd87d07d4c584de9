// Whole boots of the default board through the harness and through simboot.
#include <gtest/gtest.h>

#include <algorithm>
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
  // Every stage of the road is built: none is called in its place saying it is not.
  const std::vector<std::string> road = {};
  const auto& notBuilt = harness.machine().stagesNotBuilt;
  ASSERT_GE(notBuilt.size(), road.size());
  EXPECT_EQ(std::vector<std::string>(notBuilt.begin(), notBuilt.begin() + road.size()), road);
  // Memory initialization runs after them and installs the permanent memory.
  EXPECT_FALSE(harness.memoryRunEvents().empty());
  EXPECT_EQ(harness.core().memoryInstalls.size(), 1u);
  EXPECT_GT(r.modelledTimePs, 0u);
}

TEST(DefaultBoardBoot, ABootStartsFromAFreshMachineEachTime) {
  sim::Harness harness(sim::DefaultBoard());
  harness.Boot();
  const size_t first = harness.machine().stagesNotBuilt.size();
  // Without the saved data the second boot takes the first one's path again.
  harness.surviving().savedData.clear();
  harness.Boot();
  EXPECT_EQ(harness.machine().stagesNotBuilt.size(), first);
  harness.Boot({.kind = sim::BootKind::Warm});
  EXPECT_EQ(harness.surviving().bootNumber, 3u);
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
  EXPECT_NE(out.find("memory boot path: initial full boot, decided full boot"), std::string::npos);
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

TEST(Simboot, ShowsTheMemoryInputsOfEverySlotAsLoaded) {
  std::string out;
  ASSERT_EQ(RunSimboot("--board lpddr3 --boots warm", out), 0) << out;
  // Without saved data the warm boot retrains: the run loads its inputs for a full boot.
  EXPECT_NE(out.find("memory inputs as loaded by the run (full-boot path)"), std::string::npos)
      << out;
  EXPECT_NE(out.find("channel 1 DIMM 0 (id 0x10, memory-down, enabled): present, memory type "
                     "byte 0x0F (LPDDR3), module type E (soldered down), 2048 MB"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("channel 1 DIMM 1 (id 0x11, memory-down, disabled): not present"),
            std::string::npos);

  std::string dimms;
  ASSERT_EQ(RunSimboot("--board one-dimm", dimms), 0) << dimms;
  EXPECT_NE(dimms.find("channel 0 DIMM 0 (id 0x80, SMBus 0xA0, enabled): present, memory type "
                       "byte 0x0C (DDR4), module type 2 (UDIMM), 8192 MB"),
            std::string::npos)
      << dimms;
  EXPECT_NE(dimms.find("channel 1 DIMM 1 (id 0x91, SMBus 0xA6, enabled): not present"),
            std::string::npos);
  std::string bad;
  EXPECT_EQ(RunSimboot("--spd 4=x.bin", bad), 2);
}

}  // namespace

namespace {

TEST(Simboot, ShowsTheProcessorIdentityAndTheHostBridgeWindows) {
  std::string out;
  ASSERT_EQ(RunSimboot("", out), 0) << out;
  EXPECT_NE(out.find("processor: signature 0x0C0D0E20 stepping 3, listed part 2, class B; host "
                     "bridge C0DE:0C20 class 1, with PCIe links"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("host-bridge windows: MC 0xFED10000, link 0xFED18000, third 0xFED19000, "
                     "misc 0xFED1A000, secondary closed; PCI MMIO below 4 GB 0x500 MB"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("GUID HostBridgeDataHob, 112 bytes"), std::string::npos) << out;
}

}  // namespace

namespace {

// The default board's 48 GB need the remap window for the DRAM under the PCI MMIO
// hole (0xB0000000-0xFFFFFFFF: 1280 MB) to be described; the one-DIMM board's 8 GB
// boot with remap off, so both paths of the memory map run.
TEST(Simboot, TheDefaultBoardRemapsTheDramUnderTheHoleAndOneDimmDoesNot) {
  std::string out;
  ASSERT_EQ(RunSimboot("", out), 0) << out;
  EXPECT_NE(out.find("top of upper memory 0xC50000000 (50432 MB)"), std::string::npos) << out;
  EXPECT_NE(out.find("  remap 0xC00000000, 1280 MB (limit 0xC4FF00000)"), std::string::npos)
      << out;
  std::string one;
  ASSERT_EQ(RunSimboot("--board one-dimm", one), 0) << one;
  EXPECT_EQ(one.find("  remap "), std::string::npos) << one;
}

}  // namespace

// The memory-initialization run: the boot-path decision, the reactions to the step
// table's status over a scripted table, the failure exit and the launch guard.
#include "memory_callbacks.h"
#include "memory/core/memory_init.h"

#include <gtest/gtest.h>

#include "tests/case_names.h"

#include <cstring>
#include <functional>
#include <vector>

#include "config_block_guids.h"
#include "launch_record.h"
#include "memory_init_hobs.h"
#include "memory_run_trace.h"
#include "mgmt/mgmt_functions.h"
#include "pi/ppi_guids.h"
#include "sim/describe.h"
#include "sim/harness.h"
#include "tests/memory/bound_context.h"

namespace {

// ---- the decision as a table ----
struct PathCase {
  const char* what;
  BootPathFacts facts;
  UINT32 decided;
};
// The case prints as its description (its fields hold pointers).
inline void PrintTo(const PathCase& c, std::ostream* os) { *os << c.what; }

class BootPathDecision : public ::testing::TestWithParam<PathCase> {};

// In the cases below, missing or stale data leads to a full boot. The marker works in opposite
// directions: on a cold boot it rules out the fast path, while a warm boot needs it to stay warm,
// except during a flash update. A warm boot without it becomes fast if that is allowed and full
// otherwise. A scrub request turns a warm boot into a fast one even where fast boot is not
// allowed.
TEST_P(BootPathDecision, Decides) {
  EXPECT_EQ(DecideBootPath(GetParam().facts), GetParam().decided) << GetParam().what;
}

constexpr EFI_BOOT_MODE kFull = BOOT_WITH_FULL_CONFIGURATION;
// {boot mode, initial, accepted, stale, fast allowed, scrub, marker}
INSTANTIATE_TEST_SUITE_P(
    Cases, BootPathDecision,
    ::testing::Values(
        PathCase{"cold, no data", {kFull, FullBoot, false, false, true, false, false}, FullBoot},
        PathCase{"cold, data, fast allowed",
                 {kFull, FullBoot, true, false, true, false, false},
                 FastBoot},
        PathCase{"cold, data, fast not allowed",
                 {kFull, FullBoot, true, false, false, false, false},
                 FullBoot},
        PathCase{
            "cold, data, marker set", {kFull, FullBoot, true, false, true, false, true}, FullBoot},
        PathCase{"cold, stale data", {kFull, FullBoot, true, true, true, false, false}, FullBoot},
        PathCase{"warm, no data", {kFull, WarmBoot, false, false, true, false, true}, FullBoot},
        PathCase{"warm, stale", {kFull, WarmBoot, true, true, true, false, true}, FullBoot},
        PathCase{"warm, scrub asked", {kFull, WarmBoot, true, false, false, true, true}, FastBoot},
        PathCase{"warm, marker set", {kFull, WarmBoot, true, false, false, false, true}, WarmBoot},
        PathCase{"warm, no marker, fast allowed",
                 {kFull, WarmBoot, true, false, true, false, false},
                 FastBoot},
        PathCase{"warm, no marker, fast not allowed",
                 {kFull, WarmBoot, true, false, false, false, false},
                 FullBoot},
        PathCase{"warm flash update keeps warm without marker",
                 {BOOT_ON_FLASH_UPDATE, WarmBoot, true, false, true, false, false},
                 WarmBoot},
        PathCase{"S3 with data",
                 {BOOT_ON_S3_RESUME, S3Resume, true, false, false, false, false},
                 S3Resume},
        PathCase{"S3 with stale data",
                 {BOOT_ON_S3_RESUME, S3Resume, true, true, false, false, false},
                 FullBoot}),
    testnames::ByWhat());

// ---- the run over a scripted table ----
struct Scripted {
  // Answers by call position; calls past the end get StepSuccess.
  std::vector<StepStatus> results;
  // Boot path seen at each call. Its length doubles as the call counter.
  std::vector<UINT32> paths;
  // Optional hook that runs inside the step with the zero-based call number and may change the
  // context or the machine before the status goes back.
  std::function<void(MemoryInitContext*, size_t)> action;
};
// The step table holds plain function pointers, which cannot carry state, so the script is reached
// through this global. The fixture sets and clears it.
Scripted* gRun = nullptr;

StepStatus ScriptedStep(MemoryInitContext* ctx) {
  // Taken before the push, so the first call is number 0. The path is recorded before the hook can
  // alter the context.
  const size_t call = gRun->paths.size();
  gRun->paths.push_back(ctx->Inputs.BootPath);
  if (gRun->action) gRun->action(ctx, call);
  return call < gRun->results.size() ? gRun->results[call] : StepSuccess;
}

// One step stands for the whole table. Its code 0xDD23 explains the port value the failure tests
// expect: low byte 0x23 with bit 7 set is 0xA3.
const StepRecord kScriptedTable[] = {{&ScriptedStep, 0xDD23, kStepSwitchNone, 0x3F, 255}};

class MemoryInitRunTest : public ::testing::Test {
 protected:
  MemoryInitRunTest() : harness(sim::DefaultBoard()) { gRun = &run; }
  // The script dies with the fixture, so the global must not keep pointing at it.
  ~MemoryInitRunTest() override { gRun = nullptr; }

  // This is the board's copy of the block. Changes have to come before RunAs, which installs the
  // policy; policyBytes() then shows the installed bytes.
  sim::PolicyBlock& MemoryConfig() { return harness.board().policy.Block(kMemoryConfigBlockGuid); }
  // A blob the platform hands back, with a matching CRC.
  void HandBackSavedData(uint32_t sizeField = kSavedDataSize) {
    // The blob is built from the board's present configuration, so a test that wants matching data
    // must edit the blocks first.
    harness.surviving().savedData = memtest::MatchingSavedDataBlob(harness.board(), sizeField);
  }
  // Prepares the environment, then adds the boot mode and the policy that the run depends on, and
  // last starts it with the scripted table in place of the real one.
  EFI_STATUS RunAs(sim::BootKind kind) {
    harness.Prepare({.kind = kind});
    harness.InstallMasterBootModePpi();
    harness.InstallPolicy();
    if (messagePpi) {
      // As the policy phase leaves the management controller before memory init.
      MgmtConfigureFunctions();
      MgmtInstallMessagePpi();
    }
    return RunMemoryInitWithTable(0, harness.core().Services(), kScriptedTable, 1);
  }
  // An 8-bit read, so just the low byte of a 16-bit progress code is seen.
  uint8_t Port80() { return static_cast<uint8_t>(harness.machine().IoRead(0x80, 1)); }
  const std::vector<uint16_t>& Checkpoints() { return harness.platform().memoryOps->checkpoints; }
  bool messagePpi = false;  // set up the controller and install its PPI first
  size_t NotBuiltCount(const char* name) {
    const auto& v = harness.machine().stagesNotBuilt;
    return std::count(v.begin(), v.end(), name);
  }
  size_t ErrorCodes() {
    size_t n = 0;
    for (const auto& s : harness.core().statusCodes) {
      n += s.type == EFI_ERROR_CODE && s.value == kMemoryInitErrorCode;
    }
    return n;
  }
  const EFI_HOB_GUID_TYPE* FindGuidHob(const EFI_GUID& guid) {
    for (const auto* hob : sim::ListHobs(harness.core().HobList())) {
      const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
      // The type is tested before the name, since other HOB types have no GUID at that place. The
      // first match wins, and the pointer refers into the HOB list.
      if (hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
          std::memcmp(&g->Name, &guid, sizeof guid) == 0) {
        return g;
      }
    }
    return nullptr;
  }

  sim::Harness harness;
  Scripted run;
};

TEST_F(MemoryInitRunTest, ClockRatioUnusableAtTheRunningRatioIsTheFailureExit) {
  harness.board().memoryController.runningRatioAtPowerOn = 8;
  run.results = {StepClockRatioUnusable};
  // Requested and running ratio are both 8, so a retry could change nothing and the run gives up.
  run.action = [](MemoryInitContext* ctx, size_t) { ctx->Outputs.RequestedClockRatio = 8; };
  EXPECT_EQ(RunAs(sim::BootKind::Cold), EFI_DEVICE_ERROR);
  EXPECT_EQ(run.paths.size(), 1u);
  EXPECT_EQ(Port80(), 0xA3) << "bit 7 on the last code 0xDD23";
  EXPECT_EQ(ErrorCodes(), 0u) << "the run leaves the status code to the notification";
}

TEST_F(MemoryInitRunTest, ClockRatioUnusableWithTheClockOffRunsAgainAsAFullBoot) {
  run.results = {StepClockRatioUnusable, StepSuccess};
  run.action = [](MemoryInitContext* ctx, size_t call) {
    // The clock is off and 10 is asked for, so another run can help; the second call succeeds.
    if (call == 0) ctx->Outputs.RequestedClockRatio = 10;
  };
  EXPECT_EQ(RunAs(sim::BootKind::Cold), EFI_SUCCESS);
  EXPECT_EQ(run.paths, (std::vector<UINT32>{FullBoot, FullBoot}));
  // The default board's four SPDs are read once per load of the inputs.
  EXPECT_EQ(harness.platform().memoryOps->CallsAt(offsetof(PlatformCallbackTable, ReadSpd)), 8u)
      << "inputs reloaded for the full boot";
  EXPECT_EQ(Checkpoints().back(), kCheckpointMemoryInitEnd);
  // The warm-reset trace byte is cleared through 0xCFE before each full-boot run.
  EXPECT_EQ(harness.machine().Count([](const sim::AccessRecord& r) {
    return r.kind == sim::AccessKind::IoWrite && r.address == 0xCFE && r.value == 0;
  }),
            2u);
}

TEST_F(MemoryInitRunTest, RestartsAreBounded) {
  // Ten failures must exceed the permitted runs; a shorter script would answer StepSuccess and end
  // the loop by itself.
  run.results.assign(10, StepClockRatioUnusable);
  run.action = [](MemoryInitContext* ctx, size_t) { ctx->Outputs.RequestedClockRatio = 10; };
  EXPECT_EQ(RunAs(sim::BootKind::Cold), EFI_DEVICE_ERROR);
  EXPECT_EQ(run.paths.size(), 1u + kMaxStepTableRestarts);
}

TEST_F(MemoryInitRunTest, RestartOnAFastBootRunsAsAFullBootOnTheStandardProfile) {
  // Nonzero values in the profile fields make the later clearing visible. Bit 6 at 0x40 allows the
  // fast boot and bit 4 the half ratios, so 0x50 goes in and 0x40 must remain.
  MemoryConfig().Set8(0x1D, 1).Set16(0x1E, 0x1111).Set16(0x30, 0x2222).Set16(0x32, 0x3333);
  MemoryConfig().Set16(0x34, 0x4444).Set8(0x36, 5).Set16(0x4E, 0x0101);
  MemoryConfig().Set32(0x40, (1u << 6) | (1u << 4));
  HandBackSavedData();
  run.results = {StepRestartFullBoot, StepSuccess};
  run.action = [](MemoryInitContext* ctx, size_t call) {
    if (call == 0) ctx->Inputs.Config.Profile = ProfileUserDefined;  // as the inputs had it
  };
  EXPECT_EQ(RunAs(sim::BootKind::Cold), EFI_SUCCESS);
  EXPECT_EQ(run.paths, (std::vector<UINT32>{FastBoot, FullBoot}));
  // The installed policy's block: the platform's own copy was changed.
  ConfigBlockHeader* block = memtest::FindBlock(harness.policyBytes(), kMemoryConfigBlockGuid);
  ASSERT_NE(block, nullptr);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(block);
  for (unsigned o = 0x1D; o <= 0x36; ++o) EXPECT_EQ(bytes[o], 0) << "offset " << o;
  EXPECT_EQ(bytes[0x4E] | bytes[0x4F], 0);
  EXPECT_EQ(ConfigBlockRead32(block, 0x40), 1u << 6) << "half ratios off, fast boot kept";
}

// A byte of low memory that reads back wrong until it is released.
class BadByte : public sim::Device {
 public:
  const std::string& Name() const override { return name_; }
  // Bit 0 comes back inverted, so no written pattern can match: 0x55 reads as 0x54.
  uint64_t Read(uint64_t, unsigned) override { return value_ ^ 0x01; }
  void Write(uint64_t, unsigned, uint64_t v) override { value_ = uint8_t(v); }

 private:
  std::string name_ = "bad-byte";
  uint8_t value_ = 0;
};

TEST_F(MemoryInitRunTest, AFastBootRerunAfterTheLowMemoryTestKeepsThePlatformsProfile) {
  MemoryConfig().Set8(0x1D, 1).Set16(0x1E, 0x1111).Set16(0x4E, 0x0101);
  MemoryConfig().Set32(0x40, (1u << 6) | (1u << 4)).Set8(0xD2, 1);
  HandBackSavedData();  // made with the configuration above, so not stale
  BadByte bad;
  // Both runs report success, so the second one comes from the low-memory test after the table and
  // not from a step status.
  run.results = {StepSuccess, StepSuccess};
  run.action = [&](MemoryInitContext* ctx, size_t call) {
    if (call == 0) {
      ctx->Inputs.Config.Profile = ProfileUserDefined;
      harness.machine().ClaimMmio(0x100, 0x100, bad);
    } else {
      harness.machine().ReleaseMmio(0x100);  // retrained in place: the byte holds
    }
  };
  EXPECT_EQ(RunAs(sim::BootKind::Cold), EFI_SUCCESS);
  EXPECT_EQ(run.paths, (std::vector<UINT32>{FastBoot, FullBoot}));
  // The platform's block is as the platform left it.
  ConfigBlockHeader* block = memtest::FindBlock(harness.policyBytes(), kMemoryConfigBlockGuid);
  ASSERT_NE(block, nullptr);
  // In contrast to the StepRestartFullBoot case, this rerun must not reset the profile fields in
  // the installed policy.
  EXPECT_EQ(ConfigBlockRead8(block, 0x1D), 1);
  EXPECT_EQ(ConfigBlockRead16(block, 0x1E), 0x1111);
  EXPECT_EQ(ConfigBlockRead16(block, 0x4E), 0x0101);
  EXPECT_EQ(ConfigBlockRead32(block, 0x40), (1u << 6) | (1u << 4));
}

TEST_F(MemoryInitRunTest, NoUsableDimmIsFatalAndReported) {
  messagePpi = true;
  run.results = {StepNoUsableDimm};
  EXPECT_EQ(RunAs(sim::BootKind::Cold), EFI_DEVICE_ERROR);
  EXPECT_EQ(run.paths.size(), 1u);
  EXPECT_EQ(Checkpoints().back(), kCheckpointNoUsableDimm);
  // Here the run itself reports the error code, unlike the ratio failure, where that is left to
  // the notification.
  EXPECT_EQ(ErrorCodes(), 1u);
  // Reported to the management controller as status 1, with bit 28 beside it.
  const auto& done = harness.platform().mgmt->window(0)->received;
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].FirstDword(), 0x1F0u);
  ASSERT_EQ(done[0].bytes.size(), 8u);
  // Byte 7 holds bits 24-31 of the second dword: 0x11 is status 1 in the low nibble plus 0x10,
  // which is bit 28.
  EXPECT_EQ(done[0].bytes[7], 0x11);
  EXPECT_EQ(Port80(), 0xFE);
}

TEST_F(MemoryInitRunTest, OtherStatusesAreTheFailureExit) {
  run.results = {StepTimeout};
  EXPECT_EQ(RunAs(sim::BootKind::Cold), EFI_DEVICE_ERROR);
  EXPECT_EQ(run.paths.size(), 1u);
  EXPECT_EQ(Port80(), 0xA3);
}

TEST_F(MemoryInitRunTest, AnS3ResumeDoesNotFallBackToRetrainedMemory) {
  HandBackSavedData();
  // The second answer must stay unused. Training again would put at risk the memory contents that
  // a resume depends on, so the run fails instead.
  run.results = {StepRestartFullBoot, StepSuccess};
  EXPECT_EQ(RunAs(sim::BootKind::S3), EFI_DEVICE_ERROR);
  EXPECT_EQ(run.paths, (std::vector<UINT32>{S3Resume}));
}

TEST_F(MemoryInitRunTest, S3WithoutSavedDataOrWithABadCrcIsNotFound) {
  EXPECT_EQ(RunAs(sim::BootKind::S3), EFI_NOT_FOUND);
  HandBackSavedData();
  harness.surviving().savedData[4] = 0x5A;  // the CRC no longer matches
  EXPECT_EQ(RunAs(sim::BootKind::S3), EFI_NOT_FOUND);
  EXPECT_TRUE(run.paths.empty());
}

TEST_F(MemoryInitRunTest, AWarmBootWithTheMarkerStaysWarmAndSavesTheWholeRecord) {
  HandBackSavedData(0xFFFF);  // a size field the CRC does not cover
  harness.surviving().pmWarmTraceByte = 0x80;
  harness.surviving().mcCompletionMarker = 1;
  EXPECT_EQ(RunAs(sim::BootKind::Warm), EFI_SUCCESS);
  EXPECT_EQ(run.paths, (std::vector<UINT32>{WarmBoot}));
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(kMemorySavedDataHobGuid);
  ASSERT_NE(hob, nullptr);
  // HobLength includes the header, which is taken off to leave the payload. HOB lengths are
  // multiples of 8, hence the allowance of up to 7 padding bytes; the 0xFFFF size field must not
  // stretch the record.
  const size_t data = hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
  EXPECT_GE(data, kSavedDataSize);
  EXPECT_LT(data, kSavedDataSize + 8u);
  EXPECT_NE(FindGuidHob(kMemoryInitPoolHobGuid), nullptr);
}

TEST_F(MemoryInitRunTest, BootModeFourIgnoresTheSavedData) {
  HandBackSavedData();
  MemoryConfig().Set32(0x40, 1u << 6);
  harness.Prepare();
  harness.InstallMasterBootModePpi();
  // Set between Prepare and the run, a point RunAs gives no access to, hence the steps by hand.
  harness.core().bootMode = BOOT_WITH_DEFAULT_SETTINGS;
  harness.InstallPolicy();
  EXPECT_EQ(RunMemoryInitWithTable(0, harness.core().Services(), kScriptedTable, 1), EFI_SUCCESS);
  EXPECT_EQ(run.paths, (std::vector<UINT32>{FullBoot}));
}

TEST_F(MemoryInitRunTest, AnAbsentManagementControllerIsNotPolledForMemory) {
  harness.board().mgmt.present = false;
  run.results = {StepSuccess};
  RunAs(sim::BootKind::Cold);
  // PCI configuration address with the enable bit, bus 0, device 22, function 0 and register 0x44:
  // 0x8000B044. Writing it to 0xCF8 would be the start of a poll.
  const uint32_t request = 0x80000000u | (22u << 11) | 0x44;
  EXPECT_EQ(harness.machine().Count([&](const sim::AccessRecord& r) {
    return r.kind == sim::AccessKind::IoWrite && r.address == 0xCF8 && r.value == request;
  }),
            0u);
}

// ---- blocks too short for the fields the run reads or writes ----
struct ShortBlockCase {
  const char* what;
  EFI_GUID guid;
  size_t length;  // bytes the platform gave the block, header included
};
void PrintTo(const ShortBlockCase& c, std::ostream* os) { *os << c.what; }

// MemoryInitRunTest is not parameterized, so WithParamInterface adds GetParam beside it.
class ShortBlock : public MemoryInitRunTest,
                   public ::testing::WithParamInterface<ShortBlockCase> {};

TEST_P(ShortBlock, CountsAsMissingAndNothingPastItIsTouched) {
  const ShortBlockCase& c = GetParam();
  harness.board().policy.Block(c.guid).Bytes().resize(c.length);
  harness.Prepare({.kind = sim::BootKind::Cold});
  harness.InstallMasterBootModePpi();
  harness.InstallPolicy();
  // Taken after installation and before the run, so a change the run makes to the policy would
  // show up.
  const std::vector<uint8_t> before = harness.policyBytes();
  EXPECT_EQ(RunMemoryInitWithTable(0, harness.core().Services(), kScriptedTable, 1),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(run.paths.empty()) << "the table never runs";
  EXPECT_EQ(harness.policyBytes(), before) << "the service exports are not written";
  EXPECT_TRUE(harness.core().memoryInstalls.empty());
}

// Each length stops short of a field the run needs. The memory configuration, for one, ends at
// 0xFC, four bytes before the end of its 256-byte copy.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ShortBlock,
    ::testing::Values(
        // The 44 operations fit, the nine service exports at 0xCC-0xEF would not.
        ShortBlockCase{"callback block ending after its operations", kMemoryCallbackConfigBlockGuid,
                       0xCC},
        ShortBlockCase{"callback block without its flags byte", kMemoryCallbackConfigBlockGuid,
                       0x118},
        ShortBlockCase{"memory configuration shorter than its 256-byte copy",
                       kMemoryConfigBlockGuid, 0xFC},
        ShortBlockCase{"host-bridge block without the S3 memory size",
                       kHostBridgeMiscConfigBlockGuid, 0x68},
        ShortBlockCase{"graphics block without the GTT size", kGraphicsConfigBlockGuid, 0x20}));

// ---- the notification ----
class LaunchTest : public MemoryInitRunTest {
 protected:
  // StartMemoryInit is given just this descriptor, yet it updates Done, so the descriptor has to
  // stay inside its record.
  EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor() { return &record.NotifyDescriptor; }
  MemoryInitLaunchRecord record{};
};

TEST_F(LaunchTest, WaitsForTheBootModeAndRunsOnce) {
  harness.Prepare();
  harness.InstallPolicy();
  // Without the boot-mode PPI the call must leave Done at 0, so that a later notification can
  // still start the run.
  EXPECT_EQ(StartMemoryInit(harness.core().Services(), Descriptor(), nullptr), EFI_NOT_READY);
  EXPECT_EQ(record.Done, 0);
  harness.InstallMasterBootModePpi();
  EXPECT_EQ(StartMemoryInit(harness.core().Services(), Descriptor(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(record.Done, 1);
  EXPECT_EQ(ErrorCodes(), 0u);
  EXPECT_EQ(harness.core().memoryInstalls.size(), 1u);
  // Done is set, so this call reports success without a second run.
  EXPECT_EQ(StartMemoryInit(harness.core().Services(), Descriptor(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(harness.MemoryRunsStarted(), 1u);
}

TEST_F(LaunchTest, AWholeBootMarksTheLastProgressCodeAsFailed) {
  // The board declares one DIMM per channel while two are fitted: no ODT values exist
  // for the population, and the DRAM initialization step fails.
  harness.board().policy.Block(kHostBridgeMiscConfigBlockGuid).Set8(0x44, 0);
  sim::BootResult r = harness.Boot();
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  // The failure exit repeats the last step's code with bit 7 set.
  const auto& codes = harness.platform().progress->codes;
  // With fewer than two codes, size() - 2 below would wrap around.
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes.back().value, codes[codes.size() - 2].value | 0x80);
  EXPECT_EQ(codes.back().value >> 8, 0xDDu);
  // The notification adds the status code that the run alone leaves out.
  EXPECT_EQ(ErrorCodes(), 1u);
  EXPECT_TRUE(harness.core().memoryInstalls.empty());
}

}  // namespace

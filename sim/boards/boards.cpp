#include <algorithm>
#include <functional>
#include <map>

#include "config_block_guids.h"
#include "host_bridge_policy.h"
#include "hub_policy_blocks.h"
#include "memory_input_blocks.h"
#include "sim/board.h"
#include "sim/spd_builder.h"
#include "smbus_config_block.h"

namespace sim {

namespace {

// Block sizes as the platform's policy module makes them; fields the module reads
// lie inside.
constexpr size_t kHostBridgeMiscBlockBytes = 0x80;
constexpr size_t kMemoryConfigBlockBytes = 0x100;
constexpr size_t kMemoryCallbackBlockBytes = 0x120;
constexpr size_t kGraphicsBlockBytes = 0x40;
constexpr size_t kProcessorPcieBlockBytes = 0x90;
constexpr size_t kProcessorMailboxBlockBytes = 0x30;
constexpr size_t kProcessorSecurityBlockBytes = 0x30;
constexpr size_t kSecureLaunchBlockBytes = 0x30;
constexpr size_t kManagementControllerBlockBytes = 0x30;
constexpr size_t kHubPolicyBlockBytes = 0x28;

// ManagementControllerConfigBlock: packet deadlines on, the memory-initialization-done
// message sent, function 1 on (2 and 3 off), and the message functions' windows.
constexpr size_t kMgmtFlagsOffset = 0x1C;
constexpr size_t kMgmtFunction0BarOffset = 0x20;
constexpr size_t kMgmtFunction1BarOffset = 0x24;
constexpr size_t kMgmtFunction4BarOffset = 0x28;
constexpr uint32_t kMgmtDefaultFlags = (1u << 0) | (1u << 10) | (1u << 14);

// The permanent memory the PEI phase asks for (memory callback block 0x100, 64-bit).
constexpr size_t kMemoryCallbackPeiMemorySize = 0x100;
constexpr uint64_t kPeiMemoryBytes = 64ull << 20;

// MemoryConfigBlock fields the platform sets.
constexpr size_t kMemoryConfigReferenceClockOffset = 0x48;
constexpr size_t kMemoryConfigPciIndexPortOffset = 0xB0;
constexpr size_t kMemoryConfigPciDataPortOffset = 0xB2;
constexpr size_t kMemoryConfigDimmDisableOffset = 0x56;  // one byte per channel
constexpr uint8_t kDimmDisableDimm1 = 2;
// Feature flags (32-bit): bit 2 lets the memory map remap the DRAM that the PCI MMIO
// hole would hide above the top of upper memory.
constexpr size_t kMemoryConfigFeatureFlagsOffset = 0x40;
constexpr uint32_t kFeatureRemapEnable = 1u << 2;
// Bit 6: the platform allows a fast boot from saved training data.
constexpr uint32_t kFeatureFastBootAllowed = 1u << 6;
// Training steps the policy enables: one bit per step in the 32-bit word at 0x3C.
constexpr size_t kMemoryConfigStepEnablesOffset = 0x3C;
constexpr unsigned kStepSenseAmpCalibration = 1;
constexpr unsigned kStepMarginReport = 26;
constexpr unsigned kStepWriteLeveling = 5;
constexpr unsigned kStepFinalMarginCheck = 30;
// The electrical optimizations: DRAM driver, write drive, drive up/down, write slew,
// host termination, read rank equalization, read equalization.
constexpr unsigned kStepDramDriver = 12;
constexpr unsigned kStepWriteDrive = 13;
constexpr unsigned kStepWriteDriveUpDown = 31;
constexpr unsigned kStepWriteSlew = 14;
constexpr unsigned kStepHostOdt = 15;
constexpr unsigned kStepReadRankEqualization = 16;
constexpr unsigned kStepReadEqualization = 17;
// The read and write timing and reference centring steps.
constexpr unsigned kStepSweepReadVrefWithMpr = 2;
constexpr unsigned kStepCenterReadTimingWithMpr = 3;
constexpr unsigned kStepSweepWriteVref = 6;
constexpr unsigned kStepSweepReadVref = 7;
constexpr unsigned kStepCenterWriteTiming = 8;
constexpr unsigned kStepCenterWriteVref = 9;
constexpr unsigned kStepCenterReadTiming = 10;
constexpr unsigned kStepCenterWriteTimingAtVrefPoints = 18;
constexpr unsigned kStepCenterReadTimingAtVrefPoints = 19;
constexpr unsigned kStepCenterWriteVrefAtTimingPoints = 20;
constexpr unsigned kStepCenterReadVref = 21;
constexpr unsigned kStepReceiveEnable = 4;
constexpr unsigned kStepRoundTripLatency = 24;
constexpr unsigned kStepTurnarounds = 25;
constexpr unsigned kStepReceiveEnableCentring = 29;
constexpr unsigned kStepDimmTermination = 11;  // switch 28: the DIMM termination optimization
void EnableTrainingStep(PolicyBuilder& policy, unsigned bit, bool on = true) {
  PolicyBlock& block = policy.Block(kMemoryConfigBlockGuid);
  const uint32_t word = static_cast<uint32_t>(block.Get(kMemoryConfigStepEnablesOffset, 4));
  block.Set32(kMemoryConfigStepEnablesOffset, on ? word | (1u << bit) : word & ~(1u << bit));
}
constexpr unsigned kStepEarlyCommandTraining = 0;  // DDR3 (LPDDR3 always runs it)
constexpr unsigned kStepLateCommandTraining = 23;

constexpr unsigned kStepCenterCommandVref = 22;
// The extra step-enable byte at 0xE0: bit 0 the command slew, bit 1 the command drive
// optimization, bit 2 the final command timing shift.
constexpr size_t kMemoryConfigExtraStepEnablesOffset = 0xE0;
constexpr uint8_t kExtraTrainingStepsEnabled = 0
    | (1u << 0)  // OptimizeCommandSlewRate
    | (1u << 1)  // OptimizeCommandDriveStrength
    | (1u << 3)  // OptimizeWriteDriveWithOffset
    ;
constexpr unsigned kExtraStepFinalCommandShift = 2;
void EnableExtraTrainingStep(PolicyBuilder& policy, unsigned bit) {
  PolicyBlock& block = policy.Block(kMemoryConfigBlockGuid);
  const uint8_t word = static_cast<uint8_t>(block.Get(kMemoryConfigExtraStepEnablesOffset, 1));
  block.Set8(kMemoryConfigExtraStepEnablesOffset, static_cast<uint8_t>(word | (1u << bit)));
}

// The host-bridge block's platform type is the board's DIMM topology, which selects
// the ODT values of the DRAM mode registers (0: one DIMM per channel; 1: two).
constexpr uint8_t kPlatformTypeTwoDimmsPerChannel = 1;

// The processor's root ports as the boards fit them: lanes split x8/x4/x4, an x4
// storage endpoint behind 0:1.0 (speed 3), the other two slots empty; the policy
// enables 0:1.0 with equalization from its presets (preset 7 on every lane).
void AddProcessorRootPorts(Board& board) {
  ProcessorRootPortSettings complex;
  complex.bifurcation = 0;
  complex.endpoints[0].present = true;
  complex.endpoints[0].maxWidth = 4;
  complex.slotPresence[0] = true;
  board.processorRootPortComplex = complex;
  board.hostBridgeCapabilities.deviceEnables |= 0x0E;
  PolicyBlock& pcie = board.policy.Block(kProcessorPcieConfigBlockGuid);
  pcie.Set32(kRootPortPolicyFlags, 1u << 10);
  pcie.Set32(kRootPortPolicyLinks, (1u << 12) | (4u << 18));
  for (uint32_t lane = 0; lane < 16; ++lane) pcie.Set8(kRootPortPolicyPresetSet2 + lane, 7);
}

void AddDefaultPolicy(Board& board) {
  PolicyBuilder& policy = board.policy;
  policy.Block(kMemoryConfigBlockGuid, kMemoryConfigBlockBytes)
      .Set32(kMemoryConfigReferenceClockOffset, 100'000'000)
      .Set32(kMemoryConfigFeatureFlagsOffset, kFeatureFastBootAllowed)
      .Set16(kMemoryConfigPciIndexPortOffset, 0xCF8)
      .Set16(kMemoryConfigPciDataPortOffset, 0xCFC)
      .Set8(kMemoryConfigExtraStepEnablesOffset, kExtraTrainingStepsEnabled);
  EnableTrainingStep(policy, kStepSenseAmpCalibration);
  EnableTrainingStep(policy, kStepCenterCommandVref);
  EnableTrainingStep(policy, kStepMarginReport);
  EnableTrainingStep(policy, kStepFinalMarginCheck);
  EnableTrainingStep(policy, kStepSweepReadVrefWithMpr);
  EnableTrainingStep(policy, kStepCenterReadTimingWithMpr);
  EnableTrainingStep(policy, kStepSweepWriteVref);
  EnableTrainingStep(policy, kStepSweepReadVref);
  EnableTrainingStep(policy, kStepCenterWriteTiming);
  EnableTrainingStep(policy, kStepCenterWriteVref);
  EnableTrainingStep(policy, kStepCenterReadTiming);
  EnableTrainingStep(policy, kStepCenterWriteTimingAtVrefPoints);
  EnableTrainingStep(policy, kStepCenterReadTimingAtVrefPoints);
  EnableTrainingStep(policy, kStepCenterWriteVrefAtTimingPoints);
  EnableTrainingStep(policy, kStepCenterReadVref);
  EnableTrainingStep(policy, kStepReceiveEnable);
  EnableTrainingStep(policy, kStepRoundTripLatency);
  EnableTrainingStep(policy, kStepTurnarounds);
  EnableTrainingStep(policy, kStepReceiveEnableCentring);
  EnableTrainingStep(policy, kStepWriteLeveling);
  EnableTrainingStep(policy, kStepDramDriver);
  EnableTrainingStep(policy, kStepWriteDrive);
  EnableTrainingStep(policy, kStepWriteDriveUpDown);
  EnableTrainingStep(policy, kStepWriteSlew);
  EnableTrainingStep(policy, kStepHostOdt);
  EnableTrainingStep(policy, kStepReadRankEqualization);
  EnableTrainingStep(policy, kStepReadEqualization);
  EnableTrainingStep(policy, kStepDimmTermination);
  EnableTrainingStep(policy, kStepEarlyCommandTraining);
  EnableTrainingStep(policy, kStepLateCommandTraining);
  EnableExtraTrainingStep(policy, kExtraStepFinalCommandShift);
  PolicyBlock& callbacks = policy.Block(kMemoryCallbackConfigBlockGuid, kMemoryCallbackBlockBytes);
  FillMemoryCallbackBlock(callbacks);
  callbacks.Set64(kMemoryCallbackPeiMemorySize, kPeiMemoryBytes);
  policy.Block(kHostBridgeMiscConfigBlockGuid, kHostBridgeMiscBlockBytes)
      .Set8(kHostBridgeMiscFlagsOffset, 0x00)  // memory waits for the boot mode, not the secure launch
      .Set32(kHostBridgeMiscMcWindowBase, board.memoryController.windowBase)
      .Set32(kHostBridgeMiscLinkBlockBase, 0xFED18000)
      .Set32(kHostBridgeMiscThirdWindowBase, 0xFED19000)
      .Set32(kHostBridgeMiscMiscWindowBase, 0xFED1A000)
      .Set32(kHostBridgeMiscSecondaryWindowBase, 0xFED1B000);
  // The SMBus controller at the base the earlier boot phase used, with address
  // resolution on and no reserved addresses.
  policy.Block(kSmbusConfigBlockGuid, kSmbusConfigBlockBytes)
      .Set32(kSmbusConfigFlagsOffset, kSmbusConfigFlagArp)
      .Set16(kSmbusConfigIoBaseOffset, board.smbus.ioBase);
  // The hub's policy phase: the ACPI I/O block where the earlier boot phase put it,
  // every hub root port on, the HPET at its first block with its counter started, the
  // diagnostic-port decode kept; no watchdog rewrite, the port-0xB8 function off.
  policy.Block(kPowerManagementConfigBlockGuid, kHubPolicyBlockBytes)
      .Set16(kPowerManagementAcpiIoBaseOffset, board.acpiIoBase);
  policy.Block(kWatchdogConfigBlockGuid, kHubPolicyBlockBytes);
  policy.Block(kHubRootPortConfigBlockGuid, kHubPolicyBlockBytes)
      .Set32(kHubRootPortEnablesOffset, 0x00FFFFFF);
  policy.Block(kHubPortB8ConfigBlockGuid, kHubPolicyBlockBytes);
  policy.Block(kHpetConfigBlockGuid, kHubPolicyBlockBytes)
      .Set32(kHpetPolicyFlagsOffset, kHpetPolicyFlagStartCounter);
  policy.Block(kPort80DecodeConfigBlockGuid, kHubPolicyBlockBytes)
      .Set32(kPort80DecodeFlagsOffset, kPort80DecodeFlagKeep);
  policy.Block(kGraphicsConfigBlockGuid, kGraphicsBlockBytes);
  policy.Block(kProcessorPcieConfigBlockGuid, kProcessorPcieBlockBytes);
  policy.Block(kProcessorMailboxConfigBlockGuid, kProcessorMailboxBlockBytes);
  policy.Block(kProcessorSecurityConfigBlockGuid, kProcessorSecurityBlockBytes);
  policy.Block(kSecureLaunchConfigBlockGuid, kSecureLaunchBlockBytes);
  AddProcessorRootPorts(board);
  policy.Block(kManagementControllerConfigBlockGuid, kManagementControllerBlockBytes)
      .Set32(kMgmtFlagsOffset, kMgmtDefaultFlags)
      .Set32(kMgmtFunction0BarOffset, kMgmtDefaultFunction0Bar)
      .Set32(kMgmtFunction1BarOffset, kMgmtDefaultFunction1Bar)
      .Set32(kMgmtFunction4BarOffset, kMgmtDefaultFunction4Bar);
}

// A module of the preset with its own serial number.
std::vector<uint8_t> Module(SpdParams params, uint32_t serial) {
  params.serialNumber = serial;
  return BuildSpdImage(params);
}

Board MakeDefaultBoard() {
  Board b;
  b.name = "default";
  b.summary = "two channels of DDR4, two unbuffered DIMMs per channel";
  AddDefaultPolicy(b);
  b.policy.Block(kHostBridgeMiscConfigBlockGuid)
      .Set8(kHostBridgeMiscPlatformTypeOffset, kPlatformTypeTwoDimmsPerChannel);
  // 48 GB: without remap the DRAM under the PCI MMIO hole would never be described.
  b.policy.Block(kMemoryConfigBlockGuid).Set32(kMemoryConfigFeatureFlagsOffset, kFeatureRemapEnable | kFeatureFastBootAllowed);
  for (unsigned ch = 0; ch < 2; ++ch) {
    PlaceDimm(b, ch, 0, Module(Ddr4Udimm2400Params(2), 0x1000 + ch),
              "DDR4-2400 UDIMM, 16 GB, two ranks of 8 Gb x8");
    PlaceDimm(b, ch, 1, Module(Ddr4Udimm2400Params(1), 0x1010 + ch),
              "DDR4-2400 UDIMM, 8 GB, one rank of 8 Gb x8");
    // Where the seeded eyes are drawn, until the DRAMs' terminations move them
    // (DramEyes::FollowTerminations, the swing model's defaults). Both DIMMs terminate
    // the lines of a write: the swing is small and its middle high, at VrefDQ range-1
    // value 19 for the two-rank DIMM (RTT_WR 240, RTT_NOM 48, RTT_PARK 120) and 21 for
    // the one-rank DIMM (240, 40, 120); the model gives 17.9 and 21.1.
    b.dramEyes.writeReference[ch] = {6, 6, 8, 8};
    // A read is terminated by the host (60 ohms) and by the other DIMM's terminations:
    // the middle of the swing sits near read reference 17 (the model: 36.1 steps of
    // the read scale, two a step of the reference).
    b.dramEyes.readReference[ch] = 2 * 17;
  }
  return b;
}

Board MakeOneDimmBoard() {
  Board b;
  b.name = "one-dimm";
  b.summary = "one DDR4 unbuffered DIMM in channel 0, the other sockets empty";
  AddDefaultPolicy(b);
  PlaceDimm(b, 0, 0, Module(Ddr4Udimm2400Params(1), 0x2000),
            "DDR4-2400 UDIMM, 8 GB, one rank of 8 Gb x8");
  LeaveSlotEmpty(b, 0, 1);
  LeaveSlotEmpty(b, 1, 0);
  LeaveSlotEmpty(b, 1, 1);
  // Only the rank's own write termination (RTT_WR 120) loads the lines: a wide swing
  // whose middle is low, at VrefDQ range-1 value 4 (the swing model: 4.03).
  b.dramEyes.writeReference[0] = {-9, -9, -9, -9};
  // Only the host's termination (60 ohms) loads a read: the middle of the swing sits at
  // read reference -4 (the model: -8.4 steps of the read scale).
  b.dramEyes.readReference[0] = 2 * -4;
  return b;
}

Board MakeDdr3Board() {
  Board b;
  b.name = "ddr3";
  b.summary = "two channels of DDR3, one unbuffered DIMM per channel";
  AddDefaultPolicy(b);
  for (unsigned ch = 0; ch < 2; ++ch) {
    PlaceDimm(b, ch, 0, Module(Ddr3Udimm1600Params(), 0x3000 + ch),
              "DDR3-1600 UDIMM, 4 GB, one rank of 4 Gb x8, 1.35 V");
    LeaveSlotEmpty(b, ch, 1);
  }
  return b;
}

Board MakeLpddr3Board() {
  Board b;
  b.name = "lpddr3";
  b.summary = "LPDDR3 soldered down on both channels";
  AddDefaultPolicy(b);
  for (unsigned ch = 0; ch < 2; ++ch) {
    PlaceMemoryDown(b, ch, 0, Module(Lpddr3MemoryDown1600Params(), 0x4000 + ch),
                    "LPDDR3-1600 soldered down, 2 GB, 8 Gb x32");
    PlaceMemoryDown(b, ch, 1, {}, "");
    b.policy.Block(kMemoryConfigBlockGuid)
        .Set8(kMemoryConfigDimmDisableOffset + ch, kDimmDisableDimm1);
  }
  // The byte lanes of each 32-bit device: clock sub-field 0 and command-address half A
  // serve lanes 0-3, sub-field 1 and half B lanes 4-7, so that each half has lanes that
  // return the command-address levels in training (lanes 0, 1 and 4, 5).
  for (unsigned ch = 0; ch < 2; ++ch) {
    const uint8_t groups[12] = {0x0F, 0xF0, 0x00, 0xF0, 0x0F, 0xF0, 0x0F, 0, 0, 0, 0, 0};
    std::copy(groups, groups + 12, b.memoryCallbacks.laneGroupMaps.begin() + 12 * ch);
  }
  return b;
}

const std::map<std::string, std::function<Board()>>& Registry() {
  static const std::map<std::string, std::function<Board()>> boards = {
      {"default", MakeDefaultBoard},
      {"one-dimm", MakeOneDimmBoard},
      {"ddr3", MakeDdr3Board},
      {"lpddr3", MakeLpddr3Board},
  };
  return boards;
}

}  // namespace

Board DefaultBoard() {
  return MakeDefaultBoard();
}

std::vector<std::string> BoardNames() {
  std::vector<std::string> names;
  for (const auto& [name, make] : Registry()) names.push_back(name);
  return names;
}

bool FindBoard(const std::string& name, Board& out) {
  auto it = Registry().find(name);
  if (it == Registry().end()) return false;
  out = it->second();
  return true;
}

}  // namespace sim

// The hub's policy-phase stage and its sub-steps, against the simulated hub.
#include "hub/io_hub_policy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chipset/hpet.h"
#include "chipset/time_base.h"
#include "config_block_guids.h"
#include "hub_fixture.h"
#include "hub_policy_blocks.h"
#include "mgmt/mgmt_functions.h"
#include "pi/ppi_guids.h"
#include "pi/smbus2_ppi.h"
#include "platform/common/policy_lookup.h"
#include "platform/platform.h"
#include "sim/describe.h"

namespace {

using hubtest::HubFixture;
using sim::AccessKind;
using sim::HubClass;

// Where the PM MMIO block sits after the stage has run, unless its decode is locked; the hub
// function control register is at offset 0x5D0 in it.
constexpr uint64_t kPmMmio = 0xFE000000;
constexpr uint64_t kHubFunctionControl = kPmMmio + 0x5D0;
constexpr uint16_t kAcpiBase = 0x1800;

// Hub fixture with a policy. Board fields and policy blocks have to be set before Prepare, which
// installs the policy; register presets belong after it, because Prepare starts a fresh machine.
// The counting helpers read the trace, which holds what happened since it was last cleared.
struct PolicyFixture : HubFixture {
  explicit PolicyFixture(HubClass hub = HubClass::Series1SubFamily1) : HubFixture(hub) {}
  // A fresh machine with the policy installed; the trace starts empty.
  void Prepare() {
    harness.Prepare();
    harness.InstallMasterBootModePpi();
    harness.InstallPolicy();
    // Cleared after the installs, and the code count is taken last, so that neither setup accesses
    // nor setup codes reach the checks.
    harness.machine().ClearTrace();
    codesBefore = platform().progress->codes.size();
  }
  // The size 0x28 leaves room for the settings the tests write at 0x1C and 0x20.
  sim::PolicyBlock& Block(const EFI_GUID& guid) { return board().policy.Block(guid, 0x28); }
  std::vector<uint16_t> Codes() {
    std::vector<uint16_t> out;
    const auto& codes = platform().progress->codes;
    for (size_t i = codesBefore; i < codes.size(); ++i) out.push_back(codes[i].value);
    return out;
  }
  // Matches the start address exactly; an access that begins lower and runs across the address is
  // not counted.
  size_t Accesses(AccessKind kind, uint64_t address) {
    size_t n = 0;
    for (const auto& a : machine().Trace()) n += a.kind == kind && a.address == address;
    return n;
  }
  // Values in the order they were written, so callers can check sequences as well as counts.
  std::vector<uint64_t> Writes(AccessKind kind, uint64_t address) {
    std::vector<uint64_t> out;
    for (const auto& a : machine().Trace()) {
      if (a.kind == kind && a.address == address) out.push_back(a.value);
    }
    return out;
  }
  // Both ends of the range are included, and only the start address of a write is tested.
  size_t MmioWritesIn(uint64_t first, uint64_t last) {
    size_t n = 0;
    for (const auto& a : machine().Trace()) {
      n += a.kind == AccessKind::MmioWrite && a.address >= first && a.address <= last;
    }
    return n;
  }
  // Reads by offset inside the simulated block, so the result does not depend on where the block
  // currently decodes.
  uint32_t HubFunctionControl() {
    return static_cast<uint32_t>(platform().pmMmio->Peek(0x5D0, 4));
  }
  // Finds resource and memory allocation HOBs by type and start address. For any other type base
  // is ignored and all HOBs of that type come back.
  std::vector<const EFI_HOB_GENERIC_HEADER*> HobsAt(uint16_t type, uint64_t base) {
    std::vector<const EFI_HOB_GENERIC_HEADER*> out;
    for (const auto* hob : sim::ListHobs(harness.core().HobList())) {
      if (hob->HobType != type) continue;
      // The type is tested before the cast because the two HOB kinds keep their address in
      // different places.
      if (type == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR &&
          reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(hob)->PhysicalStart != base)
        continue;
      if (type == EFI_HOB_TYPE_MEMORY_ALLOCATION &&
          reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(hob)->AllocDescriptor.MemoryBaseAddress !=
              base)
        continue;
      out.push_back(hob);
    }
    return out;
  }
  size_t codesBefore = 0;
};

// ---- the whole stage ----

TEST(IoHubPolicy, StageRunsItsStepsInOrderOnTheDefaultPolicy) {
  PolicyFixture f;
  f.Prepare();
  // All ones beforehand makes the cleared bit 3 visible as 0xF7.
  f.platform().privateRegs->Preset(0xEF, 0x274D, 1, 0xFF);
  IoHubInit(LocatePolicy());
  // Port-0xB8 function off and not in use, 0:31.7 not decoded yet: its disable path.
  EXPECT_EQ(f.Codes(), (std::vector<uint16_t>{0x0B48, 0x0B49, 0x0B4A, 0x0B4D, 0x0B50, 0x0B15,
                                               0x0B52, 0x0B55}));
  EXPECT_EQ(f.platform().powerManagement->Peek(0xA6, 1) & 0x02, 0x02u);
  EXPECT_EQ(f.platform().powerManagement->PmMmioBase(), 0xFE000000u);
  EXPECT_TRUE(f.harness.core().IsInstalled(kSmbus2PpiGuid)) << "the SMBus controller was started";
  EXPECT_EQ(f.Private32(0xCF, 0x20) >> 31, 1u);
  EXPECT_EQ(f.platform().privateRegs->Peek(0xEF, 0x274D, 1), 0xF7u) << "policy bit clear: bit 3 cleared";
  // Bit 31 is the done flag; bit 0 is added by the path that disables 0:31.7, which the default
  // board takes.
  EXPECT_EQ(f.HubFunctionControl(), 0x80000001u);
  EXPECT_EQ(f.HobsAt(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0xFED00000).size(), 1u);
}

TEST(IoHubPolicy, WithoutAnyPolicyOnlyTheStepsThatNeedNoBlockRun) {
  PolicyFixture f;
  f.Prepare();
  f.platform().privateRegs->Preset(0xEF, 0x274D, 1, 0xFF);
  // Decoded, this is base 0x80, enable bit 0 and a length field of 3 at bit 18: (3 + 1) * 4 = 16
  // ports. The range must still be decoded at the end, since its removal needs a policy block.
  f.platform().hubBridge->Poke(0x84, 4, 0x000C0081);  // ports 0x80-0x8F
  IoHubInit(nullptr);
  EXPECT_EQ(f.Codes().front(), 0x0B48);
  EXPECT_EQ(f.Codes().back(), 0x0B55);
  EXPECT_FALSE(f.harness.core().IsInstalled(kSmbus2PpiGuid));
  EXPECT_EQ(f.platform().privateRegs->Peek(0xEF, 0x274D, 1), 0xFFu);
  EXPECT_EQ(f.Accesses(AccessKind::IoWrite, kAcpiBase + 0x54), 0u);
  EXPECT_TRUE(f.HobsAt(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0xFED00000).empty());
  for (uint16_t port = 0x80; port < 0x90; ++port) EXPECT_TRUE(f.platform().hubBridge->DecodesPort(port));
  // The function-control write of every hub root port is only made when the policy asks.
  EXPECT_EQ(f.Private32(0xBA, 0x333C) & (1u << 8), 0u);
}

// Both runs get the same unknown version; only the policy's check bit differs. With the check on,
// nothing may be written to the PHY ports; with it off, the tuning goes ahead regardless of the
// version.
TEST(IoHubPolicy, ALaneTableVersionMismatchSkipsOnlyTheLaneTuning) {
  for (bool check : {false, true}) {
    SCOPED_TRACE(check);
    PolicyFixture f;
    f.board().policy.Block(kLaneTableCheckConfigBlockGuid, 0x20).Set32(0x1C, check ? 1 : 0);
    f.Prepare();
    ASSERT_EQ(MgmtConfigureFunctions(), EFI_SUCCESS);
    ASSERT_EQ(MgmtInstallMessagePpi(), EFI_SUCCESS);
    // The management setup above makes accesses of its own, so the trace is emptied again before
    // the stage runs.
    f.harness.machine().ClearTrace();
    // The controller reports a version no built-in table carries.
    f.platform().mgmt->answers().laneTableVersion = 0x0F0F;
    IoHubInit(LocatePolicy());
    size_t phyWrites = 0;
    // These are the ports that carry the lane registers across the hub classes; summing over all
    // of them catches tuning on any lane.
    for (uint8_t port : {0xA8, 0xA9, 0xB0, 0xE9, 0xEA}) phyWrites += f.PrivateWritesTo(port).size();
    if (check) {
      EXPECT_EQ(phyWrites, 0u);
    } else {
      EXPECT_GT(phyWrites, 0u);
    }
    EXPECT_EQ(f.Codes().back(), 0x0B55) << "the rest of the stage runs";
    EXPECT_TRUE(f.harness.core().IsInstalled(kSmbus2PpiGuid));
  }
}

TEST(IoHubPolicy, RootPortEnableBitsDisableTheClearedPortsOnEachHubClass) {
  struct Case {
    HubClass hub;
    unsigned ports;
    uint16_t firstFabricReg;  // port i at first - 0x100 i
  } const classes[] = {{HubClass::Series1SubFamily1, 20, 0x333C},
                       {HubClass::Series1SubFamily2, 24, 0x373C},
                       {HubClass::Series2, 12, 0x2B3C}};
  // No port, all ports, and a mix: 0xFFFFF5FE has bits 0, 9 and 11 clear, so on the first class
  // the registers 0x333C, 0x2A3C and 0x283C must show bit 8.
  const uint32_t masks[] = {0x00000000, 0xFFFFFFFF, 0xFFFFF5FE};
  for (const Case& c : classes) {
    for (uint32_t mask : masks) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(c.hub) << " mask " << std::hex << mask);
      PolicyFixture f(c.hub);
      f.Block(kHubRootPortConfigBlockGuid).Set32(0x1C, mask);
      f.Prepare();
      IoHubInit(LocatePolicy());
      // Runs to 24 for each class. On a class with fewer ports the extra registers lie below the
      // last port, which is at 0x203C on all three, and must not be disabled even with mask 0.
      for (unsigned i = 0; i < 24; ++i) {
        const uint16_t reg = static_cast<uint16_t>(c.firstFabricReg - 0x100 * i);
        const bool disabled = (f.Private32(0xBA, reg) & (1u << 8)) != 0;
        EXPECT_EQ(disabled, i < c.ports && ((mask >> i) & 1) == 0) << "port " << i;
      }
    }
  }
}

TEST(IoHubPolicy, WatchdogRewriteFollowsThePolicyBit) {
  struct Case {
    bool rewrite;
    bool running;
  } const cases[] = {{true, true}, {true, false}, {false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rewrite << c.running);
    PolicyFixture f;
    f.Block(kWatchdogConfigBlockGuid).Set32(0x1C, c.rewrite ? 1 : 0);
    f.Prepare();
    // The two values differ in bits 31 and 14. The assertion after the write makes sure the
    // simulated watchdog really is in the state the row asks for.
    const uint32_t before = c.running ? 0x80004009u : 0x00000009u;
    f.platform().acpi->Write(0x54, 4, before);
    ASSERT_EQ(f.platform().acpi->WatchdogCounting(), c.running);
    f.harness.machine().ClearTrace();
    IoHubInit(LocatePolicy());
    const auto writes = f.Writes(AccessKind::IoWrite, kAcpiBase + 0x54);
    if (!c.rewrite) {
      EXPECT_TRUE(writes.empty());
      EXPECT_TRUE(f.platform().acpi->WatchdogCounting());
      continue;
    }
    // A running watchdog is stopped first; then the two fixed values.
    ASSERT_EQ(writes.size(), c.running ? 3u : 2u);
    if (c.running) {
      EXPECT_EQ(writes[0] & (1u << 14), 0u);
    }
    EXPECT_EQ(writes[writes.size() - 2], 0x03000000u);
    EXPECT_EQ(writes.back(), 0x00001000u);
    EXPECT_FALSE(f.platform().acpi->WatchdogCounting());
    EXPECT_EQ(f.platform().acpi->Peek(0x54, 4), 0x00001000u);
  }
}

// Only 0x0400 is taken over; 0x1880 and 0 leave the block at 0x1800. 0x1880 is not a multiple of
// 0x100, as the other two bases are. A refused base must not stop the stage, so the last code is
// still expected.
TEST(IoHubPolicy, AcpiIoBaseFromThePolicyOrLeftWhenRefused) {
  struct Case {
    uint16_t policyBase;
    uint16_t expectedBase;
  } const cases[] = {{0x0400, 0x0400}, {0x1880, 0x1800}, {0x0000, 0x1800}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policyBase);
    PolicyFixture f;
    f.Block(kPowerManagementConfigBlockGuid).Set16(0x1C, c.policyBase);
    f.Prepare();
    IoHubInit(LocatePolicy());
    EXPECT_EQ(f.platform().powerManagement->AcpiBase(), c.expectedBase);
    EXPECT_EQ(f.Codes().back(), 0x0B55);
    // The sleep type lands in the PM1 control of the block where it now decodes.
    IoHubSetDefaultSleepType();
    // Bits 10 to 12 hold the sleep type, and 7 is all three set. The write count spans the whole
    // run, so a further write to this register by the stage would fail too.
    EXPECT_EQ((f.platform().acpi->Peek(0x04, 2) >> 10) & 7, 7u);
    EXPECT_EQ(f.Accesses(AccessKind::IoWrite, c.expectedBase + 4u), 1u);
  }
}

TEST(IoHubPolicy, LinkControlBitFollowsThePolicy) {
  for (uint32_t flags : {0u, 1u}) {
    PolicyFixture f;
    // The ACPI base is given its present value, so this block changes nothing but the link control
    // bit.
    f.Block(kPowerManagementConfigBlockGuid).Set16(0x1C, kAcpiBase).Set32(0x20, flags);
    f.Prepare();
    // The register starts out opposite to the policy: 0x00 must turn into 0x08 and 0xFF into 0xF7,
    // which shows that bit 3 is both set and cleared with the other bits kept.
    f.platform().privateRegs->Preset(0xEF, 0x274D, 1, flags ? 0x00 : 0xFF);
    IoHubInit(LocatePolicy());
    EXPECT_EQ(f.platform().privateRegs->Peek(0xEF, 0x274D, 1), flags ? 0x08u : 0xF7u);
  }
}

// ---- the function behind private port 0xB8 ----

TEST(IoHubPolicy, PortB8FunctionEnableAndInUse) {
  struct Case {
    bool enable;
    uint32_t inUseBits;
    bool enabledCode;
    uint32_t control;  // +0x04 afterwards, from 0x00000010 at power-on
    bool hubFunctionWrite;
  } const cases[] = {
      {true, 0, true, 0x00000011, true},
      {false, 1u << 9, false, 0x00000201, true},
      {false, 1u << 10, false, 0x00000401, true},
      {false, 0, false, 0x00000001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.enable << " in use 0x" << std::hex << c.inUseBits);
    PolicyFixture f;
    f.board().portB8InUseBits = c.inUseBits;
    f.Block(kHubPortB8ConfigBlockGuid).Set32(0x1C, c.enable ? 1 : 0);
    f.Prepare();
    auto& b8 = *f.platform().portB8;
    b8.Preset(0x04, 4, 0x00000010 | c.inUseBits);
    // Bits 16 to 19 must be cleared here (0xFFF0FFFF). In the next register 0xC7 must become 0xE0:
    // bits 0 to 2 go, bit 5 is set, and bits 6 and 7 stay.
    b8.Preset(0x08, 4, 0xFFFFFFFF);
    b8.Preset(0x30, 4, 0x000000C7);
    IoHubConfigurePortB8Function(LocatePolicy());
    EXPECT_EQ(b8.Peek(0x04, 4), c.control);
    EXPECT_EQ(b8.Peek(0x08, 4), 0xFFF0FFFFu);
    EXPECT_EQ(b8.Peek(0x30, 4), 0x000000E0u);
    const auto codes = f.Codes();
    EXPECT_EQ(codes == std::vector<uint16_t>{0x0B4C}, c.enabledCode);
    EXPECT_EQ(f.Writes(AccessKind::MmioWrite, kHubFunctionControl),
              c.hubFunctionWrite ? std::vector<uint64_t>{0x80000000} : std::vector<uint64_t>{});
  }
}

TEST(IoHubPolicy, HubFunctionFlagGoesWhereThePmMmioBlockDecodes) {
  // The decode lock keeps the block where an earlier phase left it (0xFE010000), and
  // with its decode off nothing is written at all.
  for (bool decoded : {true, false}) {
    SCOPED_TRACE(decoded);
    PolicyFixture f;
    f.board().pmMmioBase = 0xFE010000;
    f.board().pmMmioDecoded = decoded;
    f.Block(kHubPortB8ConfigBlockGuid).Set32(0x1C, 1);
    f.Prepare();
    // Bit 31 of this register is the decode lock. With it set the stage cannot move the block to
    // 0xFE000000 and has to use the address it finds.
    f.platform().privateRegs->Preset(0xEF, 0x2234, 4, 0x80000000);
    IoHubInit(LocatePolicy());
    // A write here would mean that the usual address was assumed instead of read from the
    // hardware.
    EXPECT_EQ(f.MmioWritesIn(0xFE000000, 0xFE000FFF), 0u);
    EXPECT_EQ(f.platform().pmMmio->HubFunctionDone(), decoded);
    // The flag's register at the block's real address: 0xFE010000 + 0x5D0.
    EXPECT_EQ(f.Accesses(AccessKind::MmioWrite, 0xFE0105D0) > 0, decoded);
  }
}

// ---- function 0:31.7 ----

TEST(IoHubPolicy, Function7ByDecodeAndDoneFlag) {
  struct Case {
    uint32_t decodedAt;  // 0: decode off
    bool doneBefore;
    std::vector<uint16_t> codes;
    uint32_t hubFunctionControl;
  } const cases[] = {
      {0, false, {0x0B50}, 0x80000001},
      {0, true, {}, 0x80000000},
      {0xFE100000, false, {0x0B51}, 0x80000000},
      {0xFE100000, true, {}, 0x80000000},
      {0xFE200000, false, {0x0B51}, 0x80000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.decodedAt << " done " << c.doneBefore);
    PolicyFixture f;
    f.board().function31_7DecodedAt = c.decodedAt;
    f.Prepare();
    if (c.doneBefore) f.platform().pmMmio->Poke(0x5D0, 4, 0x80000000);
    IoHubConfigureDevice31Function7();
    EXPECT_EQ(f.Codes(), c.codes);
    EXPECT_EQ(f.HubFunctionControl(), c.hubFunctionControl);
    auto& fn = *f.platform().function31_7;
    // Expected in each row, including those where the function had no address at the start and
    // ends up disabled.
    EXPECT_EQ(fn.Block().Peek(0x2000, 4) & 1, 1u) << "the control bit reached the function";
    if (c.decodedAt != 0) {
      EXPECT_EQ(fn.DecodedBase(), c.decodedAt) << "left where it decodes";
      // The control register is at the base plus 0x2000. A function found at 0xFE200000 must be
      // reached there, so this range sees a write only when the base is 0xFE100000.
      EXPECT_EQ(f.MmioWritesIn(0xFE102000, 0xFE102003), c.decodedAt == 0xFE100000 ? 1u : 0u);
      EXPECT_EQ(f.Private32(0xBC, 0x31C), 0u);
    } else {
      // After the disable path the command register and the base address are both zero, so no
      // decode is left behind when the fabric hides the function.
      EXPECT_EQ(fn.Peek(0x04, 1), 0u);
      EXPECT_EQ(fn.Peek(0x10, 4) & 0xFFFFFFF0u, 0u);
      EXPECT_EQ(f.Private32(0xBC, 0x338) & 1, 1u);
      EXPECT_EQ(f.Private32(0xBC, 0x31C) & (1u << 8), 1u << 8);
      EXPECT_EQ(PciRead16(0, 31, 7, 0), 0xFFFF) << "the fabric turned the function off";
      EXPECT_EQ(fn.DecodedBase(), 0u);
    }
  }
}

// With no function to configure, neither a code nor the done flag may appear, and the address
// range a decoded function would use stays untouched.
TEST(IoHubPolicy, AbsentFunction7IsOnlyProbed) {
  PolicyFixture f;
  f.board().function31_7Present = false;
  f.Prepare();
  IoHubConfigureDevice31Function7();
  EXPECT_TRUE(f.Codes().empty());
  EXPECT_EQ(f.HubFunctionControl(), 0u);
  EXPECT_TRUE(f.PrivateWritesTo(0xBC).empty());
  EXPECT_EQ(f.MmioWritesIn(0xFE100000, 0xFE103FFF), 0u);
}

// ---- HPET ----

TEST(IoHubPolicy, HpetPlacementRequesterIdAndHobs) {
  struct Case {
    uint32_t flags;
    uint32_t base;
    uint32_t expectedBase;
    uint8_t select;
    int requesterId;  // -1: not written
  } const cases[] = {
      {0x001FF003, 0xFED03000, 0xFED03000, 0x83, 0xF0F8},
      {0x00000001, 0x00000000, 0xFED00000, 0x80, -1},
      {0x00000001, 0xFED02000, 0xFED02000, 0x82, -1},
      // No HPET block sits there: the HPET stays at the block it decodes.
      {0x00000001, 0xFEE00000, 0xFED00000, 0x80, -1},
      {0x00000001, 0xFED00800, 0xFED00000, 0x80, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.flags << " base " << c.base);
    PolicyFixture f;
    // The HPET starts disabled, so a running counter at the end can only come from the call under
    // test.
    f.board().hpetEnabledAtStart = false;
    f.Block(kHpetConfigBlockGuid).Set32(0x1C, c.flags).Set32(0x20, c.base);
    f.Prepare();
    IoHubConfigureHpet(LocatePolicy());
    auto& bridge = *f.platform().sidebandBridge;
    EXPECT_EQ(bridge.Peek(0x60, 1), c.select);
    EXPECT_TRUE(bridge.Hidden()) << "hidden again";
    if (c.requesterId < 0) {
      EXPECT_EQ(bridge.Peek(0x70, 2), 0u);
    } else {
      EXPECT_EQ(bridge.Peek(0x70, 2), static_cast<uint64_t>(c.requesterId));
    }
    // One write of 1 to the general configuration register at +0x10 starts the main counter; the
    // next check covers all four possible blocks, so a write to the wrong one fails too.
    EXPECT_EQ(f.Writes(AccessKind::MmioWrite, c.expectedBase + 0x10), std::vector<uint64_t>{1});
    EXPECT_EQ(f.MmioWritesIn(0xFED00000, 0xFED03FFF), 1u) << "no write beside the counter enable";
    EXPECT_EQ(f.MmioWritesIn(0xFEE00000, 0xFEEFFFFF), 0u);
    EXPECT_TRUE(f.platform().hpet->Enabled());
    // The counter is read where the HPET now decodes.
    const uint32_t t0 = MmioRead32(c.expectedBase + 0xF0);
    MicroSecondDelay(10);
    EXPECT_GT(MmioRead32(c.expectedBase + 0xF0), t0);
    const auto resources = f.HobsAt(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, c.expectedBase);
    ASSERT_EQ(resources.size(), 1u);
    const auto* r = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(resources[0]);
    EXPECT_EQ(r->ResourceType, EFI_RESOURCE_MEMORY_MAPPED_IO);
    // 0x403 is present (0x1), initialized (0x2) and uncacheable (0x400).
    EXPECT_EQ(r->ResourceAttribute, 0x403u);
    EXPECT_EQ(r->ResourceLength, 0x1000u);
    const auto allocations = f.HobsAt(EFI_HOB_TYPE_MEMORY_ALLOCATION, c.expectedBase);
    ASSERT_EQ(allocations.size(), 1u);
    const auto* a = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(allocations[0]);
    EXPECT_EQ(a->AllocDescriptor.MemoryLength, 0x1000u);
    // Type 11 is EfiMemoryMappedIO.
    EXPECT_EQ(a->AllocDescriptor.MemoryType, 11u);
    UINT32 hpet = 0;
    // Later users ask this function for the address, so it has to follow the HPET to the chosen
    // block.
    EXPECT_EQ(GetHpetBase(&hpet), EFI_SUCCESS);
    EXPECT_EQ(hpet, c.expectedBase);
  }
}

// Bit 0 of the flags only governs the counter. Without it no HPET register is written, but the
// address range is still reported in a HOB.
TEST(IoHubPolicy, HpetCounterLeftAloneWithoutTheStartBit) {
  PolicyFixture f;
  f.board().hpetEnabledAtStart = false;
  f.Block(kHpetConfigBlockGuid).Set32(0x1C, 0).Set32(0x20, 0);
  f.Prepare();
  IoHubConfigureHpet(LocatePolicy());
  EXPECT_EQ(f.MmioWritesIn(0xFED00000, 0xFED03FFF), 0u);
  EXPECT_FALSE(f.platform().hpet->Enabled());
  EXPECT_EQ(f.HobsAt(EFI_HOB_TYPE_MEMORY_ALLOCATION, 0xFED00000).size(), 1u);
}

// ---- the diagnostic-port decode ----

uint32_t DecodeRegister(uint16_t base, uint16_t length) {
  return base | ((static_cast<uint32_t>(length - 4) >> 2) << 18) | 1;
}

// Only a slot with exactly base 0x80 and length 0x10 is removed. Slot 3 holds the same base with
// length 0x20 in each row, so matching on the base alone would fail. The bridge register and its
// private copy must change together.
TEST(IoHubPolicy, Port80DecodeRemoval) {
  const uint32_t slot0 = DecodeRegister(0x2E0, 0x10);
  const uint32_t exact = DecodeRegister(0x80, 0x10);
  const uint32_t longer = DecodeRegister(0x80, 0x18);
  const uint32_t wider = DecodeRegister(0x80, 0x20);
  struct Case {
    const char* name;
    bool blockPresent;
    uint32_t flags;
    bool locked;
    uint32_t slot2;
    bool removed;
  } const cases[] = {
      {"exact range in slot 2", true, 0, false, exact, true},
      {"a longer range stays", true, 0, false, longer, false},
      {"the policy keeps it", true, 1, false, exact, false},
      {"no block: kept", false, 0, false, exact, false},
      {"decode locked", true, 0, true, exact, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyFixture f;
    if (c.blockPresent) {
      f.Block(kPort80DecodeConfigBlockGuid).Set32(0x1C, c.flags);
    } else {
      f.board().policy.Remove(kPort80DecodeConfigBlockGuid);
    }
    f.Prepare();
    auto& lpc = *f.platform().hubBridge;
    auto& regs = *f.platform().privateRegs;
    lpc.Poke(0x84, 4, slot0);
    lpc.Poke(0x8C, 4, c.slot2);
    lpc.Poke(0x90, 4, wider);
    for (unsigned j = 0; j < 4; ++j) {
      // The private port keeps a copy of each of the four slots, so both sides start out equal;
      // slot 2 is 0x8C in the bridge and 0x2738 here.
      regs.Preset(0xEF, static_cast<uint16_t>(0x2730 + 4 * j), 4, lpc.Peek(0x84 + 4 * j, 4));
    }
    // Bit 31 locks the decode registers; the copy and the bridge must then both keep their values.
    if (c.locked) regs.Preset(0xEF, 0x2234, 4, 0x80000000);
    f.harness.machine().ClearTrace();
    IoHubRemovePort80Decode(LocatePolicy());
    EXPECT_EQ(lpc.Peek(0x8C, 4), c.removed ? 0u : c.slot2);
    EXPECT_EQ(regs.Peek(0xEF, 0x2738, 4), c.removed ? 0u : c.slot2);
    EXPECT_EQ(lpc.Peek(0x84, 4), slot0);
    EXPECT_EQ(lpc.Peek(0x90, 4), wider);
    EXPECT_EQ(regs.Peek(0xEF, 0x273C, 4), wider);
    if (!c.removed) {
      EXPECT_TRUE(f.PrivateWritesTo(0xEF).empty());
    }
    // When the policy keeps the range or has no block for it, the call must return before even
    // reading the slots.
    if (!c.blockPresent || c.flags != 0) {
      EXPECT_TRUE(f.machine().Trace().empty()) << "no access";
    }
  }
}

// ---- the default sleep type ----

TEST(IoHubPolicy, DefaultSleepTypeUnlessWaking) {
  struct Case {
    uint16_t status;
    uint16_t controlBefore;
    uint16_t controlAfter;
    size_t controlWrites;
  } const cases[] = {
      {0x0000, 0x0001, 0x1C01, 1},
      {0x0100, 0x1401, 0x1C01, 1},
      {0x8000, 0x1401, 0x1401, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    PolicyFixture f;
    f.Prepare();
    f.platform().acpi->Poke(0x00, 2, c.status);
    f.platform().acpi->Poke(0x04, 2, c.controlBefore);
    IoHubSetDefaultSleepType();
    EXPECT_EQ(f.platform().acpi->Peek(0x04, 2), c.controlAfter);
    EXPECT_EQ(f.Accesses(AccessKind::IoWrite, kAcpiBase + 4), c.controlWrites);
    EXPECT_EQ(f.platform().acpi->Peek(0x00, 2), c.status) << "status left as it was";
  }
}

// The base is unusable in two ways: the register holds only its low bit, so the address is 0, or
// the device is absent. Using either would reach unrelated I/O ports, so no port access at all is
// accepted.
TEST(IoHubPolicy, NoAcpiIoBaseNoPortAccess) {
  for (bool present : {true, false}) {
    PolicyFixture f;
    f.board().powerManagementPresent = present;
    f.Prepare();
    if (present) f.platform().powerManagement->Poke(0x40, 4, 0x00000001);
    IoHubSetDefaultSleepType();
    for (const auto& a : f.machine().Trace()) {
      EXPECT_NE(a.kind, AccessKind::IoRead);
      EXPECT_NE(a.kind, AccessKind::IoWrite);
    }
  }
}

// ---- whole boots ----

class IoHubPolicyBoot : public ::testing::TestWithParam<std::string> {};

// Runs a complete boot for each simulated board, where the stage is reached through the normal
// boot flow instead of a direct call.
TEST_P(IoHubPolicyBoot, TheStageRunsOnceOnTheBootRoad) {
  sim::Board board;
  ASSERT_TRUE(sim::FindBoard(GetParam(), board));
  sim::Harness harness(board);
  sim::BootResult r = harness.Boot();
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  std::vector<uint16_t> hub;
  for (const auto& c : harness.platform().progress->codes) {
    // A whole boot reports many other codes; only the stage's own range and 0x0B15 are kept, so a
    // second run of the stage would show as repeated entries.
    if ((c.value >= 0x0B48 && c.value <= 0x0B55) || c.value == 0x0B15) hub.push_back(c.value);
  }
  EXPECT_EQ(hub, (std::vector<uint16_t>{0x0B48, 0x0B49, 0x0B4A, 0x0B4D, 0x0B50, 0x0B15, 0x0B52,
                                        0x0B55}));
  EXPECT_TRUE(harness.core().IsInstalled(kSmbus2PpiGuid));
  EXPECT_EQ(harness.core().memoryInstalls.size(), 1u);
  EXPECT_EQ((harness.platform().acpi->Peek(0x04, 2) >> 10) & 7, 7u);
  // The flag survives the reset: the next boot leaves 0:31.7's step quiet.
  harness.Boot({.kind = sim::BootKind::Warm});
  for (const auto& c : harness.platform().progress->codes) EXPECT_NE(c.value, 0x0B50);
  EXPECT_TRUE(harness.platform().pmMmio->HubFunctionDone());
}

INSTANTIATE_TEST_SUITE_P(Boards, IoHubPolicyBoot, ::testing::ValuesIn(sim::BoardNames()),
                         [](const auto& info) {
                           std::string name = info.param;
                           // Test names may hold only letters, digits and underscores, so the
                           // dashes in board names are replaced.
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace

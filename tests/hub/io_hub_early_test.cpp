// The hub's early initialization on each simulated hub class.
#include "hub/io_hub_early.h"

#include <gtest/gtest.h>

#include "hub_fixture.h"
#include "platform/platform.h"

namespace {

using hubtest::HubFixture;
using hubtest::PrivateWrite;
using sim::AccessKind;
using sim::AccessRecord;
using sim::HubClass;

// Configuration address of the bridge: 0xF0000000 plus device 31 << 15 (0xF8000) plus function 1
// << 12 (0x1000).
constexpr uint64_t kBridge = 0xF00F9000;  // 0:31.1

// Returns the progress codes from index from onward. Callers take the list's size after Prepare,
// so codes reported during setup stay out of the comparison.
std::vector<uint16_t> ProgressSince(HubFixture& hub, size_t from) {
  std::vector<uint16_t> out;
  const auto& codes = hub.platform().progress->codes;
  for (size_t i = from; i < codes.size(); ++i) out.push_back(codes[i].value);
  return out;
}

// What differs between hub classes in the early defaults. series1 and series2 are separate flags
// because the unrecognised class is neither: it expects no root port writes and none of the series
// steps, yet the common defaults still apply.
struct ClassDefaults {
  HubClass hub;
  uint16_t firstDeviceIdReg;
  unsigned ports;
  uint8_t lateControlPort;
  uint16_t lateControlReg;
  bool series1;
  bool series2;
};

TEST(IoHubEarly, EarlyDefaultsOnEachHubClass) {
  const ClassDefaults classes[] = {
      {HubClass::Series1SubFamily1, 0x41C0, 20, 0xBC, 0x4020, true, false},
      {HubClass::Series1SubFamily2, 0x4274, 24, 0xBC, 0x4020, true, false},
      {HubClass::Series2, 0x4198, 12, 0xBA, 0x403C, false, true},
      {HubClass::Unrecognised, 0x41C0, 0, 0xBC, 0x4020, false, false},
  };
  for (const ClassDefaults& c : classes) {
    SCOPED_TRACE(static_cast<int>(c.hub));
    HubFixture hub(c.hub);
    hub.Prepare();
    auto& regs = *hub.platform().privateRegs;
    // Registers start at all ones so that a cleared bit is visible and the neighbouring bits can
    // be seen to survive: 0xFFFFFFFF must become 0xFFFFFFFE (bit 0), and 0xFF in the late control
    // register must become 0xDF (bit 5).
    regs.Preset(0xEF, 0x2748, 4, 0xFFFFFFFF);
    regs.Preset(c.lateControlPort, c.lateControlReg, 1, 0xFF);
    // Bit 20 must be gone afterwards while bit 0 stays, hence the expected 0x00000001 below.
    hub.platform().powerManagement->Poke(0xAC, 4, 0x00100001);
    const size_t codes = hub.platform().progress->codes.size();

    EXPECT_EQ(IoHubEarlyInit(), EFI_SUCCESS);

    EXPECT_EQ(ProgressSince(hub, codes), (std::vector<uint16_t>{0x0B00, 0x0B02, 0x0B7F}));
    // Device numbers: one register per root port, from the class's base.
    unsigned idWrites = 0;
    // Picks out device number writes by address and shape, with the device number from bit 4 up:
    // 0x1C0 >> 4 is 0x1C, device 28. The range covers 24 registers for each class, so a class with
    // 12 or 20 ports also fails if it writes too many.
    for (const auto& w : hub.PrivateWritesTo(0xBA)) {
      if (w.offset >= c.firstDeviceIdReg && w.offset < c.firstDeviceIdReg + 4 * 24 && w.width == 4 &&
          (w.value & 0xE01) == 0 && (w.value >> 4) >= 0x1B)
        ++idWrites;
    }
    EXPECT_EQ(idWrites, c.ports);
    EXPECT_EQ(regs.Peek(0xC4, 0x3334, 2), 1u);
    EXPECT_EQ(regs.Peek(0xEF, 0x2236, 1) & 3, 3u);
    EXPECT_EQ(regs.Peek(0xEF, 0x2748, 4), 0xFFFFFFFEu);
    // Expected values of the bridge registers 0x80 to 0x9C in steps of 4; the two that are not
    // zero are 0x94 (0xF000) and 0x98 (0x10).
    const uint32_t defaults[8] = {0, 0, 0, 0, 0, 0xF000, 0x10, 0};
    auto& bridge = *hub.platform().sidebandBridge;
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(bridge.Peek(0x80 + 4 * i, 4), defaults[i]) << i;
    EXPECT_EQ(bridge.Peek(0xF4, 1), 0x01u) << "set through a visible bridge, not all ones";
    EXPECT_TRUE(bridge.Hidden()) << "hidden again as it was found";
    EXPECT_EQ(hub.platform().pmMmio->Peek(0x10, 4), 0x10u);
    EXPECT_EQ(hub.platform().powerManagement->Peek(0xAC, 4), 0x00000001u);
    for (uint16_t port = 0x80; port < 0x90; ++port) {
      EXPECT_TRUE(hub.platform().hubBridge->DecodesPort(port));
    }
    EXPECT_EQ(regs.Peek(0xBC, 0x238, 4) & 1, 1u);
    EXPECT_EQ(regs.Peek(c.lateControlPort, c.lateControlReg, 1), 0xDFu);
    EXPECT_EQ(hub.platform().pmMmio->Peek(0x624, 4), c.series1 ? 0x30u : 0u);
    // Series 1 configures device 25's two functions over the sideband.
    size_t device25 = 0;
    // Counts the messages sent to port 0xCB, three for each of the two functions. The second
    // argument of Register below is device << 3 | function: 0xCA is 25.2 and 0xC9 is 25.1.
    for (const auto& m : bridge.messages) device25 += m.port == 0xCB ? 1 : 0;
    EXPECT_EQ(device25, c.series1 ? 6u : 0u);
    if (c.series1) {
      EXPECT_EQ(bridge.endpoints.Register(0xCB, 0xCA, 0xA0), 0x00070000u);
      EXPECT_EQ(bridge.endpoints.Register(0xCB, 0xC9, 0x84), 3u);
    }
    EXPECT_EQ(regs.Peek(0xBB, 0x21C, 4) & 0x100, c.series2 ? 0x100u : 0u)
        << "series 2 always turns off segment 2's function 3";
  }
}

// The private register window is the bridge's first base address register. It must be programmed
// and memory decode (command bit 1) switched on before any private register can answer, so the
// device number read at the end proves that the order was right.
TEST(IoHubEarly, WindowIsPlacedOnlyWhenTheEarlierFirmwareDidNot) {
  HubFixture hub(HubClass::Series2);
  hub.board().privateWindowPlaced = false;
  hub.Prepare();
  IoHubEarlyInit();
  auto& bridge = *hub.platform().sidebandBridge;
  EXPECT_EQ(bridge.Peek(0x10, 4), 0xFD000000u);
  EXPECT_EQ(bridge.Peek(0x04, 1) & 0x02, 0x02u);
  EXPECT_EQ(hub.Private32(0xBA, 0x4198), 0x1C0u) << "the window answers once placed";

  HubFixture placed(HubClass::Series2);
  placed.Prepare();
  IoHubEarlyInit();
  // Counts writes in the trace instead of reading the register back, because rewriting the same
  // base would leave the same value.
  EXPECT_EQ(placed.machine().Count([](const AccessRecord& r) {
    return r.kind == AccessKind::MmioWrite && r.address == kBridge + 0x10;
  }), 0u);
}

// One status bit turns off a whole group of functions, and the sequence differs per series, so the
// vectors are compared in order and not as sets.
TEST(IoHubEarly, FusedFunctionsOfStatusBit6InOrderPerSeries) {
  struct Case {
    HubClass hub;
    std::vector<uint16_t> offsets;
  } cases[] = {
      {HubClass::Series2,
       {0xA1C, 0xB1C, 0xF1C, 0xC1C, 0xD1C, 0xE1C, 0x91C, 0x101C, 0x111C, 0x121C, 0x131C}},
      {HubClass::Series1SubFamily1,
       {0x91C, 0xA1C, 0xD1C, 0xB1C, 0xC1C, 0xE1C, 0xF1C, 0x101C, 0x111C}},
  };
  for (const Case& c : cases) {
    HubFixture hub(c.hub);
    hub.board().pmFusedStatus = 1u << 6;
    hub.Prepare();
    IoHubDisableFusedFunctions(0xFE000000);
    std::vector<uint16_t> seen;
    for (const auto& w : hub.PrivateWritesTo(0xBC)) {
      // Register 0x238 on this port is not one of the listed function registers, so it is kept out
      // of the sequence.
      if (w.offset != 0x238) seen.push_back(w.offset);
    }
    EXPECT_EQ(seen, c.offsets);
  }
}

// Root port i has its control register at 0x333C - 0x100 * i, and bit 8 disables it. Fused ports 4
// and 6 give 0x2F3C and 0x2D3C. Controller 2 owns ports 8 to 11 and as one x4 link keeps only port
// 8, so 0x2A3C, 0x293C and 0x283C go. Controller 3 as two x2 links keeps ports 12 and 14 and loses
// 13 (0x263C) and 15 (0x243C).
TEST(IoHubEarly, FusedAndMergedRootPortsAreDisabled) {
  HubFixture hub(HubClass::Series1SubFamily1);
  hub.board().hubRootPortStraps[1] = 0x00050000;  // ports 4 and 6 fused off
  hub.board().hubLaneConfig[2] = 3;               // controller 2: one x4 link on port 8
  hub.board().hubLaneConfig[3] = 2;               // controller 3: two x2 links
  hub.Prepare();
  IoHubDisableFusedFunctions(0xFE000000);
  std::vector<uint16_t> disabled;
  for (const auto& w : hub.PrivateWritesTo(0xBA)) {
    if (w.value & 0x100) disabled.push_back(w.offset);
  }
  EXPECT_EQ(disabled, (std::vector<uint16_t>{0x2F3C, 0x2D3C, 0x2A3C, 0x293C, 0x283C, 0x263C, 0x243C}));

  // A controller whose lane configuration cannot be read keeps all its ports.
  HubFixture failing(HubClass::Series1SubFamily1);
  failing.board().hubLaneConfig[2] = 3;
  failing.Prepare();
  failing.platform().sidebandBridge->endpoints.FailPort(0xE2, 1);
  IoHubDisableFusedFunctions(0xFE000000);
  for (const auto& w : failing.PrivateWritesTo(0xBA)) {
    // These offsets are ports 11 down to 8, all of controller 2. The x4 setting is still present,
    // so only the failed read can explain that none of them is touched.
    EXPECT_FALSE(w.offset >= 0x283C && w.offset <= 0x2B3C) << std::hex << w.offset;
  }
}

// Each row sets a single status bit and names one write it must cause: port, offset, width and
// value, where 0x100 is the disable bit 8. The same status bit leads to different registers on the
// two series.
TEST(IoHubEarly, StatusBitsDisableTheirFunctions) {
  struct Case {
    HubClass hub;
    uint32_t status;
    PrivateWrite expected;
  } cases[] = {
      {HubClass::Series2, 1u << 19, {0xBB, 0x61C, 4, 0x100}},
      {HubClass::Series1SubFamily1, 1u << 19, {0xBB, 0x21C, 4, 0x100}},
      {HubClass::Series2, 1u << 15, {0xBA, 0x101C, 4, 0x100}},
      {HubClass::Series1SubFamily1, 1u << 15, {0xBA, 0xC1C, 4, 0x100}},
      {HubClass::Series2, 1u << 4, {0xBB, 0x31C, 4, 0x100}},
      {HubClass::Series2, 1u << 2, {0xBA, 0x31C, 4, 0x100}},
      {HubClass::Series1SubFamily1, 1u << 1, {0xBC, 0x81C, 4, 0x100}},
      {HubClass::Series2, 1u << 0, {0xBA, 0x21C, 4, 0x100}},
      {HubClass::Series1SubFamily1, 1u << 0, {0xBC, 0x171C, 4, 0x100}},
  };
  for (const Case& c : cases) {
    HubFixture hub(c.hub);
    hub.board().pmFusedStatus = c.status;
    hub.Prepare();
    IoHubDisableFusedFunctions(0xFE000000);
    const auto writes = hub.PrivateWrites();
    EXPECT_NE(std::find(writes.begin(), writes.end(), c.expected), writes.end())
        << std::hex << c.status << " " << c.expected;
    // Without the status none of it happens.
    HubFixture clear(c.hub);
    clear.Prepare();
    IoHubDisableFusedFunctions(0xFE000000);
    const auto none = clear.PrivateWrites();
    if (!(c.hub == HubClass::Series2 && c.expected.offset == 0x21C && c.expected.port == 0xBB)) {
      EXPECT_EQ(std::find(none.begin(), none.end(), c.expected), none.end()) << c.expected;
    }
  }
}

TEST(IoHubEarly, RtcIsRecoveredOnlyAfterAPowerLoss) {
  HubFixture hub(HubClass::Series1SubFamily1);
  hub.board().rtcPowerLost = true;
  hub.Prepare();
  IoHubEarlyInit();
  // Register A through B, in the order the clock needs: divider into reset with updates
  // inhibited, divider to normal, updates released.
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  // Index port 0x74 and data port 0x75 are recorded together, so the check covers which register
  // each value went to. In register A, 0x66 holds the divider in reset and 0x26 selects the normal
  // rate; in register B, 0x82 has the update-inhibit bit 7 set and 0x02 has it clear.
  for (const AccessRecord& r : hub.machine().Trace()) {
    if (r.kind == AccessKind::IoWrite && (r.address == 0x74 || r.address == 0x75)) {
      writes.emplace_back(r.address, r.value);
    }
  }
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {0x74, 0x0A}, {0x75, 0x66}, {0x74, 0x0B}, {0x75, 0x82},
      {0x74, 0x0A}, {0x75, 0x26}, {0x74, 0x0B}, {0x75, 0x02}};
  EXPECT_EQ(writes, expected);
  EXPECT_TRUE(hub.platform().rtc->Running());

  HubFixture kept(HubClass::Series1SubFamily1);
  kept.Prepare();
  IoHubEarlyInit();
  // Even reads are counted: without a power loss the clock is not to be touched at all.
  EXPECT_EQ(kept.machine().Count([](const AccessRecord& r) {
    return (r.kind == AccessKind::IoWrite || r.kind == AccessKind::IoRead) &&
           (r.address == 0x74 || r.address == 0x75);
  }), 0u);
}

// Three ways for the block to be unusable. Only an absent 0:31.2 changes the returned status; the
// other two still succeed with the steps that need the block skipped.
TEST(IoHubEarly, WithoutAUsablePmMmioBlockItsStepsAreLeftOut) {
  struct Case {
    const char* name;
    uint32_t base;
    bool decoded;
    bool present;
    EFI_STATUS status;
  } cases[] = {
      {"base 0", 0, true, true, EFI_SUCCESS},
      {"decode off", 0xFE000000, false, true, EFI_SUCCESS},
      {"0:31.2 absent", 0xFE000000, true, false, EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    HubFixture hub(HubClass::Series1SubFamily1);
    hub.board().pmMmioBase = c.base;
    hub.board().pmMmioDecoded = c.decoded;
    hub.board().powerManagementPresent = c.present;
    // All fuse bits and the power loss are set on purpose, so any step that used the block's
    // status after all would leave a trace.
    hub.board().pmFusedStatus = 0xFFFFFFFF;
    hub.board().rtcPowerLost = true;
    hub.Prepare();
    EXPECT_EQ(IoHubEarlyInit(), c.status) << c.name;
    // Addresses below 0x1000 are where a base of 0 would lead; the second range is the block's
    // usual place, which must stay quiet while decode is off.
    EXPECT_EQ(hub.machine().Count([](const AccessRecord& r) {
      return (r.kind == AccessKind::MmioWrite || r.kind == AccessKind::MmioRead) &&
             (r.address < 0x1000 || (r.address >= 0xFE000000 && r.address < 0xFE001000));
    }), 0u) << c.name << ": no access to the block or to low memory";
    // No status, so nothing counts as fused off.
    for (const auto& w : hub.PrivateWritesTo(0xBC)) {
      EXPECT_TRUE(w.offset == 0x238 || w.offset == 0x4020) << c.name << std::hex << w.offset;
    }
    // Configuration reads of an absent function return all ones, which would look like a set
    // power-loss bit if presence were not checked first.
    if (!c.present) {
      EXPECT_EQ(hub.machine().Count([](const AccessRecord& r) {
        return r.kind == AccessKind::IoWrite && r.address == 0x74;
      }), 0u) << "an absent 0:31.2 reports no power loss";
    }
  }
}

// Units 0 and 2 are fitted (0x05), and the result must appear in bits 16 to 18 of 0xFC0. The bits
// checked at 0x304 and 0x300 must be clear once the probe is over.
TEST(IoHubEarly, UnitProbeRecordsTheUnitsWhoseBitSticks) {
  HubFixture hub(HubClass::Series2);
  hub.board().device23FittedUnits = 0x05;
  hub.Prepare();
  IoHubProbeDevice23Units();
  auto& d23 = *hub.platform().device23;
  EXPECT_EQ((d23.Peek(0xFC0, 4) >> 16) & 7, 5u);
  EXPECT_EQ(d23.Peek(0x304, 4) & 0x80000000u, 0u);
  EXPECT_EQ(d23.Peek(0x300, 1) & 1, 0u);

  HubFixture absent(HubClass::Series2);
  absent.board().device23Present = false;
  absent.Prepare();
  IoHubProbeDevice23Units();
  // With device 23 absent the probe must stop before its first write.
  EXPECT_EQ(absent.machine().Count([](const AccessRecord& r) {
    return r.kind == AccessKind::MmioWrite;
  }), 0u);
}

}  // namespace

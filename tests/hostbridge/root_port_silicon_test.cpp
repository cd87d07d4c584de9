// The root-port complex's own operations on the simulated complex: port disabling
// with its bundles and device enables, the memory-controller settings that follow the
// ports in use, unused bundles, lane preset fields, width masks, link capabilities and
// the endpoint link settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/hostbridge/root_port_fixture.h"

namespace {

using sim::AccessKind;

class RootPortSiliconTest : public rootport::RootPortTest {
 protected:
  // Counts only MMIO writes still in the trace, so a test clears the trace just before the call it
  // checks. A result of zero still allows the code to have read registers.
  size_t Writes() {
    size_t n = 0;
    for (const auto& r : machine().Trace()) n += r.kind == AccessKind::MmioWrite ? 1 : 0;
    return n;
  }
  uint32_t DeviceEnables() { return static_cast<uint32_t>(hostBridge().Peek(0x54, 4)); }
  uint32_t Mc(uint32_t offset) {
    return static_cast<uint32_t>(harness->machine().MmioRead(silicon.McBlockBase + offset, 4));
  }
};

TEST_F(RootPortSiliconTest, DisablingPortsTurnsOffTheirBundlesAndHidesThem) {
  struct Case {
    uint8_t bifurcation;
    bool reversed;
    uint8_t mask;
    // One bit for each pair of lanes, bit 0 being lanes 0-1. Function 0 on lanes 0-7 gives 0x0F;
    // with the lanes reversed, those four bits belong to functions 1 and 2.
    uint8_t bundlesOff;
    // Bit 3 is function 0, bit 2 function 1 and bit 1 function 2. Function 0 loses its bit only
    // when no port stays in use, so mask 0x01 clears nothing while 0x07 clears 0xE.
    uint32_t enablesCleared;  // 0:0.0+0x54 bits cleared
    bool allOff;              // MC +0x5DA8 bit 3
    std::vector<unsigned> linkDisabled;
  } cases[] = {
      // Function 0 alone is link-disabled and loses its bundles but stays visible.
      {0, false, 0x01, 0x0F, 0x0, false, {0}},
      {0, false, 0x06, 0xF0, 0x6, false, {1, 2}},
      {0, true, 0x06, 0x0F, 0x6, false, {1, 2}},
      {0, false, 0x07, 0xFF, 0xE, true, {0, 1, 2}},
      {2, true, 0x07, 0xFF, 0xC, true, {0, 1}},
      // Bifurcations 1 and 3 give function 0 all sixteen lanes: all eight bundles go.
      {1, false, 0x07, 0xFF, 0x8, true, {0}},
      {3, false, 0x07, 0xFF, 0x8, true, {0}},
  };
  for (const Case& c : cases) {
    complex = sim::ProcessorRootPortSettings();
    complex.bifurcation = c.bifurcation;
    complex.reversed = c.reversed;
    Build();
    silicon.DisablePorts(&ops, c.mask);
    const std::string which = std::to_string(c.bifurcation) + (c.reversed ? "R " : " ") +
                              std::to_string(c.mask);
    EXPECT_EQ(BundlesOff(), c.bundlesOff) << which;
    EXPECT_EQ(~DeviceEnables() & 0xE, c.enablesCleared) << which;
    EXPECT_EQ((Mc(0x5DA8) & 0x8) != 0, c.allOff) << which;
    for (unsigned f : c.linkDisabled) {
      EXPECT_NE(Port(f, 0xD20) & (1u << 30), 0u) << which << " f" << f;
      EXPECT_NE(Port(f, 0xB0) & 0x10u, 0u) << which << " f" << f;
      // Both bits must be set, so the masked value is compared whole; a non-zero check would
      // accept either one alone.
      EXPECT_EQ(Port(f, 0xC20) & 0x30u, 0x30u) << which << " f" << f;
    }
  }
}

// A port that times out keeps its enable and its bundles, and the ports after it are still
// handled. The clock counts picoseconds, so the bound is 100 ms.
TEST_F(RootPortSiliconTest, APortWhoseDisableNeverSettlesStaysVisible) {
  complex.disableSettleReads[1] = sim::ProcessorRootPortSettings::kForever;
  Build();
  const uint64_t start = Now();
  silicon.DisablePorts(&ops, 0x06);
  EXPECT_GE(Now() - start, 100'000'000'000ull) << "1000 polls 100 us apart";
  EXPECT_NE(DeviceEnables() & 0x4, 0u) << "function 1 stays visible";
  EXPECT_EQ(DeviceEnables() & 0x2, 0u) << "function 2 is hidden";
  // Mask 0x06 gives 0xF0 when both ports settle; here function 1 keeps 0x30, its lanes 8-11.
  EXPECT_EQ(BundlesOff(), 0xC0) << "only function 2's bundles";
  EXPECT_EQ(Mc(0x5DA8) & 0x8, 0u);
}

TEST_F(RootPortSiliconTest, MemoryControllerSettingsFollowTheLastPortInUse) {
  const uint32_t setA[] = {0x08241251, 0x08241251, 0x0220A412, 0x10,       0x6D6,
                           0x00339DC7, 0x00301080, 0x00339DC7, 0x00601080, 0x041C7388};
  const uint32_t setB[] = {0x08241051, 0x08241051, 0x02208412, 0x10,       0x758,
                           0x003039C8, 0x00301080, 0x003039C7, 0x00601080, 0x0400E388};
  // Entry i is the register for entry i of setA and setB, so the three arrays must keep the same
  // order.
  const uint32_t regs[] = {0x7400, 0x7404, 0x7408, 0x740C, 0x7410,
                           0x7414, 0x7418, 0x741C, 0x7454, 0x7458};
  // The highest function left enabled picks the set. With mask 0x01 that is function 2, so setA;
  // with 0x05 it is function 1, so setB; with 0x06 only function 0 remains and the registers are
  // left alone.
  struct Case {
    uint8_t disabled;
    const uint32_t* set;  // null: nothing written
  } cases[] = {{0x00, setA}, {0x01, setA}, {0x04, setB}, {0x05, setB}, {0x06, nullptr}, {0x07, nullptr}};
  for (const Case& c : cases) {
    Build();
    machine().ClearTrace();
    silicon.ProgramMcBlockSettings(&ops, c.disabled);
    if (c.set == nullptr) {
      EXPECT_EQ(Writes(), 0u) << int(c.disabled);
      continue;
    }
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(Mc(regs[i]), c.set[i]) << int(c.disabled) << " " << i;
    EXPECT_EQ(Mc(0x745C), 0x200u);
    EXPECT_EQ(Mc(0x7460), 0x4100u);
    EXPECT_EQ(Mc(0x746C), 0x48Au);
  }
}

TEST_F(RootPortSiliconTest, BundlesBeyondTheTrainedWidthAreTurnedOff) {
  struct Case {
    uint8_t bifurcation;
    bool reversed;
    uint8_t function;
    uint8_t endpointWidth;
    // Covers all sixteen lanes, so it also proves that the other port is untouched. In the
    // function 1 row, lanes 8-9 keep bundle 4, and bits 0-3 stay clear because they are function
    // 0's.
    uint8_t bundlesOff;
  } cases[] = {
      {1, false, 0, 4, 0xFC},   // x16 at x4: bundles 2-7
      {1, false, 0, 16, 0x00},  // full width: none
      {1, false, 0, 1, 0xFE},   // x1 rounds up to two lanes: bundles 1-7
      {1, true, 0, 4, 0x3F},    // reversed x16 at x4 (lanes 15..12): bundles 5..0
      {2, false, 1, 2, 0xE0},   // function 1 x8 (lanes 8-15) at x2: bundles 5-7
      {1, false, 0, 12, 0xC0},  // x12: lanes 12-15 beyond the trained width
  };
  for (const Case& c : cases) {
    complex = sim::ProcessorRootPortSettings();
    complex.bifurcation = c.bifurcation;
    complex.reversed = c.reversed;
    Endpoint(c.function, 3, c.endpointWidth);
    Build();
    BringUp();
    silicon.DisableUnusedBundles(&ops, Record(c.function));
    EXPECT_EQ(BundlesOff(), c.bundlesOff)
        << int(c.bifurcation) << (c.reversed ? "R" : "") << " f" << int(c.function) << " x"
        << int(c.endpointWidth);
  }
}

TEST_F(RootPortSiliconTest, LanePresetFieldsAreByTheLaneFromThePortsFirstLane) {
  struct Case {
    uint8_t function, side, preset, lane;
    // Each register holds two lanes, 16 bits apiece, with side 0 in bits 0-3 and side 1 in bits
    // 8-11 of a half. Function 1 starts at lane 8, so lane 10 is its lane 2: register 0xDA0 + 4 *
    // (2 / 2) = 0xDA4, low half, and side 1 gives mask 0xF00.
    uint32_t reg, field;  // 0xDA0 + 4j and its field mask (0: nothing written)
  } cases[] = {
      {1, 1, 6, 10, 0xDA4, 0x00000F00},
      {0, 0, 5, 3, 0xDA4, 0x000F0000},
      {0, 1, 4, 0, 0xDA0, 0x00000F00},
      {2, 0, 3, 13, 0xDA0, 0x000F0000},
      {2, 1, 3, 11, 0, 0},  // below function 2's first lane
  };
  for (const Case& c : cases) {
    Build();
    ops.Enumerate(&ops, ports, &count);
    machine().ClearTrace();
    silicon.WriteLanePreset(&ops, Record(c.function), c.side, c.preset, c.lane);
    if (c.reg == 0) {
      EXPECT_EQ(Writes(), 0u);
      continue;
    }
    // The lowest set bit of the mask is the field's position: 0xF00 gives 8, so preset 6 must read
    // back as 0x600 with the rest of the register zero.
    const uint32_t shift = static_cast<uint32_t>(__builtin_ctz(c.field));
    EXPECT_EQ(Port(c.function, c.reg), uint32_t{c.preset} << shift) << int(c.lane);
  }
}

TEST_F(RootPortSiliconTest, WidthMaskCodesEnableTheFirstLanesOfEachWidth) {
  struct Case {
    uint8_t width;
    // One bit for each width up to the chosen one: x1, x2 and x4 make 0x7.
    uint32_t code;
    uint8_t trained;
  } cases[] = {{1, 0x1, 1}, {2, 0x3, 2}, {4, 0x7, 4}, {8, 0xF, 8}, {16, 0x1F, 16}};
  for (const Case& c : cases) {
    complex = sim::ProcessorRootPortSettings();
    complex.bifurcation = 1;
    // The endpoint can take all sixteen lanes, so a narrower result can only come from the mask.
    Endpoint(0, 3, 16);
    Build();
    BringUp();
    EXPECT_EQ(silicon.SetWidthMask(&ops, &ports[0], c.width), EFI_SUCCESS) << int(c.width);
    EXPECT_EQ(Port(0, 0x224) & 0x1F, c.code) << int(c.width);
    EXPECT_EQ(ops.LinkGetNegotiatedWidth(&ops, &ports[0]), c.trained) << int(c.width);
  }
  // Width 0 is no setting at all.
  machine().ClearTrace();
  EXPECT_EQ(silicon.SetWidthMask(&ops, &ports[0], 0), EFI_SUCCESS);
  // Stricter than Writes(): even a register read would fail this.
  EXPECT_EQ(machine().Trace().size(), 0u);
}

TEST_F(RootPortSiliconTest, LinkCapabilitiesTakeTheWidthAndTheAllowedSpeed) {
  Build();
  ops.Enumerate(&ops, ports, &count);
  // Bits 0-3 hold the speed and bits 4-9 the width. From 0x0F4 the width field becomes 8 and speed
  // 4 drops to 2, giving 0x082, while the bits above must survive.
  model().Function(0).Poke(0xAC, 4, 0x00ABC0F4);
  silicon.ProgramLinkCaps(&ops, ports, 1, kFalse);  // x8 port, speed 3 not allowed
  EXPECT_EQ(Port(0, 0xAC), 0x00ABC082u);
  EXPECT_EQ(Port(0, 0xD0) & 0xF, 2u);
  model().Function(0).Poke(0xAC, 4, 0x00ABC0F3);
  silicon.ProgramLinkCaps(&ops, ports, 1, kTrue);
  EXPECT_EQ(Port(0, 0xAC), 0x00ABC083u);
  EXPECT_EQ(Port(0, 0xD0) & 0xF, 3u);
}

TEST_F(RootPortSiliconTest, EndpointLinkSettingsWaitForTheRetrainToFinish) {
  Endpoint(0, 3, 8);
  complex.trainPs = 5'000'000'000;  // 5 ms
  Build();
  BringUp();
  // Taken after bring-up, so that only the retrain started by the settings is counted.
  const unsigned retrains = model().Port(0).retrains;
  silicon.ApplyEndpointLinkSettings(&ops, &ports[0]);
  EXPECT_EQ(model().Port(0).retrains, retrains + 1);
  EXPECT_EQ(harness->machine().MmioRead(rootport::kPort0 + 0xB2, 2) & 0x800, 0u)
      << "Link Training is over when the settings return";
  EXPECT_EQ(Port(0, 0x22C) & 0xFFFF, 0x2020u);
  EXPECT_NE(Port(0, 0x258) & (1u << 29), 0u);
  EXPECT_NE(Port(0, 0xD2C) & (1u << 31), 0u);
}

TEST_F(RootPortSiliconTest, EqualizationWithPolicyPresetsLoadsEveryLanesCoefficients) {
  complex.bifurcation = 1;
  complex.reversed = true;
  Endpoint(0, 3, 16);
  // Presets run 0-9 and then repeat. Register lane 0 expects 15 % 10 = 5, and since 15 - L and L
  // always differ in parity, no lane could pass with its unmirrored value.
  for (unsigned n = 0; n < 16; ++n) policy[kRootPortPolicyPresetSet2 + n] = static_cast<uint8_t>(n % 10);
  EnablePort(0, 2);
  Build();
  BringUp();
  silicon.EqualizeWithPolicyPresets(&ops, ports, count);
  // Register lane L carries the set-2 preset of physical lane 15 - L.
  for (unsigned lane = 0; lane < 16; ++lane)
    EXPECT_EQ(model().LanePreset(lane), static_cast<int>((15 - lane) % 10)) << lane;
  EXPECT_NE(Port(0, 0xDD8) & 0x2u, 0u);
  EXPECT_EQ(Port(0, 0xDD8) & 0x8000u, 0u) << "the equalization bit is cleared for the port";
  EXPECT_EQ(ops.LinkGetCurrentSpeed(&ops, &ports[0]), 3);
}

}  // namespace

// Display detection behind the processor's root ports and the internal graphics set-up
// on the simulated host bridge, root ports and graphics device.
#include "hostbridge/display_detect.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host_bridge_policy.h"
#include "hostbridge/pci_walk.h"
#include "pi/ppi_guids.h"
#include "platform/platform.h"
#include "sim/harness.h"
#include "spi_flash_ppi.h"

namespace {

using sim::AccessKind;
using sim::PciNodeSpec;
using Kind = sim::PciBarSpec::Kind;

// Each device on bus 0 takes 1 << 15 bytes of this window, so device 1, which holds the root
// ports, lies from 0xF0008000 up to 0xF0010000.
constexpr uint32_t kEcam = 0xF0000000;

// What hangs below the port and what its slot reports are set apart, so a test can have a card
// attached while the slot says it is empty.
sim::PciRootPortSpec ProcessorPort(uint8_t function, bool presence, std::vector<PciNodeSpec> below) {
  sim::PciRootPortSpec spec;
  spec.device = 1;
  spec.function = function;
  spec.port = sim::PciBridge(0, 0, std::move(below));
  spec.port.name = "port" + std::to_string(function);
  spec.port.slotPresence = presence;
  return spec;
}

// Tests describe three root ports on the board, call Build and then Detect, which hands the
// fixture's state and total to the scan. Build replaces the machine but not these two, so a second
// scan in one test has to set them again itself.
class DisplayDetect : public ::testing::Test {
 protected:
  void Build() {
    harness = std::make_unique<sim::Harness>(board);
    harness->Prepare();
    machine().ClearTrace();
  }
  sim::Machine& machine() { return harness->machine(); }
  sim::PciNode& Port(unsigned f) { return *harness->platform().pci->RootPort(1, f); }
  // Offset 0x3E is bridge control in a PCI bridge header: 0x04 is ISA enable, 0x08 VGA enable and
  // 0x10 16-bit VGA decode.
  uint16_t BridgeControl(unsigned f) { return static_cast<uint16_t>(Port(f).Peek(0x3E, 2)); }
  void Detect(uint8_t primary = 1) {
    DisplayDetectBehindRootPorts(&state, primary, &total, 0, 0, 0, &legacyOnly);
  }
  void ThreePorts(std::vector<PciNodeSpec> onPort1, bool presence1 = true) {
    board.processorRootPorts = {ProcessorPort(0, false, {}), ProcessorPort(1, presence1, onPort1),
                                ProcessorPort(2, false, {})};
  }

  sim::Board board = sim::DefaultBoard();
  std::unique_ptr<sim::Harness> harness;
  INT32 state = 0;
  UINT32 total = 0;
  UINT8 legacyOnly = 7;
};

// Two BARs, 16 MB and 64 KB, so a card that is found counts for 0x1000000 + 0x10000 = 0x1010000 in
// the total.
PciNodeSpec DisplayCard(uint16_t classCode = 0x0300) {
  return sim::PciEndpoint(0, 0, classCode, {{0x10, 0x1000000, Kind::Memory32}, {0x14, 0x10000}});
}

TEST_F(DisplayDetect, ADisplayBehindAPortRoutesVgaThereAndIsaToTheOthers) {
  board.hostBridgeCapabilities.deviceEnables = 0x0E | 0x10;
  ThreePorts({DisplayCard()});
  Build();
  Detect();
  EXPECT_EQ(state, kDisplayStateProcessorPort);
  EXPECT_EQ(BridgeControl(1), 0x18);
  EXPECT_EQ(BridgeControl(0), 0x04);
  EXPECT_EQ(BridgeControl(2), 0x04);
  EXPECT_EQ(total, 0x1010000u);
  // Seeing behind a bridge takes bus numbers in its +0x18 register; these are temporary and must
  // be back at 0 when the scan ends.
  for (unsigned f = 0; f < 3; ++f) EXPECT_EQ(Port(f).Peek(0x18, 4), 0u) << f;
}

TEST_F(DisplayDetect, TheOldVgaClassCountsAsADisplay) {
  board.hostBridgeCapabilities.deviceEnables = 0x0E;
  ThreePorts({DisplayCard(0x0001)});
  Build();
  Detect();
  EXPECT_EQ(state, kDisplayStateProcessorPort);
}

TEST_F(DisplayDetect, NoEnabledPortMeansNoConfigurationTraffic) {
  board.hostBridgeCapabilities.deviceEnables = 0x10;
  ThreePorts({DisplayCard()});
  Build();
  Detect();
  EXPECT_EQ(state, 0);
  EXPECT_EQ(machine().Count([](const sim::AccessRecord& r) {
    return (r.kind == AccessKind::MmioRead || r.kind == AccessKind::MmioWrite) &&
           r.address >= kEcam + (1u << 15) && r.address < kEcam + (2u << 15);
  }), 0u);
  EXPECT_EQ(BridgeControl(1), 0);
}

TEST_F(DisplayDetect, AnEmptySlotIsNotScanned) {
  board.hostBridgeCapabilities.deviceEnables = 0x0E;
  ThreePorts({DisplayCard()}, false);
  Build();
  Detect();
  EXPECT_EQ(state, 0);
  EXPECT_EQ(total, 0u);
}

TEST_F(DisplayDetect, AHubPortDisplayIsNotOverriddenByADirectOneButIsByOneBehindASwitch) {
  board.hostBridgeCapabilities.deviceEnables = 0x0E;
  ThreePorts({DisplayCard()});
  Build();
  // Here state is an input: a display already found behind a hub port. One directly behind a
  // processor port then changes neither state nor VGA routing.
  state = kDisplayStateHubPort;
  Detect();
  EXPECT_EQ(state, kDisplayStateHubPort);
  EXPECT_EQ(BridgeControl(1), 0);
  EXPECT_EQ(total, 0x1010000u) << "its MMIO still counts";

  // A switch is an upstream bridge with a downstream bridge below it, so the card now sits two
  // bridges below the root port, and this one does replace the hub's display.
  PciNodeSpec down = sim::PciBridge(0, 0, {DisplayCard()});
  PciNodeSpec up = sim::PciBridge(0, 0, {down});
  board = sim::DefaultBoard();
  board.hostBridgeCapabilities.deviceEnables = 0x0E;
  ThreePorts({up});
  Build();
  state = kDisplayStateHubPort;
  total = 0;
  Detect();
  EXPECT_EQ(state, kDisplayStateProcessorPort);
  EXPECT_EQ(BridgeControl(1), 0x18);
  EXPECT_EQ(total, 0x1010000u);
  for (sim::PciNode* node : harness->platform().pci->AllNodes())
    EXPECT_EQ(node->Peek(0x18, 4), 0u) << node->Name();
}

TEST_F(DisplayDetect, TheInternalGraphicsAsPrimaryKeepsTheDirectDisplayUnchosen) {
  board.hostBridgeCapabilities.deviceEnables = 0x0E | 0x10;
  ThreePorts({DisplayCard()});
  Build();
  // 0 makes the internal graphics primary; apart from that the set-up is the one of the first
  // test, where the card was chosen.
  Detect(0);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(BridgeControl(1), 0);
}

// The graphics policy block as a plain buffer.
class Graphics : public ::testing::Test {
 protected:
  void Build() {
    harness = std::make_unique<sim::Harness>(board);
    harness->Prepare();
    machine().ClearTrace();
  }
  sim::Machine& machine() { return harness->machine(); }
  ConfigBlockHeader* Block() { return reinterpret_cast<ConfigBlockHeader*>(block.data()); }
  uint32_t Flags() { return ConfigBlockRead32(Block(), kGraphicsFlags); }
  // Packs primary into bits 0-2, mode into bits 3-4 and the value 0x22 into bits 5-12; extra adds
  // bits from 13 up. Set(2, 3) gives 0x10 | 0x3 | 0x440 = 0x453. Disabling the graphics clears
  // fields of this block, so a loop has to call this before each run.
  void Set(uint32_t mode, uint32_t primary, uint32_t extra = 0) {
    ConfigBlockWrite32(Block(), kGraphicsFlags, (mode << 3) | primary | (0x22u << 5) | extra);
    ConfigBlockWrite32(Block(), kGraphicsMmioBase, 0xD0000000);
    ConfigBlockWrite16(Block(), kGraphicsGttSizeCode, 3);
    ConfigBlockWrite32(Block(), kGraphicsApertureBase, 0xC000000C);
  }
  uint16_t Control() { return static_cast<uint16_t>(harness->platform().hostBridge->Peek(0x50, 2)); }
  bool GraphicsEnabled() { return (harness->platform().hostBridge->Peek(0x54, 4) & 0x10) != 0; }
  sim::InternalGraphicsFunction& gfx() { return *harness->platform().graphics; }

  sim::Board board = sim::DefaultBoard();
  std::unique_ptr<sim::Harness> harness;
  std::vector<uint8_t> block = std::vector<uint8_t>(0x40, 0);
  UINT32 size = 99;
};

TEST_F(Graphics, TheDecisionFollowsModeDisplayAndPrimarySelection) {
  // Mode 1 keeps the device on even with another display found, and mode 0 turns it off even with
  // none. Mode 2 looks at the other two values: state 1 with primary 0 leaves it on, state 2 with
  // primary 3 doesn't. A device that stays on can still lose VGA, as in 1/1/2.
  struct Case {
    uint32_t mode;
    INT32 state;
    uint32_t primary;
    bool enabled;
    bool vgaDisabled;
  } cases[] = {
      {1, 1, 2, true, true},   {2, 0, 3, true, false}, {2, 1, 0, true, false},
      {2, 2, 3, false, true},  {0, 0, 0, false, true}, {3, 2, 1, false, true},
      {1, 0, 0, true, false},
  };
  for (const Case& c : cases) {
    // Bit 1 starts set, so the cases that keep VGA prove that it gets cleared. Bit 0 is the lock
    // and has to be 0 for the writes to take.
    board.hostBridgeModel.graphicsControlPreset = 0x00C2 & ~0x1;
    Build();
    Set(c.mode, c.primary);
    INT32 state = c.state;
    InternalGraphicsInit(Block(), &state, &size);
    const std::string which = std::to_string(c.mode) + "/" + std::to_string(c.state) + "/" +
                              std::to_string(c.primary);
    EXPECT_EQ(GraphicsEnabled(), c.enabled) << which;
    EXPECT_EQ((Control() & 0x2) != 0, c.vgaDisabled) << which;
    if (c.enabled) {
      EXPECT_EQ(Control() >> 8, 0x22) << which;
      EXPECT_EQ((Control() >> 6) & 3, 3) << which;
      EXPECT_EQ(size, 0x1000000u + (256u << 20)) << which << ": register BAR and aperture";
      EXPECT_EQ((Flags() >> 5) & 0xFF, 0x22u) << which;
    } else {
      EXPECT_EQ(Control(), (0x00C0 & 0x3D) | 2) << which;
      EXPECT_EQ((Flags() >> 5) & 0xFF, 0u) << which;
      EXPECT_EQ(ConfigBlockRead16(Block(), kGraphicsGttSizeCode), 0) << which;
      EXPECT_EQ(size, 0u) << which;
    }
  }
}

TEST_F(Graphics, WithoutATemporaryBaseNothingIsWritten) {
  Build();
  // Mode 0 would normally turn the device off; with a base of 0 the function leaves before that,
  // so the device stays enabled.
  Set(0, 1);
  ConfigBlockWrite32(Block(), kGraphicsMmioBase, 0);
  INT32 state = 0;
  InternalGraphicsInit(Block(), &state, &size);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(GraphicsEnabled());
  EXPECT_EQ(machine().Count([](const sim::AccessRecord& r) { return r.kind == AccessKind::MmioWrite; }),
            0u);
}

TEST_F(Graphics, AnAbsentDeviceIsDisabled) {
  board.hostBridgeCapabilities.deviceEnables = 0;
  Build();
  Set(1, 0);
  INT32 state = 0;
  InternalGraphicsInit(Block(), &state, &size);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ((Flags() >> 5) & 0xFF, 0u);
}

TEST_F(Graphics, TheDeviceIsLeftWithoutTemporaryBarsAndItsControlFieldSet) {
  Build();
  gfx().Poke(0x62, 1, 0x60);
  Set(1, 0);  // value 0 for bits 0-6 of +0x62
  INT32 state = 0;
  InternalGraphicsInit(Block(), &state, &size);
  EXPECT_EQ(gfx().Peek(0x62, 1) & 0x7F, 0u) << "bits 5-6 are cleared too";
  EXPECT_EQ(gfx().Peek(0x10, 4) & ~0xFu, 0u);
  EXPECT_EQ(gfx().Peek(0x18, 4) & ~0xFu, 0u);
  EXPECT_EQ(gfx().Peek(0x04, 2) & 0x6, 0u);
  gfx().Poke(0x62, 1, 0x80);
  // The field is bits 14-20 of the flags. Its 0x55 joins bit 7 of the register, which isn't part
  // of the field and is kept: 0x80 | 0x55 = 0xD5.
  Set(1, 0, 0x55u << 14);
  InternalGraphicsInit(Block(), &state, &size);
  EXPECT_EQ(gfx().Peek(0x62, 1), 0xD5u);
}

TEST_F(Graphics, ThePanelWaitTakes400MsAndSkipsOnS3) {
  board.internalGraphics.cmosPanelFlag = 1;
  Build();
  Set(1, 0, 1u << 13);
  INT32 state = 0;
  const uint64_t start = machine().Clock().NowPs();
  InternalGraphicsInit(Block(), &state, &size);
  const uint64_t elapsed = machine().Clock().NowPs() - start;
  EXPECT_GE(elapsed, 400'000'000'000ull);
  EXPECT_LT(elapsed, 402'000'000'000ull);
  EXPECT_EQ(gfx().Registers().Peek(0xC7204, 4) & 0x8, 0x8u);
  EXPECT_EQ(harness->platform().upperCmos->reads, 1u);

  Build();
  // The boot mode lives in the core that Build just replaced, so it is set after Build. On S3
  // resume not even the CMOS flag is read.
  harness->core().bootMode = BOOT_ON_S3_RESUME;
  Set(1, 0, 1u << 13);
  InternalGraphicsInit(Block(), &state, &size);
  EXPECT_EQ(harness->platform().upperCmos->reads, 0u);
  EXPECT_FALSE(gfx().Registers().Holds(0xC7204));
}

TEST_F(Graphics, APanelAlreadyOnIsNotTouched) {
  // Bit 28 of 0xC7200 marks the panel as on. The panel register 0xC7204 then stays at 0, but the
  // other display registers are still programmed.
  board.internalGraphics.displayC7200 = 1u << 28;
  Build();
  Set(1, 0, 1u << 13);
  INT32 state = 0;
  const uint64_t start = machine().Clock().NowPs();
  InternalGraphicsInit(Block(), &state, &size);
  EXPECT_LT(machine().Clock().NowPs() - start, 10'000'000'000ull) << "no flag, no wait";
  EXPECT_EQ(gfx().Registers().Peek(0xC7204, 4), 0u);
  EXPECT_EQ(gfx().Registers().Peek(0x12482C, 4), 0x00B40100u);
  EXPECT_EQ(gfx().Registers().Peek(0xD00, 4) & 0x80000000u, 0x80000000u);
}

UINT8 gStrapByte = 0;
EFI_STATUS gStrapStatus = EFI_SUCCESS;
// Accepts only a one-byte read at 0xC4. The byte is stored even when the status is a failure, so
// the test can show that the caller goes by the status.
EFI_STATUS EFIAPI FakeReadHubStraps(SpiFlashPpi*, UINT32 offset, UINT32 length, UINT8* buffer) {
  if (offset != 0xC4 || length != 1) return EFI_INVALID_PARAMETER;
  *buffer = gStrapByte;
  return gStrapStatus;
}

TEST_F(Graphics, OnClass2TheHubStrapSetsTheDisplayField) {
  board.processor.signature = 0x0C0D0E30;
  board.hostBridge.deviceId = 0x0C30;
  static SpiFlashPpi ppi = {};
  ppi.ReadHubStraps = FakeReadHubStraps;
  static EFI_PEI_PPI_DESCRIPTOR descriptor = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kSpiFlashPpiGuid, &ppi};
  // Bits 1-2 of the strap give the field: 0x04 is 100b and gives 2, 0x07 is 111b and gives 3. With
  // 0x06 the read fails, so the register is not written at all.
  struct Case {
    EFI_STATUS status;
    UINT8 strap;
    uint32_t field;
  } cases[] = {{EFI_SUCCESS, 0x04, 2}, {EFI_SUCCESS, 0x07, 3}, {EFI_DEVICE_ERROR, 0x06, 0}};
  for (const Case& c : cases) {
    Build();
    harness->core().InstallPpi(&descriptor);
    gStrapByte = c.strap;
    gStrapStatus = c.status;
    Set(1, 0);
    INT32 state = 0;
    InternalGraphicsInit(Block(), &state, &size);
    EXPECT_EQ(gfx().Registers().Peek(0x4F074, 4) & 3, c.field) << int(c.strap);
    EXPECT_EQ(gfx().Registers().Holds(0x4F074), c.status == EFI_SUCCESS);
  }
}

}  // namespace

/*
 * Locates the hub's root ports on PCI and programs their device ids and lane widths, choosing
 * register bases and tables by hub series first and sub-family second. A port index counts across
 * the whole hub, and dividing it by four gives the row of the controller table that supplies the
 * PCI device and private port. Function numbers and lane configurations are read from the hardware
 * on each call; nothing is cached here. Lane configuration travels over the sideband, while
 * straps, device ids and lane widths use private registers directly.
 */
#include "hub/root_ports.h"

#include "chipset/io_hub_identity.h"
#include "chipset/private_reg.h"
#include "hub/fabric.h"
#include "hub/hub_fabric_regs.h"
#include "hub/sideband_message.h"
#include "platform/platform.h"

// Rows stay in port order with FirstPort equal to 4 * row, because ControllerOf finds the row by
// division alone. The device numbers must also agree with kRootPortDevices, which is what gets
// written to the hub.
const RootPortController kRootPortControllers[kRootPortControllerCount] = {
    {0x1C, 0xE0, 0}, {0x1C, 0xE1, 4}, {0x1D, 0xE2, 8},
    {0x1D, 0xE3, 12}, {0x1B, 0xE4, 16}, {0x1B, 0xC9, 20},
};

namespace {

// Register indices of one port's lane width: two in the first block, one in the second.
struct LaneWidthRegs {
  UINT8 A, B, C;
};
// Equals the controller count reported for series 2, so the range check in
// HubRootPortSetLaneWidths keeps lookups inside the shorter table.
constexpr UINTN kSeries2Controllers = 3;
constexpr LaneWidthRegs kLaneWidthRegsSeries2[kSeries2Controllers * kRootPortsPerController] = {
    {5, 6, 4},    {8, 9, 5},    {11, 12, 6},  {14, 15, 7},
    {19, 20, 12}, {22, 23, 13}, {25, 26, 14}, {28, 29, 15},
    {33, 34, 20}, {36, 37, 21}, {39, 40, 22}, {42, 43, 23},
};
// Serves sub-family 2 and the remaining hubs alike; only the block base addresses differ between
// them.
constexpr LaneWidthRegs kLaneWidthRegsOther[kRootPortControllerCount * kRootPortsPerController] = {
    {11, 12, 0},   {14, 15, 1},   {17, 18, 2},   {20, 21, 3},
    {24, 25, 4},   {27, 28, 5},   {30, 31, 6},   {33, 34, 7},
    {37, 38, 12},  {40, 41, 13},  {43, 44, 14},  {46, 47, 15},
    {50, 51, 20},  {53, 54, 21},  {56, 57, 22},  {59, 60, 23},
    {63, 64, 28},  {66, 67, 29},  {69, 70, 30},  {72, 73, 31},
    {182, 183, 32}, {185, 186, 33}, {188, 189, 34}, {191, 192, 35},
};
// Width code of ports 0-3 for each lane configuration.
constexpr UINT8 kLaneWidthCodes[4][kRootPortsPerController] = {
    {1, 1, 1, 1}, {2, 4, 1, 1}, {2, 4, 2, 4}, {4, 4, 4, 4}};

// The device numbers the hub gives its ports, eight ports each.
constexpr UINT8 kRootPortDevices[3] = {0x1C, 0x1D, 0x1B};
constexpr UINT8 kPortsPerDevice = 8;

bool IsSeries2() { return GetIoHubSeries() == kIoHubSeries2; }
bool IsSubFamily2() { return GetIoHubSubFamily() == kIoHubSubFamily2; }

const RootPortController& ControllerOf(UINT8 index) {
  return kRootPortControllers[index / kRootPortsPerController];
}

}  // namespace

UINT16 HubRootPortGetFabricOffset(UINT8 index) {
  const UINT16 first = IsSeries2()     ? kRootPortFabricFirstSeries2
                       : IsSubFamily2() ? kRootPortFabricFirstSubFamily2
                                        : kRootPortFabricFirstOther;
  // The registers run downward: port 3 lies three strides below port 0.
  return static_cast<UINT16>(first - kRootPortFabricStride * index);
}

EFI_STATUS HubRootPortDisable(UINT8 index) {
  return FabricDisableFunctionAt(kFabricSegment1Port, HubRootPortGetFabricOffset(index));
}

EFI_STATUS HubRootPortGetDeviceFunction(UINT8 index, UINT32* device, UINT32* function) {
  if (device == nullptr || function == nullptr || index >= GetIoHubRootPortCount()) {
    return EFI_INVALID_PARAMETER;
  }
  const RootPortController& controller = ControllerOf(index);
  UINT32 straps = 0;
  const EFI_STATUS status =
      PrivateRegRead(controller.PrivatePort, kRootPortControllerStrapReg, 4, &straps);
  if (EFI_ERROR(status)) return status;
  // Each port has a four-bit strap field, counted from the controller's first port. Port 6 belongs
  // to the controller starting at 4, so j is 2 and its function number is taken from bit 8 upward.
  const UINT32 j = index - controller.FirstPort;
  *device = controller.Device;
  *function = (straps >> (4 * j)) & kRootPortFunctionBits;
  return EFI_SUCCESS;
}

UINT32 HubRootPortGetConfigBase(UINT8 index) {
  UINT32 device = 0, function = 0;
  HubRootPortGetDeviceFunction(index, &device, &function);
  return PciConfigAddress(0, device, function, 0);
}

void HubRootPortAssignDeviceIds() {
  const UINT16 base = IsSeries2()     ? kRootPortDeviceIdsSeries2
                      : IsSubFamily2() ? kRootPortDeviceIdsSubFamily2
                                       : kRootPortDeviceIdsOther;
  const UINT8 count = GetIoHubRootPortCount();
  for (UINT8 i = 0; i < count; ++i) {
    // Port 13, for example, gets device 0x1D (13 / 8 = 1) and function 5, written at base + 52.
    const UINT32 value = kRootPortIdDevice.Put(0, kRootPortDevices[i / kPortsPerDevice]) |
                         kRootPortIdFunction.Put(0, i % kPortsPerDevice);
    PrivateRegWrite(kFabricSegment1Port, static_cast<UINT16>(base + 4 * i), 4, value);
  }
}

EFI_STATUS HubRootPortReadLaneConfig(UINT8 index, UINT32* value) {
  if (value == nullptr || index >= GetIoHubRootPortCount()) return EFI_INVALID_PARAMETER;
  const RootPortController& controller = ControllerOf(index);
  UINT8 response = 0;
  SidebandMessage message{};
  message.Address = kRootPortLaneConfigReg;
  // The low two index bits select the port within its controller, independent of the function
  // number in the straps: port 6 gives (0x1C << 3) | 2 = 0xE2.
  message.FunctionId = static_cast<UINT8>((controller.Device << 3) | (index & 3));
  message.Data = value;
  // The sender rejects a message without a response pointer, so one is supplied although only the
  // returned status is used here.
  message.Response = &response;
  message.Opcode = kSidebandOpConfigRead;
  return SendSidebandMessage(&message, controller.PrivatePort);
}

UINT8 HubRootPortGetControllerCount() {
  if (IsSeries2()) return 3;
  return IsSubFamily2() ? 6 : 5;
}

UINT32 HubRootPortGetControllerLaneConfig(UINT8 controller) {
  UINT32 value = 0;
  if (EFI_ERROR(HubRootPortReadLaneConfig(
          static_cast<UINT8>(kRootPortsPerController * controller), &value))) {
    // This is also the value of kLaneConfigFourX1, so the result alone does not show that the read
    // failed.
    return 0;
  }
  return kRootPortLaneConfig.Get(value);
}

EFI_STATUS HubRootPortSetLaneWidths(UINT8 controller, UINT32 configuration) {
  // Both limits protect table lookups: the configuration selects one of four width rows, the
  // controller a group of four register rows.
  if (configuration > kLaneConfigX4 || controller >= HubRootPortGetControllerCount()) {
    return EFI_INVALID_PARAMETER;
  }
  const bool series2 = IsSeries2();
  const LaneWidthRegs* table = series2 ? kLaneWidthRegsSeries2 : kLaneWidthRegsOther;
  const UINT16 first = series2         ? kLaneWidthFirstBlockSeries2
                       : IsSubFamily2() ? kLaneWidthFirstBlockSubFamily2
                                        : kLaneWidthFirstBlockOther;
  const UINT16 second = series2         ? kLaneWidthSecondBlockSeries2
                        : IsSubFamily2() ? kLaneWidthSecondBlockSubFamily2
                                         : kLaneWidthSecondBlockOther;
  for (UINT8 j = 0; j < kRootPortsPerController; ++j) {
    // Rows are grouped by controller. Outside series 2, controller 1 with j = 0 uses row 4, {24,
    // 25, 4}, giving first + 96, first + 100 and second + 16.
    const LaneWidthRegs& regs = table[kRootPortsPerController * controller + j];
    const UINT32 code = kLaneWidthCodes[configuration][j];
    const UINT16 offsets[3] = {static_cast<UINT16>(first + 4 * regs.A),
                               static_cast<UINT16>(first + 4 * regs.B),
                               static_cast<UINT16>(second + 4 * regs.C)};
    for (UINT16 offset : offsets) {
      // All three registers of a port receive the same code, and the mask preserves the bits
      // outside the width field.
      PrivateRegAndThenOr32(kFabricSegment1Port, offset, ~kLaneWidthCode.Mask(), code);
    }
  }
  return EFI_SUCCESS;
}

/*
 * Runs SMBus address resolution against simulated devices, through the PPI or its helper
 * functions, and compares the device map in the driver's record, the state kept by the simulated
 * devices and the HOBs left behind. A test first describes its devices, which rebuilds the board
 * and restarts the driver, and then makes its calls. Faults and counters belong to the rebuilt
 * board, so they are set or read after that restart. Map entries hold 7-bit addresses, while the
 * policy's reserved list holds them shifted left by one.
 */
#include "chipset/smbus_arp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/describe.h"
#include "smbus_device_map_hob.h"
#include "smbus_fixture.h"

namespace {

using namespace smbustest;
using Device = sim::ArpResponder::Device;

// The worked identifier: capabilities 0x9C, revision 1, vendor 0x4E2A, device 0x1234,
// interface 4, subsystem 0x3C11 / 0x0001, vendor-specific 0xAABBCCDD.
const std::vector<uint8_t> kWorkedUdid = {0x9C, 0x01, 0x4E, 0x2A, 0x12, 0x34, 0x00, 0x04,
                                          0x3C, 0x11, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD};

// The two changed bytes are the first and the last. The last keeps the devices of one test apart:
// serial 7 turns the vendor-specific part 0xAABBCCDD into 0xAABBCC07.
Device MakeDevice(uint8_t capabilities, uint8_t address, uint8_t serial) {
  std::vector<uint8_t> udid = kWorkedUdid;
  udid[0] = capabilities;
  udid[15] = serial;
  return Device{udid, address};
}

constexpr uint8_t kFixed = 0x1C, kDynamic = 0x9C;

class SmbusArp : public SmbusFixture {
 protected:
  // Each call builds a fresh board and record, so one test can run several scenarios. Pointers
  // taken from the previous board must not be used afterwards.
  void WithDevices(std::vector<Device> devices, std::vector<uint8_t> reserved = {}) {
    Start([&](sim::Board& b) {
      b.smbus.arpDevices = devices;
      Block(b).Set8(kSmbusConfigReservedCountOffset, static_cast<uint8_t>(reserved.size()));
      for (size_t i = 0; i < reserved.size(); ++i) {
        Block(b).Set8(kSmbusConfigReservedListOffset + i, reserved[i]);
      }
    });
  }
  EFI_STATUS ArpAll() { return ppi_->ArpDevice(ppi_, 1, nullptr, nullptr); }
  // Stops at DeviceCount, so an entry filled for a device that then refused its address does not
  // show up.
  std::vector<uint32_t> MapAddresses() {
    std::vector<uint32_t> out;
    for (unsigned i = 0; i < record().DeviceCount; ++i) {
      out.push_back(record().DeviceMap[i].SmbusDeviceAddress.SmbusDeviceAddress);
    }
    return out;
  }
  // Name is read only once the type says the HOB has one. The results point into the current
  // board's HOB list and last until the next restart.
  std::vector<const EFI_HOB_GUID_TYPE*> MapHobs() {
    std::vector<const EFI_HOB_GUID_TYPE*> out;
    for (const auto* hob : sim::ListHobs(harness_->core().HobList())) {
      const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
      if (hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
          std::memcmp(&g->Name, &kSmbusDeviceMapHobGuid, sizeof(EFI_GUID)) == 0) {
        out.push_back(g);
      }
    }
    return out;
  }
};

TEST_F(SmbusArp, GetUdidTakesTheFieldsMostSignificantByteFirst) {
  std::vector<uint8_t> udid = kWorkedUdid;
  WithDevices({Device{udid, 0x2D}});
  // Get UDID is called directly here, so Prepare to ARP is sent by hand: a Send Byte to 0x61 with
  // PEC whose data byte is 0x01.
  UINTN length = 1;
  UINT8 prepare = 0x01;
  ASSERT_EQ(Execute(0x61, 0, EfiSmbusSendByte, true, &length, &prepare), EFI_SUCCESS);
  EFI_SMBUS_DEVICE_MAP entry;
  // A nonzero fill exposes bits that are left unwritten; with zeroes, a missing clear of bits 7-31
  // would pass unnoticed.
  std::memset(&entry, 0xA5, sizeof entry);
  ASSERT_EQ(SmbusArpGetUdid(&entry), EFI_SUCCESS);
  const EFI_SMBUS_UDID& u = entry.SmbusDeviceUdid;
  EXPECT_EQ(u.DeviceCapabilities, 0x9C);
  EXPECT_EQ(u.VendorRevision, 0x01);
  // Bytes 0x4E, 0x2A must give 0x4E2A; copied unchanged on a little-endian machine they would read
  // 0x2A4E.
  EXPECT_EQ(u.VendorId, 0x4E2A);
  EXPECT_EQ(u.DeviceId, 0x1234);
  EXPECT_EQ(u.Interface, 0x0004);
  EXPECT_EQ(u.SubsystemVendorId, 0x3C11);
  EXPECT_EQ(u.SubsystemDeviceId, 0x0001);
  EXPECT_EQ(u.VendorSpecificId, 0xAABBCCDDu);
  EXPECT_EQ(entry.SmbusDeviceAddress.SmbusDeviceAddress, 0x2Du);  // byte 16 0x5A, bits 7-31 clear
  // The same identifier goes back out in Assign Address, with the address given.
  ASSERT_EQ(SmbusArpAssignAddress(&entry), EFI_SUCCESS);
  std::vector<uint8_t> expected = kWorkedUdid;
  expected.push_back(0x5A);
  EXPECT_EQ(host().transactions.back().dataOut, expected);
  EXPECT_EQ(host().transactions.back().command, 0x04);
}

// The search for a free address starts at 0x10 and moves up. In the policy case the reserved 0x22
// is 7-bit 0x11, so two devices without an address get 0x10 and 0x12. In the last case the first
// device is given 0x10, and the second, which already sits there, has to move to 0x11. The device
// at 0x37 moves although its policy list is empty.
TEST_F(SmbusArp, AddressRules) {
  struct Case {
    const char* what;
    std::vector<Device> devices;
    std::vector<uint8_t> reserved;
    std::vector<uint32_t> addresses;
  } cases[] = {
      // 7-bit 0x28 is the reserved 8-bit 0x50; a fixed device keeps it all the same.
      {"fixed device on a reserved address", {MakeDevice(kFixed, 0x28, 1)}, {}, {0x28}},
      {"fixed device at 7-bit 0x50", {MakeDevice(kFixed, 0x50, 1)}, {}, {0x50}},
      {"no address yet", {MakeDevice(kDynamic, 0x7F, 1)}, {}, {0x10}},
      {"fixed device without an address", {MakeDevice(kFixed, 0x7F, 1)}, {}, {0x10}},
      {"dynamic device on a free address", {MakeDevice(kDynamic, 0x20, 1)}, {}, {0x20}},
      {"dynamic device on a listed address", {MakeDevice(kDynamic, 0x37, 1)}, {}, {0x10}},
      {"policy reservation", {MakeDevice(kDynamic, 0x7F, 1), MakeDevice(kDynamic, 0x7F, 2)}, {0x22},
       {0x10, 0x12}},
      {"dynamic device on a reserved address", {MakeDevice(kDynamic, 0x11, 1)}, {0x22}, {0x10}},
      {"address already given", {MakeDevice(kDynamic, 0x7F, 1), MakeDevice(0x40, 0x10, 2)}, {},
       {0x10, 0x11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WithDevices(c.devices, c.reserved);
    EXPECT_EQ(ArpAll(), EFI_SUCCESS);
    EXPECT_EQ(MapAddresses(), c.addresses);
    // Every device was sent Assign Address, and took the address the map holds.
    EXPECT_EQ(arp().assigns, c.devices.size());
    for (size_t i = 0; i < c.devices.size(); ++i) {
      EXPECT_EQ(arp().devices[i].address, c.addresses[i]);
      EXPECT_TRUE(arp().devices[i].assigned);
    }
    for (const auto& t : host().transactions) {
      EXPECT_EQ(t.address, 0x61);
      EXPECT_TRUE(t.pec);
    }
  }
}

TEST_F(SmbusArp, AnAddressWithItsReadBitSetIsStillTakenAsAddressTimesTwo) {
  WithDevices({MakeDevice(kDynamic, 0x20, 1)});
  // For 0x20 the device now reports 0x41 instead of 0x40; dropping the low bit gives 0x20 in both
  // cases.
  arp().addressBitZeroSet = true;
  EXPECT_EQ(ArpAll(), EFI_SUCCESS);
  EXPECT_EQ(MapAddresses(), (std::vector<uint32_t>{0x20}));
}

// Nine devices compete for eight entries. The full map ends the run with success, and the ninth
// device is left without an assigned address.
TEST_F(SmbusArp, TheMapHoldsEightDevicesAndTheHobIsBuiltOnce) {
  std::vector<Device> nine;
  for (uint8_t i = 0; i < 9; ++i) nine.push_back(MakeDevice(kDynamic, 0x7F, i));
  WithDevices(nine);
  EXPECT_EQ(ArpAll(), EFI_SUCCESS);
  EXPECT_EQ(record().DeviceCount, 8);
  EXPECT_EQ(MapAddresses(), (std::vector<uint32_t>{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));
  std::vector<const EFI_HOB_GUID_TYPE*> hobs = MapHobs();
  ASSERT_EQ(hobs.size(), 1u);
  // An entry is 20 bytes, a 4-byte address and a 16-byte identifier, so eight take 160. HobLength
  // also counts the GUID HOB header, which is subtracted first.
  EXPECT_EQ(hobs[0]->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE), 160u);
  EXPECT_EQ(std::memcmp(hobs[0] + 1, record().DeviceMap, 160), 0);
  EXPECT_FALSE(arp().devices[8].assigned);

  UINTN length = 0;
  EFI_SMBUS_DEVICE_MAP* map = nullptr;
  ASSERT_EQ(ppi_->GetArpMap(ppi_, &length, &map), EFI_SUCCESS);
  EXPECT_EQ(length, 160u);
  EXPECT_EQ(map, record().DeviceMap);
  EXPECT_EQ(ppi_->GetArpMap(ppi_, nullptr, &map), EFI_INVALID_PARAMETER);

  // With the map full, another full run still succeeds and adds no second HOB, but a request for
  // one device is told there is no room.
  EXPECT_EQ(ArpAll(), EFI_SUCCESS);
  EXPECT_EQ(MapHobs().size(), 1u);
  EFI_SMBUS_UDID udid{};
  EFI_SMBUS_DEVICE_ADDRESS address{0};
  EXPECT_EQ(ppi_->ArpDevice(ppi_, 0, &udid, &address), EFI_OUT_OF_RESOURCES);
}

TEST_F(SmbusArp, ResolvingOneDescribedDevice) {
  WithDevices({MakeDevice(kDynamic, 0x7F, 7)});
  EFI_SMBUS_UDID udid{};
  udid.DeviceCapabilities = kDynamic;
  udid.VendorRevision = 0x01;
  udid.VendorId = 0x4E2A;
  udid.DeviceId = 0x1234;
  udid.Interface = 0x0004;
  udid.SubsystemVendorId = 0x3C11;
  udid.SubsystemDeviceId = 0x0001;
  udid.VendorSpecificId = 0xAABBCC07;
  // The high bits are set so that the result shows whether only bits 0-6 are replaced: 0xABCD0000
  // becomes 0xABCD0010.
  EFI_SMBUS_DEVICE_ADDRESS address{0xABCD0000};
  EXPECT_EQ(ppi_->ArpDevice(ppi_, 0, nullptr, &address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ppi_->ArpDevice(ppi_, 0, &udid, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(ppi_->ArpDevice(ppi_, 0, &udid, &address), EFI_SUCCESS);
  EXPECT_EQ(address.SmbusDeviceAddress, 0xABCD0010u);  // bits 7-31 as they were
  EXPECT_EQ(record().DeviceCount, 1);
  // The identifier fills the entry's UDID; the chosen address stays in front of it.
  EXPECT_EQ(record().DeviceMap[0].SmbusDeviceAddress.SmbusDeviceAddress, 0x10u);
  EXPECT_EQ(std::memcmp(&record().DeviceMap[0].SmbusDeviceUdid, &udid, sizeof udid), 0);
  EXPECT_EQ(arp().devices[0].address, 0x10);
  EXPECT_EQ(MapHobs().size(), 1u);
  // A device that does not take the address is not counted.
  udid.VendorSpecificId = 0x01020304;
  EXPECT_EQ(ppi_->ArpDevice(ppi_, 0, &udid, &address), EFI_DEVICE_ERROR);
  EXPECT_EQ(record().DeviceCount, 1);
}

TEST_F(SmbusArp, FaultPaths) {
  // No device on the bus: Prepare to ARP is not acknowledged.
  WithDevices({});
  // A missing acknowledgement counts as an empty bus, hence success; a PEC error on the same
  // command is reported to the caller below.
  EXPECT_EQ(ArpAll(), EFI_SUCCESS);
  EXPECT_EQ(record().DeviceCount, 0);
  EXPECT_TRUE(MapHobs().empty());
  EXPECT_EQ(arp().getUdids, 0u);

  // Get UDID with a block of the wrong length ends the enumeration.
  for (unsigned count : {16u, 18u, 20u}) {
    SCOPED_TRACE(count);
    WithDevices({MakeDevice(kDynamic, 0x7F, 1)});
    arp().udidByteCount = count;
    EXPECT_EQ(ArpAll(), EFI_SUCCESS);
    EXPECT_EQ(record().DeviceCount, 0);
    EXPECT_EQ(arp().assigns, 0u);
    EXPECT_TRUE(MapHobs().empty());
  }

  // A PEC error on Get UDID also ends it, as success with nothing resolved.
  WithDevices({MakeDevice(kDynamic, 0x7F, 1)});
  // Starts count from 1: Prepare to ARP is the first and Get UDID the second, which is
  // transactions[1].
  host().pecErrorStart = 2;
  EXPECT_EQ(ArpAll(), EFI_SUCCESS);
  EXPECT_EQ(record().DeviceCount, 0);
  EXPECT_EQ(host().transactions[1].result, sim::SmbusTransaction::Result::PecError);
  // One on Prepare to ARP is returned.
  WithDevices({MakeDevice(kDynamic, 0x7F, 1)});
  host().pecErrorStart = 1;
  EXPECT_EQ(ArpAll(), EFI_CRC_ERROR);
  EXPECT_EQ(arp().getUdids, 0u);
}

TEST_F(SmbusArp, RefusedAssignsReuseTheEntryAndAreBounded) {
  Device refusesOnce = MakeDevice(kDynamic, 0x7F, 1);
  refusesOnce.nackAssigns = 1;
  WithDevices({refusesOnce, MakeDevice(kDynamic, 0x7F, 2)});
  EXPECT_EQ(ArpAll(), EFI_SUCCESS);
  EXPECT_EQ(record().DeviceCount, 2);
  EXPECT_EQ(MapAddresses(), (std::vector<uint32_t>{0x10, 0x11}));
  // One refused assignment and two accepted ones. The refusal uses up neither the map entry nor
  // 0x10, so the addresses have no gap.
  EXPECT_EQ(arp().assigns, 3u);

  Device neverTakes = MakeDevice(kDynamic, 0x7F, 1);
  neverTakes.nackAssigns = 1000;
  WithDevices({neverTakes});
  EXPECT_EQ(ArpAll(), EFI_SUCCESS);
  EXPECT_EQ(record().DeviceCount, 0);
  EXPECT_EQ(arp().assigns, kSmbusArpMaxRefusedAssigns);
  EXPECT_TRUE(MapHobs().empty());
}

TEST_F(SmbusArp, RunningOutOfAddressesKeepsTheDevicesResolvedBefore) {
  // Reserve every candidate but 0x10 and 0x11.
  std::vector<uint8_t> reserved;
  // Candidates 0x12 to 0x7E give 109 entries, within the limit of 128; each is shifted left, so
  // 0x12 is listed as 0x24.
  for (uint32_t a = 0x12; a < 0x7F && reserved.size() < 128; ++a) reserved.push_back(a << 1);
  std::vector<Device> devices;
  for (uint8_t i = 0; i < 3; ++i) devices.push_back(MakeDevice(kDynamic, 0x7F, i));
  WithDevices(devices, reserved);
  EXPECT_EQ(ArpAll(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(MapAddresses(), (std::vector<uint32_t>{0x10, 0x11}));
}

TEST_F(SmbusArp, TheHobComesFromTheRecordBehindThisInterface) {
  // Another module's SMBus2 PPI, installed ahead of this one in the database.
  static EFI_PEI_SMBUS2_PPI foreign{};
  static const EFI_PEI_PPI_DESCRIPTOR foreignDescriptor = {0x80000010, &kSmbus2PpiGuid, &foreign};
  // Init is held back so that the foreign PPI takes instance 0. Until instance 1 is located below,
  // ppi_ still holds the interface from the board SetUp built.
  Start(
      [](sim::Board& b) { b.smbus.arpDevices = {MakeDevice(kDynamic, 0x7F, 1)}; }, false);
  ASSERT_EQ(harness_->core().InstallPpi(&foreignDescriptor), EFI_SUCCESS);
  ASSERT_EQ(SmbusInitController(Policy()), EFI_SUCCESS);
  VOID* interface = nullptr;
  ASSERT_EQ(harness_->core().LocatePpi(&kSmbus2PpiGuid, 1, nullptr, &interface), EFI_SUCCESS);
  ppi_ = static_cast<EFI_PEI_SMBUS2_PPI*>(interface);
  ASSERT_NE(ppi_, &foreign);
  EXPECT_EQ(ArpAll(), EFI_SUCCESS);
  std::vector<const EFI_HOB_GUID_TYPE*> hobs = MapHobs();
  ASSERT_EQ(hobs.size(), 1u);
  EXPECT_EQ(std::memcmp(hobs[0] + 1, record().DeviceMap, 20), 0);
}

}  // namespace

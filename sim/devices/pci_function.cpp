/*
 * Seeds a configuration space with identity and BAR values through Poke, and uses SetReadOnly
 * masks to fix the bits that later register writes cannot change.
 */
#include "sim/devices/pci_function.h"

namespace sim {

PciConfigFunction::PciConfigFunction(std::string name, uint16_t vendorId, uint16_t deviceId,
                                     uint8_t revision)
    : RegisterFile(std::move(name), 4096, 0x00) {
  SetIdentity(vendorId, deviceId, revision);
  SetReadOnly(0x00, 4, 0xFFFFFFFF);
  SetReadOnly(0x08, 4, 0xFFFFFFFF);
}

void PciConfigFunction::SetIdentity(uint16_t vendorId, uint16_t deviceId, uint8_t revision) {
  Poke(0x00, 2, vendorId);
  Poke(0x02, 2, deviceId);
  Poke(0x08, 1, revision);
}

void PciConfigFunction::DefineMemoryBar(unsigned reg, uint32_t sizeBytes, bool is64Bit) {
  // A power-of-two size gives a contiguous mask: 0x1000 becomes 0xFFF, leaving bits 12-31
  // writable.
  uint32_t lowMask = (sizeBytes < 16 ? 16 : sizeBytes) - 1;
  SetReadOnly(reg, 4, lowMask);
  Poke(reg, 4, is64Bit ? 0x4 : 0x0);
}

}  // namespace sim

// PCI functions behind the root ports: bridges and endpoints with their BARs and
// expansion ROMs. The root ports sit on bus 0 at fixed addresses; everything below
// answers only through the chain of bridges whose secondary..subordinate range holds
// the bus of the access, as a real hierarchy routes configuration cycles. An
// expansion ROM image reads back only while its ROM BAR is enabled, the function's
// memory decode is on and every bridge on the way decodes the address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/pci_function.h"
#include "sim/machine.h"

namespace sim {

struct PciBarSpec {
  enum class Kind { Memory32, Memory64, Io };
  unsigned reg;    // 0x10..0x24
  uint32_t bytes;  // a power of two
  Kind kind = Kind::Memory32;
};

struct PciNodeSpec {
  std::string name = "pci-function";
  uint8_t device = 0, function = 0;  // on the parent's secondary bus
  uint16_t vendorId = 0xC0DE;
  uint16_t deviceId = 0x1000;
  uint16_t classCode = 0x0000;  // 0x0604: a PCI-to-PCI bridge (type-1 header)
  bool multiFunction = false;   // header type bit 7 (set it on function 0)
  std::vector<PciBarSpec> bars;
  uint32_t romBytes = 0;           // expansion ROM size (0: no ROM BAR); at least 2 KB
  std::vector<uint8_t> romImage;   // the ROM's contents; beyond it the ROM reads 0xFF
  bool slotPresence = false;       // Slot Status (+0xBA) bit 6, for root ports
  std::vector<PciNodeSpec> children;  // bridges: the functions on the secondary bus

  bool IsBridge() const { return classCode == 0x0604; }
};

// Builders for the shapes the tests and boards use.
PciNodeSpec PciEndpoint(uint8_t device, uint8_t function, uint16_t classCode,
                        std::vector<PciBarSpec> bars = {});
PciNodeSpec PciBridge(uint8_t device, uint8_t function, std::vector<PciNodeSpec> children);
// A chain of `depth` bridges each holding the next at device 0 (a hierarchy deeper
// than 8-bit bus numbers can reach when depth is large).
PciNodeSpec PciBridgeChain(unsigned depth);

struct PciRootPortSpec {
  uint8_t device = 0, function = 0;  // on bus 0
  PciNodeSpec port;                  // the root port itself (a bridge)
};

class PciNode;

// One image of an expansion ROM; the fields let a test build broken images too.
struct RomImagePart {
  uint8_t codeType = 0;       // 0 legacy, 3 EFI
  uint16_t machineType = 0;   // EFI images
  uint16_t lengthUnits = 1;   // 512-byte units in the data structure
  bool last = false;          // indicator bit 7
  bool badSignature = false;  // no 0xAA55
  uint16_t pcirOffset = 0x1C; // +0x18 of the image
  bool badPcir = false;       // "PCIR" replaced
  uint32_t bytes = 0;         // bytes the image occupies (0: lengthUnits x 512)
};
// The images laid out back to back.
std::vector<uint8_t> BuildRomImage(const std::vector<RomImagePart>& parts);

class PciTopology {
 public:
  PciTopology(Machine& machine, const std::vector<PciRootPortSpec>& rootPorts);
  ~PciTopology();
  // The function that a configuration cycle to (bus, device, function) reaches below
  // the root ports, or nullptr.
  Device* Route(unsigned bus, unsigned device, unsigned function) const;
  // The root port at bus 0 (device, function), or nullptr.
  PciNode* RootPort(unsigned device, unsigned function) const;
  // Every function of the hierarchy, root ports first (for checks after a walk).
  std::vector<PciNode*> AllNodes() const;
  // The first function named `name`.
  PciNode* Find(const std::string& name) const;

 private:
  std::vector<std::unique_ptr<PciNode>> roots_;
};

class PciNode : public PciConfigFunction {
 public:
  PciNode(Machine& machine, const PciNodeSpec& spec, PciNode* parent);
  ~PciNode() override;
  bool IsBridge() const { return bridge_; }
  uint8_t Secondary() const { return static_cast<uint8_t>(Peek(0x19, 1)); }
  uint8_t Subordinate() const { return static_cast<uint8_t>(Peek(0x1A, 1)); }
  const std::vector<std::unique_ptr<PciNode>>& Children() const { return children_; }
  uint8_t DeviceNumber() const { return device_; }
  uint8_t FunctionNumber() const { return function_; }
  PciNode* Parent() const { return parent_; }
  Device* Route(unsigned bus, unsigned device, unsigned function);
  // ROM reads that came back as image bytes (the ROM was visible).
  uint64_t romReads = 0;
  bool RomVisibleAt(uint64_t address) const;
  uint8_t RomByte(uint64_t offset) const;
  uint64_t RomBase() const;

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) override;

 private:
  bool DecodesMemory() const { return (Peek(0x04, 2) & 0x2) != 0; }
  bool WindowHolds(uint64_t address) const;
  void UpdateRomClaim();

  Machine& machine_;
  bool bridge_;
  uint8_t device_, function_;
  PciNode* parent_;
  uint32_t romBytes_;
  std::vector<uint8_t> rom_;
  std::vector<std::unique_ptr<PciNode>> children_;
  std::unique_ptr<Device> romWindow_;
  int64_t romClaim_ = -1;
};

}  // namespace sim

/*
 * Builds a tree of PCI functions from nested specs and answers configuration accesses and
 * expansion ROM reads for it. Each node sets up its header registers and read-only masks, then
 * creates its children, so a tree is complete once its root is constructed. Configuration routing
 * descends from the roots using the bus numbers currently in each bridge's registers. ROM reads
 * take another path: a write to the ROM BAR claims an MMIO range for a RomWindow, which checks the
 * enables and bridge windows at each read.
 */
#include "sim/devices/pci_topology.h"

namespace sim {

namespace {

constexpr unsigned kCommand = 0x04;
constexpr unsigned kClassCode = 0x0A;
constexpr unsigned kHeaderType = 0x0E;
constexpr unsigned kFirstBar = 0x10;
// The BAR area runs from 0x10 through 0x27, which is 0x18 bytes or six dwords.
constexpr unsigned kBarBytes = 0x24 + 4 - kFirstBar;
constexpr unsigned kBusNumbers = 0x18;
constexpr unsigned kMemoryWindow = 0x20;
constexpr unsigned kRomBar = 0x30;
constexpr unsigned kSlotStatus = 0xBA;
constexpr uint32_t kMinRomBytes = 0x800;

// The ROM as the bus shows it: image bytes while it is visible, all ones otherwise.
class RomWindow : public Device {
 public:
  explicit RomWindow(PciNode& node) : node_(node), name_(node.Name() + " rom") {}
  const std::string& Name() const override { return name_; }
  uint64_t Read(uint64_t offset, unsigned width) override {
    const uint64_t address = node_.RomBase() + offset;
    // Visibility is tested once, for the first address of the access, and a hidden ROM gives all
    // ones without counting the read.
    if (!node_.RomVisibleAt(address)) return ~0ull;
    ++node_.romReads;
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i)
      value |= static_cast<uint64_t>(node_.RomByte(offset + i)) << (8 * i);
    return value;
  }
  void Write(uint64_t, unsigned, uint64_t) override {}

 private:
  PciNode& node_;
  std::string name_;
};

}  // namespace

PciNodeSpec PciEndpoint(uint8_t device, uint8_t function, uint16_t classCode,
                        std::vector<PciBarSpec> bars) {
  PciNodeSpec spec;
  spec.name = "endpoint";
  spec.device = device;
  spec.function = function;
  spec.classCode = classCode;
  spec.bars = std::move(bars);
  return spec;
}

PciNodeSpec PciBridge(uint8_t device, uint8_t function, std::vector<PciNodeSpec> children) {
  PciNodeSpec spec;
  spec.name = "bridge";
  spec.device = device;
  spec.function = function;
  spec.classCode = 0x0604;
  spec.children = std::move(children);
  return spec;
}

// Builds from the innermost bridge outwards, wrapping the chain so far in a new parent on each
// pass. Depth 3 gives a bridge holding a bridge holding a bridge; depth 0 gives one bridge, the
// same as depth 1.
PciNodeSpec PciBridgeChain(unsigned depth) {
  PciNodeSpec spec = PciBridge(0, 0, {});
  for (unsigned i = 1; i < depth; ++i) spec = PciBridge(0, 0, {spec});
  return spec;
}

std::vector<uint8_t> BuildRomImage(const std::vector<RomImagePart>& parts) {
  std::vector<uint8_t> out;
  for (const RomImagePart& part : parts) {
    const uint32_t bytes = part.bytes != 0 ? part.bytes : 512u * part.lengthUnits;
    // The 0x40-byte minimum keeps the fixed header writes up to +0x19 inside the image, even when
    // both bytes and lengthUnits are 0.
    std::vector<uint8_t> image(bytes < 0x40 ? 0x40 : bytes, 0);
    if (!part.badSignature) {
      image[0] = 0x55;
      image[1] = 0xAA;
    }
    image[0x0A] = static_cast<uint8_t>(part.machineType);
    image[0x0B] = static_cast<uint8_t>(part.machineType >> 8);
    image[0x18] = static_cast<uint8_t>(part.pcirOffset);
    image[0x19] = static_cast<uint8_t>(part.pcirOffset >> 8);
    const size_t d = part.pcirOffset;
    // The data structure is written only if all 0x18 bytes of it fit. With the default offset 0x1C
    // the image must have at least 0x34 bytes; a larger offset that does not fit leaves the
    // pointer in the header but no structure behind it.
    if (d + 0x18 <= image.size()) {
      const char* sig = part.badPcir ? "PCIX" : "PCIR";
      for (int i = 0; i < 4; ++i) image[d + i] = static_cast<uint8_t>(sig[i]);
      image[d + 0x10] = static_cast<uint8_t>(part.lengthUnits);
      image[d + 0x11] = static_cast<uint8_t>(part.lengthUnits >> 8);
      image[d + 0x14] = part.codeType;
      image[d + 0x15] = part.last ? 0x80 : 0x00;
    }
    out.insert(out.end(), image.begin(), image.end());
  }
  return out;
}

PciNode::PciNode(Machine& machine, const PciNodeSpec& spec, PciNode* parent)
    : PciConfigFunction(spec.name, spec.vendorId, spec.deviceId),
      machine_(machine),
      bridge_(spec.IsBridge()),
      device_(spec.device),
      function_(spec.function),
      parent_(parent),
      romBytes_(spec.romBytes),
      rom_(spec.romImage) {
  Poke(kClassCode, 2, spec.classCode);
  Poke(kHeaderType, 1, (bridge_ ? 0x01 : 0x00) | (spec.multiFunction ? 0x80 : 0x00));
  SetReadOnly(kHeaderType, 1, 0xFF);
  if (bridge_) {
    // BARs of the bridge itself: none.
    SetReadOnly(kFirstBar, 8, ~0ull);
    if (spec.slotPresence) Poke(kSlotStatus, 2, 0x40);
    SetReadOnly(kSlotStatus, 2, 0x40);
  } else {
    // Every BAR bit reads 0 unless a BAR below defines it; the address bits of a BAR
    // and the upper dword of a 64-bit one take writes.
    std::vector<uint32_t> readOnly(kBarBytes / 4, 0xFFFFFFFF);
    for (const PciBarSpec& bar : spec.bars) {
      // Turns a register offset into a dword index: 0x10 gives 0 and 0x24 gives 5. The index is
      // not range-checked, so reg must stay within the BAR area.
      const unsigned i = (bar.reg - kFirstBar) / 4;
      const uint32_t size = bar.bytes < 16 ? 16 : bar.bytes;
      readOnly[i] = size - 1;
      const uint32_t type = bar.kind == PciBarSpec::Kind::Io         ? 0x1
                            : bar.kind == PciBarSpec::Kind::Memory64 ? 0x4
                                                                     : 0x0;
      Poke(bar.reg, 4, type);
      // The upper half of a 64-bit BAR is all address bits, so the next dword becomes fully
      // writable. A BAR in the last slot has no next dword to open up.
      if (bar.kind == PciBarSpec::Kind::Memory64 && i + 1 < readOnly.size()) readOnly[i + 1] = 0;
    }
    for (size_t i = 0; i < readOnly.size(); ++i)
      SetReadOnly(kFirstBar + 4 * i, 4, readOnly[i]);
    // Raising the size first keeps address bits below 2 KB read-only. A 0x10000-byte ROM gets the
    // mask 0xFFFE, so only bit 0 and bits 16-31 take writes.
    if (romBytes_ != 0 && romBytes_ < kMinRomBytes) romBytes_ = kMinRomBytes;
    // Bit 0 enables the ROM; bits 1-10 are reserved and read 0.
    SetReadOnly(kRomBar, 4, romBytes_ == 0 ? 0xFFFFFFFF : ((romBytes_ - 1) & ~1u));
  }
  for (const PciNodeSpec& child : spec.children) {
    // Children listed under an endpoint are ignored, since only a bridge has a secondary bus.
    if (bridge_) children_.push_back(std::make_unique<PciNode>(machine, child, this));
  }
}

PciNode::~PciNode() {
  // The machine was handed a reference to romWindow_, so the claim has to go before the members
  // are destroyed.
  if (romClaim_ >= 0) machine_.ReleaseMmio(static_cast<uint64_t>(romClaim_));
}

// A secondary number of 0 means the bridge has not been numbered yet and forwards nothing. For bus
// 3, a root port with range 1..3 asks its children, and a child bridge with secondary 3 matches
// device and function among its own children.
Device* PciNode::Route(unsigned bus, unsigned device, unsigned function) {
  if (!bridge_) return nullptr;
  const unsigned secondary = Secondary(), subordinate = Subordinate();
  if (secondary == 0 || bus < secondary || bus > subordinate) return nullptr;
  if (bus == secondary) {
    for (const auto& child : children_) {
      if (child->device_ == device && child->function_ == function) return child.get();
    }
    return nullptr;
  }
  for (const auto& child : children_) {
    // Only the functions on the secondary bus forward further.
    if (Device* found = child->Route(bus, device, function)) return found;
  }
  return nullptr;
}

bool PciNode::WindowHolds(uint64_t address) const {
  const uint32_t window = static_cast<uint32_t>(Peek(kMemoryWindow, 4));
  // The low half of the register holds base bits 20-31 and the high half the limit. 0xFEB0FEA0
  // covers 0xFEA00000 through 0xFEBFFFFF, as the limit is filled up to the end of its megabyte. A
  // base above the limit holds no address.
  const uint64_t base = static_cast<uint64_t>(window & 0xFFF0) << 16;
  const uint64_t limit = (window & 0xFFF00000u) | 0xFFFFFu;
  return address >= base && address <= limit;
}

uint64_t PciNode::RomBase() const {
  return Peek(kRomBar, 4) & 0xFFFFF800u;
}

uint8_t PciNode::RomByte(uint64_t offset) const {
  return offset < rom_.size() ? rom_[offset] : 0xFF;
}

bool PciNode::RomVisibleAt(uint64_t address) const {
  if ((Peek(kRomBar, 4) & 1) == 0 || !DecodesMemory()) return false;
  // Every bridge up to the root port must have memory decode on and a window around the address;
  // one that does not hides the ROM.
  for (const PciNode* up = parent_; up != nullptr; up = up->parent_) {
    if (!up->DecodesMemory() || !up->WindowHolds(address)) return false;
  }
  return true;
}

// Drops the old claim before making a new one, because the BAR may have moved. The claim depends
// only on the ROM BAR; memory decode and bridge windows are left to RomVisibleAt, so changing
// those needs no new claim. The value -1 marks no claim, which keeps base 0 usable.
void PciNode::UpdateRomClaim() {
  if (romClaim_ >= 0) machine_.ReleaseMmio(static_cast<uint64_t>(romClaim_));
  romClaim_ = -1;
  if (romBytes_ == 0 || (Peek(kRomBar, 4) & 1) == 0) return;
  if (!romWindow_) romWindow_ = std::make_unique<RomWindow>(*this);
  const uint64_t base = RomBase();
  romClaim_ = static_cast<int64_t>(base);
  machine_.ClaimMmio(base, base + romBytes_ - 1, *romWindow_);
}

void PciNode::OnWrite(uint64_t offset, unsigned width, uint64_t, uint64_t) {
  // Any write overlapping the four ROM BAR bytes counts, including a single-byte one. Bridges are
  // left out because a type-1 header has other registers at this offset.
  if (!bridge_ && offset < kRomBar + 4 && offset + width > kRomBar) UpdateRomClaim();
}

PciTopology::PciTopology(Machine& machine, const std::vector<PciRootPortSpec>& rootPorts) {
  for (const PciRootPortSpec& spec : rootPorts) {
    PciNodeSpec port = spec.port;
    // The address in the root port spec replaces whatever device and function the nested port spec
    // carries.
    port.device = spec.device;
    port.function = spec.function;
    roots_.push_back(std::make_unique<PciNode>(machine, port, nullptr));
    // The machine gets a reference to the node itself, which stays valid when roots_ grows because
    // the vector holds pointers.
    machine.AttachPciFunction(0, spec.device, spec.function, *roots_.back());
  }
}

PciTopology::~PciTopology() = default;

Device* PciTopology::Route(unsigned bus, unsigned device, unsigned function) const {
  // Root ports are attached to the machine directly, so bus 0 is not looked up here.
  if (bus == 0) return nullptr;
  for (const auto& root : roots_) {
    if (Device* found = root->Route(bus, device, function)) return found;
  }
  return nullptr;
}

PciNode* PciTopology::RootPort(unsigned device, unsigned function) const {
  for (const auto& root : roots_) {
    if (root->DeviceNumber() == device && root->FunctionNumber() == function) return root.get();
  }
  return nullptr;
}

// Walks with an explicit stack, so a deep bridge chain does not deepen recursion here. Each parent
// comes before its children, but the last root and its whole subtree come out before the root
// preceding it. Find returns its first match in this order.
std::vector<PciNode*> PciTopology::AllNodes() const {
  std::vector<PciNode*> out;
  std::vector<PciNode*> pending;
  for (const auto& root : roots_) pending.push_back(root.get());
  while (!pending.empty()) {
    PciNode* node = pending.back();
    pending.pop_back();
    out.push_back(node);
    for (const auto& child : node->Children()) pending.push_back(child.get());
  }
  return out;
}

PciNode* PciTopology::Find(const std::string& name) const {
  for (PciNode* node : AllNodes()) {
    if (node->Name() == name) return node;
  }
  return nullptr;
}

}  // namespace sim

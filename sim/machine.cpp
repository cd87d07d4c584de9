/*
 * Routes every simulated port, memory, PCI configuration, MSR and CPUID access to a device or to a
 * plain backing store, and keeps the log and the virtual time. Each access passes through Record,
 * which tallies it, traces it, advances the clock by its cost and runs the time listeners. Reads
 * fetch the value before recording it, while writes are recorded before they take effect. Devices
 * are held by raw pointer, so they must stay alive for as long as accesses can reach them.
 */
#include "sim/machine.h"

#include <algorithm>

namespace sim {

namespace {
constexpr uint64_t kMmcfgBase = 0xF0000000;
// At 1 MB per bus the window ends at 0xF3FFFFFF; addresses above it go through the ordinary
// claims.
constexpr uint64_t kMmcfgSize = 64ull << 20;  // buses 0-63
constexpr uint16_t kPciAddressPort = 0xCF8;
constexpr uint16_t kPciDataPort = 0xCFC;

// Unique as long as device is below 32 and function below 8: 0:31.2 gives (31 << 3) | 2 = 0xFA.
uint32_t PciKey(unsigned bus, unsigned device, unsigned function) {
  return (bus << 8) | (device << 3) | function;
}
// Width 2 gives 0xFFFF. Width 8 is handled apart because shifting a 64-bit value by 64 is
// undefined.
uint64_t WidthMask(unsigned width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }
}  // namespace

const char* AccessKindName(AccessKind kind) {
  switch (kind) {
    case AccessKind::IoRead: return "io-read";
    case AccessKind::IoWrite: return "io-write";
    case AccessKind::MmioRead: return "mmio-read";
    case AccessKind::MmioWrite: return "mmio-write";
    case AccessKind::MsrRead: return "msr-read";
    case AccessKind::MsrWrite: return "msr-write";
    case AccessKind::Cpuid: return "cpuid";
    case AccessKind::TimeStamp: return "rdtsc";
    case AccessKind::Pause: return "pause";
  }
  return "?";
}

const char* BootEndReasonName(BootEnded::Reason reason) {
  switch (reason) {
    case BootEnded::Reason::Reset: return "reset";
    case BootEnded::Reason::DeadLoop: return "dead loop";
    case BootEnded::Reason::Shutdown: return "shutdown";
    case BootEnded::Reason::CodeModule: return "code module";
    case BootEnded::Reason::WatchdogExpired: return "watchdog expired";
    case BootEnded::Reason::Fault: return "fault";
  }
  return "?";
}

uint64_t VirtualClock::TicksAt(uint64_t hz, uint64_t start) const {
  // A counter of whole megahertz: now (ps) x MHz / 10^6, exact in 64 bits for hours of
  // virtual time.
  constexpr uint64_t kMega = 1'000'000;
  // Multiplying first keeps the fraction of a microsecond: at 3400 MHz, 1,500,000 ps gives 5100
  // ticks, where dividing first would give 3400. The last test keeps the product within 64 bits,
  // about an hour and a half at that rate. A rate of 0 is excluded before it can be a divisor and
  // ends up returning start.
  if (hz % kMega == 0 && hz != 0 && nowPs_ <= UINT64_MAX / (hz / kMega)) {
    return start + nowPs_ * (hz / kMega) / kMega;
  }
  // long double keeps 64 bits of mantissa: exact enough for hours of virtual time.
  long double ticks = static_cast<long double>(nowPs_) * static_cast<long double>(hz) / 1e12L;
  return start + static_cast<uint64_t>(ticks);
}

Machine::Machine() = default;
Machine::~Machine() = default;

// The range includes last. The remembered hit is dropped because the new claim may cover part of
// the claim it refers to.
void Machine::ClaimIo(uint32_t first, uint32_t last, Device& device) {
  ioClaims_.push_back(Claim{first, last, &device});
  ioHit_ = kNoHit;
}
void Machine::ClaimMmio(uint64_t first, uint64_t last, Device& device) {
  mmioClaims_.push_back(Claim{first, last, &device});
  mmioHit_ = kNoHit;
}
// Removes every claim that starts at first, whichever device made it. Erasing shifts the indexes,
// so the remembered hit must go too.
void Machine::ReleaseIo(uint32_t first) {
  ioClaims_.erase(std::remove_if(ioClaims_.begin(), ioClaims_.end(),
                                 [&](const Claim& c) { return c.first == first; }),
                  ioClaims_.end());
  ioHit_ = kNoHit;
}
void Machine::ReleaseMmio(uint64_t first) {
  mmioClaims_.erase(std::remove_if(mmioClaims_.begin(), mmioClaims_.end(),
                                   [&](const Claim& c) { return c.first == first; }),
                    mmioClaims_.end());
  mmioHit_ = kNoHit;
}
void Machine::AttachPciFunction(unsigned bus, unsigned device, unsigned function, Device& config) {
  // A second function attached at the same address replaces the first.
  pciFunctions_[PciKey(bus, device, function)] = &config;
}
Device* Machine::PciFunction(unsigned bus, unsigned device, unsigned function) const {
  auto it = pciFunctions_.find(PciKey(bus, device, function));
  if (it != pciFunctions_.end()) return it->second;
  // Attached functions win over the router, which is asked only about buses other than 0. Null
  // means that nothing answers at this address.
  return bus != 0 && pciRouter ? pciRouter(bus, device, function) : nullptr;
}
void Machine::ClaimMsr(uint32_t index, MsrReadHook read, MsrWriteHook write) {
  // Replaces both hooks of an earlier claim. Either one may be empty, and that direction then uses
  // the plain MSR store.
  msrHooks_[index] = {std::move(read), std::move(write)};
}

// Returns a pointer into the claim list, so nothing may claim or release a range while a caller
// holds it. That includes time listeners, which Record runs between the lookup and the device
// write.
const Machine::Claim* Machine::FindClaim(const std::vector<Claim>& claims, uint64_t address,
                                         size_t& hit) const {
  // This shortcut skips the search order below, which is sound only because hit is set just for
  // claims that no later claim overlaps.
  if (hit < claims.size() && address >= claims[hit].first && address <= claims[hit].last) {
    return &claims[hit];
  }
  // Later claims win, so a device can overlay part of a larger one.
  for (size_t i = claims.size(); i-- > 0;) {
    const Claim& found = claims[i];
    if (address < found.first || address > found.last) continue;
    // Take a claim on 0x1000-0x1FFF and a later one on 0x1800-0x18FF. A lookup of 0x1004 finds the
    // first but must not remember it, or a following lookup of 0x1810 would go to the wrong
    // device.
    bool overlaid = false;
    for (size_t later = i + 1; later < claims.size() && !overlaid; ++later) {
      overlaid = claims[later].first <= found.last && found.first <= claims[later].last;
    }
    if (!overlaid) hit = i;
    return &found;
  }
  return nullptr;
}

void Machine::Record(AccessKind kind, unsigned width, uint64_t address, uint64_t value,
                     const char* region, uint64_t costPs) {
  ++totalAccesses_;
  // Compares name pointers, not text, so a run of accesses to one region avoids the map lookup.
  if (lastRegionTally_ >= regionTallies_.size() ||
      regionTallies_[lastRegionTally_].region != region) {
    auto found = regionIndex_.find(region);
    if (found == regionIndex_.end() || regionTallies_[found->second].name != region) {
      // A new name, or a name pointer that a device gone since now reuses.
      regionTallies_.push_back(RegionTally{region, region, 0});
      found = regionIndex_.insert_or_assign(region, regionTallies_.size() - 1).first;
    }
    lastRegionTally_ = found->second;
  }
  ++regionTallies_[lastRegionTally_].count;
  // Past the limit only the trace stops growing; the totals, the region tallies and the clock stay
  // complete.
  if (trace_.size() < traceLimit) {
    trace_.push_back(AccessRecord{kind, static_cast<uint8_t>(width), address, value,
                                  clock_.NowPs(), region});
  } else {
    ++traceDropped_;
  }
  // The clock moves after the trace entry is made, so an entry carries the time before its own
  // cost was added.
  clock_.AdvancePs(costPs);
  // A listener may access the machine itself, which comes back here. Such nested accesses are
  // recorded and cost time but do not run the listeners again, which would recurse without end.
  if (!inTimeListener_) {
    inTimeListener_ = true;
    // The destructor clears the flag even when a listener throws; otherwise no listener would run
    // again on this machine.
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{inTimeListener_};
    for (auto& listener : timeListeners_) listener();
  }
}

std::map<std::string, uint64_t> Machine::RegionCounts() const {
  std::map<std::string, uint64_t> counts;
  // Adds up by text because tallies are kept per name pointer, and two devices may carry the same
  // name.
  for (const RegionTally& tally : regionTallies_) counts[tally.name] += tally.count;
  return counts;
}

// Assembles the value byte by byte, lowest address first, so reads and writes of different widths
// can overlap. With a fill of 0xFF, writing 0x1234 as two bytes and reading four from the same
// address gives 0xFFFF1234.
uint64_t Machine::StoreRead(std::map<uint64_t, uint8_t>& store, uint64_t address, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    auto it = store.find(address + i);
    uint8_t b = it == store.end() ? unclaimedFill : it->second;
    v |= static_cast<uint64_t>(b) << (8 * i);
  }
  return v;
}
void Machine::StoreWrite(std::map<uint64_t, uint8_t>& store, uint64_t address, unsigned width,
                         uint64_t value) {
  for (unsigned i = 0; i < width; ++i) store[address + i] = static_cast<uint8_t>(value >> (8 * i));
}

// ---- PCI ----
uint64_t Machine::PciConfigRead(unsigned bus, unsigned device, unsigned function, unsigned reg,
                                unsigned width) {
  Device* config = PciFunction(bus, device, function);
  // An absent function reads as all ones, as on a real PCI bus, which is how software probes for
  // devices. Recording is left to the callers.
  if (config == nullptr) return WidthMask(width);
  return config->Read(reg, width) & WidthMask(width);
}
void Machine::PciConfigWrite(unsigned bus, unsigned device, unsigned function, unsigned reg,
                             unsigned width, uint64_t value) {
  Device* config = PciFunction(bus, device, function);
  // Writes to an absent function are dropped.
  if (config != nullptr) config->Write(reg, width, value & WidthMask(width));
}

namespace {
struct PciDecoded {
  unsigned bus, device, function, reg;
};
// Splits the offset into bus, device, function and a 12-bit register: 0xF00FA0A2 has offset
// 0xFA0A2, which is bus 0, device 31, function 2, register 0xA2.
PciDecoded DecodeMmcfg(uint64_t address) {
  uint64_t off = address - kMmcfgBase;
  return PciDecoded{static_cast<unsigned>(off >> 20), static_cast<unsigned>((off >> 15) & 31),
                    static_cast<unsigned>((off >> 12) & 7), static_cast<unsigned>(off & 0xFFF)};
}
}  // namespace

// ---- I/O ----
uint64_t Machine::IoRead(uint16_t port, unsigned width) {
  uint64_t value;
  const char* region = "store";
  if (port == kPciAddressPort && width == 4) {
    value = StoreRead(ioStore_, port, width);
    region = "pci-cf8";
  } else if (port >= kPciDataPort && port < kPciDataPort + 4) {
    uint32_t latch = static_cast<uint32_t>(StoreRead(ioStore_, kPciAddressPort, 4));
    region = "pci-cfc";
    // Bit 31 enables configuration access; without it the data port reads as all ones.
    if (latch & 0x80000000u) {
      // The port's low bits select the byte within the dword: latch 0x8000FAA0 read at 0xCFE
      // reaches 0:31.2 register 0xA2.
      value = PciConfigRead((latch >> 16) & 0xFF, (latch >> 11) & 31, (latch >> 8) & 7,
                            (latch & 0xFC) + (port - kPciDataPort), width);
    } else {
      value = WidthMask(width);
    }
  } else if (const Claim* c = FindClaim(ioClaims_, port, ioHit_)) {
    // Devices see offsets from the start of their claim, not absolute ports.
    value = c->device->Read(port - c->first, width) & WidthMask(width);
    // Record keeps this pointer in its tallies and trace, so a device's name has to be a lasting
    // string.
    region = c->device->Name().c_str();
  } else {
    value = StoreRead(ioStore_, port, width);
  }
  Record(AccessKind::IoRead, width, port, value, region, costs.ioPs);
  return value;
}

void Machine::IoWrite(uint16_t port, unsigned width, uint64_t value) {
  value &= WidthMask(width);
  const char* region = "store";
  const Claim* c = nullptr;
  // Only a dword access at 0xCF8 is the configuration address latch; byte ports in
  // 0xCF8-0xCFB (0xCF9: reset control) belong to their own devices.
  const bool latch = port == kPciAddressPort && width == 4;
  if (latch) {
    region = "pci-cf8";
  } else if (port >= kPciDataPort && port < kPciDataPort + 4) {
    region = "pci-cfc";
  } else if ((c = FindClaim(ioClaims_, port, ioHit_)) != nullptr) {
    region = c->device->Name().c_str();
  }
  // Record first: a write that resets the machine must still be in the trace.
  Record(AccessKind::IoWrite, width, port, value, region, costs.ioPs);
  if (latch) {
    StoreWrite(ioStore_, port, width, value);
  } else if (port >= kPciDataPort && port < kPciDataPort + 4) {
    // This latch is the stored configuration address and hides the flag of the same name above.
    uint32_t latch = static_cast<uint32_t>(StoreRead(ioStore_, kPciAddressPort, 4));
    if (latch & 0x80000000u) {
      PciConfigWrite((latch >> 16) & 0xFF, (latch >> 11) & 31, (latch >> 8) & 7,
                     (latch & 0xFC) + (port - kPciDataPort), width, value);
    }
  } else if (c != nullptr) {
    c->device->Write(port - c->first, width, value);
  } else {
    StoreWrite(ioStore_, port, width, value);
  }
}

// ---- MMIO ----
uint64_t Machine::MmioRead(uint64_t address, unsigned width) {
  uint64_t value;
  const char* region = "store";
  uint64_t costPs = costs.mmioPs;
  // The configuration window is tested before the claims, so a device claimed inside it would not
  // be reached. The first byte's address alone decides where the whole access goes.
  if (address >= kMmcfgBase && address < kMmcfgBase + kMmcfgSize) {
    PciDecoded p = DecodeMmcfg(address);
    // Looked up here only for the region name; PciConfigRead finds the function again for the
    // value.
    Device* config = PciFunction(p.bus, p.device, p.function);
    region = config ? config->Name().c_str() : "pci-absent";
    value = PciConfigRead(p.bus, p.device, p.function, p.reg, width);
  } else if (const Claim* c = FindClaim(mmioClaims_, address, mmioHit_)) {
    value = c->device->Read(address - c->first, width) & WidthMask(width);
    region = c->device->Name().c_str();
    // A cost of 0 means the device sets none of its own and the machine's default applies. Writes
    // and configuration reads use the default.
    if (c->device->mmioReadCostPs != 0) costPs = c->device->mmioReadCostPs;
  } else {
    value = StoreRead(mmioStore_, address, width);
  }
  Record(AccessKind::MmioRead, width, address, value, region, costPs);
  return value;
}

void Machine::MmioWrite(uint64_t address, unsigned width, uint64_t value) {
  value &= WidthMask(width);
  if (address >= kMmcfgBase && address < kMmcfgBase + kMmcfgSize) {
    PciDecoded p = DecodeMmcfg(address);
    Device* config = PciFunction(p.bus, p.device, p.function);
    Record(AccessKind::MmioWrite, width, address, value,
           config ? config->Name().c_str() : "pci-absent", costs.mmioPs);
    PciConfigWrite(p.bus, p.device, p.function, p.reg, width, value);
  } else if (const Claim* c = FindClaim(mmioClaims_, address, mmioHit_)) {
    Record(AccessKind::MmioWrite, width, address, value, c->device->Name().c_str(), costs.mmioPs);
    c->device->Write(address - c->first, width, value);
  } else {
    Record(AccessKind::MmioWrite, width, address, value, "store", costs.mmioPs);
    StoreWrite(mmioStore_, address, width, value);
  }
}

// ---- processor ----
uint64_t Machine::ReadMsr(uint32_t index) {
  uint64_t value;
  const char* region = "msr";
  auto hook = msrHooks_.find(index);
  // An MSR claimed for writes only still reads from the store, and an index that was never written
  // reads as 0.
  if (hook != msrHooks_.end() && hook->second.first) {
    value = hook->second.first(index);
    region = "msr-device";
  } else {
    auto it = msrStore_.find(index);
    value = it == msrStore_.end() ? 0 : it->second;
  }
  Record(AccessKind::MsrRead, 8, index, value, region, costs.msrPs);
  return value;
}

void Machine::WriteMsr(uint32_t index, uint64_t value) {
  auto hook = msrHooks_.find(index);
  bool device = hook != msrHooks_.end() && hook->second.second;
  // Recorded before the hook runs, so the trace keeps the write even if the hook throws to end the
  // boot.
  Record(AccessKind::MsrWrite, 8, index, value, device ? "msr-device" : "msr", costs.msrPs);
  if (device) {
    hook->second.second(index, value);
  } else {
    msrStore_[index] = value;
  }
}

void Machine::Cpuid(uint32_t leaf, uint32_t subLeaf, uint32_t out[4]) {
  auto it = cpuidLeaves.find({leaf, subLeaf});
  // The exact sub-leaf is tried first, then the entry that stands for all sub-leaves. A leaf with
  // neither returns four zeros.
  if (it == cpuidLeaves.end()) it = cpuidLeaves.find({leaf, 0xFFFFFFFFu});  // any sub-leaf
  for (int i = 0; i < 4; ++i) out[i] = it == cpuidLeaves.end() ? 0 : it->second[i];
  // The trace holds the leaf and only the first output register; the sub-leaf is not recorded.
  Record(AccessKind::Cpuid, 4, leaf, out[0], "cpuid", costs.cpuidPs);
}

uint64_t Machine::ReadTimeStamp() {
  // Sampled before this read's own cost is added, so the cost shows up in the next reading.
  uint64_t value = clock_.TicksAt(timeStampHz);
  Record(AccessKind::TimeStamp, 8, 0, value, "tsc", costs.timeStampPs);
  return value;
}

// Charges time like any other access, so a loop that only pauses still moves the clock and lets
// the time listeners run.
void Machine::Pause() { Record(AccessKind::Pause, 0, 0, 0, "pause", costs.pausePs); }

// ---- queries ----
size_t Machine::Count(const std::function<bool(const AccessRecord&)>& match) const {
  // Sees only what is in the trace, so accesses dropped past traceLimit are not counted.
  return static_cast<size_t>(std::count_if(trace_.begin(), trace_.end(), match));
}
size_t Machine::CountAccesses(AccessKind kind, uint64_t address) const {
  return Count([&](const AccessRecord& r) { return r.kind == kind && r.address == address; });
}
// Returns an index into the whole trace, or -1 if nothing matches at or after from. Passing the
// previous result plus 1 finds the next match.
long Machine::IndexOf(const std::function<bool(const AccessRecord&)>& match, size_t from) const {
  for (size_t i = from; i < trace_.size(); ++i) {
    if (match(trace_[i])) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace sim

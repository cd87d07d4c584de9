// The simulated machine: I/O ports, MMIO, PCI configuration space (memory-mapped at
// 0xF0000000 and through 0xCF8/0xCFC, both reaching the same functions), MSRs,
// CPUID and the time stamp, all on one virtual clock. Devices claim ranges; a plain
// sparse store answers the rest. Every access is counted per region, appended to
// one ordered trace and advances the clock by a fixed cost, so that polling loops
// end and every boot has a modelled duration.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/device.h"

namespace sim {

enum class AccessKind : uint8_t {
  IoRead,
  IoWrite,
  MmioRead,
  MmioWrite,
  MsrRead,
  MsrWrite,
  Cpuid,
  TimeStamp,
  Pause,
};
const char* AccessKindName(AccessKind kind);

struct AccessRecord {
  AccessKind kind;
  uint8_t width;
  uint64_t address;  // port, physical address or MSR index
  uint64_t value;
  uint64_t timePs;
  const char* region;  // name of the device that answered, or "store"
};

// Why a simulated boot ended early. Device models and the platform layer throw it;
// the harness catches it.
struct BootEnded : std::exception {
  // CodeModule: the authenticated code module took the processor over and did not
  // come back to the firmware.
  enum class Reason { Reset, DeadLoop, Shutdown, WatchdogExpired, Fault, CodeModule };
  enum class ResetKind { None, Warm, Cold, Global };
  Reason reason;
  ResetKind resetKind;
  std::string detail;
  BootEnded(Reason r, ResetKind k, std::string d)
      : reason(r), resetKind(k), detail(std::move(d)) {}
  const char* what() const noexcept override { return detail.c_str(); }
};
const char* BootEndReasonName(BootEnded::Reason reason);

// The one time base: picoseconds since power-on of this boot.
class VirtualClock {
 public:
  uint64_t NowPs() const { return nowPs_; }
  uint64_t NowNs() const { return nowPs_ / 1000; }
  void AdvancePs(uint64_t ps) { nowPs_ += ps; }
  void AdvanceNs(uint64_t ns) { nowPs_ += ns * 1000; }
  // Ticks of a counter of `hz` that started at `start` at time 0.
  uint64_t TicksAt(uint64_t hz, uint64_t start = 0) const;

 private:
  uint64_t nowPs_ = 0;
};

struct AccessCosts {
  uint64_t ioPs = 500'000;      // a port access on the legacy bus
  uint64_t mmioPs = 100'000;
  uint64_t msrPs = 100'000;
  uint64_t cpuidPs = 100'000;
  uint64_t timeStampPs = 20'000;
  uint64_t pausePs = 100'000;
};

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // ---- building the machine ----
  template <typename T, typename... Args>
  T& Add(Args&&... args) {
    auto owned = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *owned;
    devices_.push_back(std::move(owned));
    return ref;
  }
  void ClaimIo(uint32_t first, uint32_t last, Device& device);
  void ClaimMmio(uint64_t first, uint64_t last, Device& device);
  // A PCI function's 4 KB configuration space; absent functions read all ones.
  void AttachPciFunction(unsigned bus, unsigned device, unsigned function, Device& config);
  Device* PciFunction(unsigned bus, unsigned device, unsigned function) const;
  // Answers for functions on buses above 0 that no fixed attachment holds (the
  // hierarchy behind the root ports, routed by its bridges' bus numbers).
  std::function<Device*(unsigned bus, unsigned device, unsigned function)> pciRouter;
  // Removes a claim again (a decode that the hardware turns off).
  void ReleaseIo(uint32_t first);
  void ReleaseMmio(uint64_t first);

  // ---- accesses, as the processor makes them ----
  uint64_t IoRead(uint16_t port, unsigned width);
  void IoWrite(uint16_t port, unsigned width, uint64_t value);
  uint64_t MmioRead(uint64_t address, unsigned width);
  void MmioWrite(uint64_t address, unsigned width, uint64_t value);
  uint64_t PciConfigRead(unsigned bus, unsigned device, unsigned function, unsigned reg,
                         unsigned width);
  void PciConfigWrite(unsigned bus, unsigned device, unsigned function, unsigned reg,
                      unsigned width, uint64_t value);
  uint64_t ReadMsr(uint32_t index);
  void WriteMsr(uint32_t index, uint64_t value);
  void Cpuid(uint32_t leaf, uint32_t subLeaf, uint32_t out[4]);
  uint64_t ReadTimeStamp();
  void Pause();

  // ---- processor state a board sets ----
  uint64_t timeStampHz = 2'000'000'000;
  std::map<std::pair<uint32_t, uint32_t>, std::array<uint32_t, 4>> cpuidLeaves;
  // MSR handlers a device can install; others use the plain MSR store.
  using MsrReadHook = std::function<uint64_t(uint32_t)>;
  using MsrWriteHook = std::function<void(uint32_t, uint64_t)>;
  void ClaimMsr(uint32_t index, MsrReadHook read, MsrWriteHook write);
  bool interruptsEnabled = true;

  // ---- time ----
  VirtualClock& Clock() { return clock_; }
  const VirtualClock& Clock() const { return clock_; }
  AccessCosts costs;
  // Called after every clock advance caused by an access (timers that expire, etc.).
  void OnTimeAdvanced(std::function<void()> listener) { timeListeners_.push_back(std::move(listener)); }

  // ---- trace and counters ----
  const std::vector<AccessRecord>& Trace() const { return trace_; }
  size_t traceLimit = 2'000'000;  // later accesses are counted, not recorded
  uint64_t TraceDropped() const { return traceDropped_; }
  void ClearTrace() { trace_.clear(); traceDropped_ = 0; }
  size_t Count(const std::function<bool(const AccessRecord&)>& match) const;
  bool None(const std::function<bool(const AccessRecord&)>& match) const { return Count(match) == 0; }
  size_t CountAccesses(AccessKind kind, uint64_t address) const;
  // Index in the trace of the first access that matches, or -1.
  long IndexOf(const std::function<bool(const AccessRecord&)>& match, size_t from = 0) const;
  // Accesses per region name, gathered from the per-region tallies.
  std::map<std::string, uint64_t> RegionCounts() const;
  uint64_t TotalAccesses() const { return totalAccesses_; }

  // ---- sparse store ----
  uint8_t unclaimedFill = 0xFF;  // what never-written, unclaimed addresses read

  // ---- the module's data section ----
  bool xipStoresDropped = false;

  // ---- development trace: stages of the module that are not built yet ----
  std::vector<std::string> stagesNotBuilt;

 private:
  struct Claim {
    uint64_t first, last;
    Device* device;
  };
  // The claim that answers `address`; `hit` keeps the last claim found that no later
  // claim overlays, which answers most accesses (they come in runs to one device).
  const Claim* FindClaim(const std::vector<Claim>& claims, uint64_t address, size_t& hit) const;
  void Record(AccessKind kind, unsigned width, uint64_t address, uint64_t value, const char* region,
              uint64_t costPs);
  uint64_t StoreRead(std::map<uint64_t, uint8_t>& store, uint64_t address, unsigned width);
  void StoreWrite(std::map<uint64_t, uint8_t>& store, uint64_t address, unsigned width,
                  uint64_t value);

  VirtualClock clock_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<Claim> ioClaims_;
  std::vector<Claim> mmioClaims_;
  static constexpr size_t kNoHit = ~size_t{0};
  mutable size_t ioHit_ = kNoHit;
  mutable size_t mmioHit_ = kNoHit;
  std::map<uint32_t, Device*> pciFunctions_;
  std::map<uint64_t, uint8_t> ioStore_;
  std::map<uint64_t, uint8_t> mmioStore_;
  std::map<uint32_t, uint64_t> msrStore_;
  std::map<uint32_t, std::pair<MsrReadHook, MsrWriteHook>> msrHooks_;
  std::vector<AccessRecord> trace_;
  uint64_t traceDropped_ = 0;
  // Tallies by the region's name pointer, with the name copied (a device may go before
  // the machine) and the last tally hit kept at hand: accesses come in runs to one
  // region.
  struct RegionTally {
    const char* region;
    std::string name;
    uint64_t count;
  };
  std::vector<RegionTally> regionTallies_;
  std::unordered_map<const char*, size_t> regionIndex_;
  size_t lastRegionTally_ = 0;
  uint64_t totalAccesses_ = 0;
  std::vector<std::function<void()>> timeListeners_;
  bool inTimeListener_ = false;
};

}  // namespace sim

// The secure-launch side of the machine: the chipset's register space at 0xFED30000,
// the boot processor's local APIC with the other processors behind it, and the
// authenticated code module in flash. The processor model (processor.h) runs GETSEC
// against them.
//
// The other processors wait for a start-up message as the earlier boot phase left
// them. INIT puts them into their INIT state; a start-up message sent while they are
// there starts them, and each then adds one to the check-in byte (+0x294) after
// apCheckInPs (or never). An INIT after that parks them again. Writes to the APIC's
// memory-mapped registers go nowhere in x2APIC mode, as on the hardware.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/machine.h"

namespace sim {

struct SecureLaunchSettings {
  bool processorCapable = false;  // CPUID(1).ECX bit 6
  uint32_t capabilities = 0x1;    // GETSEC leaf 0: bit 0 the chipset supports the launch
  // 0xFED30008 at first power-on: bit 6 secrets may be in memory, bit 0 a global reset
  // is needed first. It lives in the resume well: a global reset clears bit 0, the code
  // module's function 0 clears both; nothing else changes them.
  uint32_t status = 0;
  uint32_t id = 0;           // 0xFED30030
  uint32_t moduleMatch = 0;  // 0xFED30200 (bit 31 compared with the module header)
  // The code module in flash: address (0: none), size in dwords and header dword +0x0C.
  uint32_t moduleAddress = 0;
  uint32_t moduleSizeDwords = 0x800;
  uint32_t moduleHeaderMatch = 0x80000000;
  bool moduleReturns = false;  // the module rejects every launch and returns
  unsigned apCount = 0;        // processors besides the boot processor
  uint64_t apCheckInPs = 2'000'000;
  bool apsNeverCheckIn = false;
  unsigned icrBusyReads = 1;  // reads of the ICR that show delivery pending after a write
  bool icrStuck = false;
  bool x2Apic = false;           // MSR 0x1B bits 10-11 as the earlier phase left them
  uint32_t cacheModeStatus = 0;  // MSR 0x1F5 (bit 10 set: the cache-as-RAM mode is not used)
};

class SecureLaunchSpace : public RegisterFile {
 public:
  static constexpr uint64_t kBase = 0xFED30000;
  static constexpr uint64_t kBytes = 0x800;
  static constexpr uint32_t kStatus = 0x008, kId = 0x030, kModuleMatch = 0x200,
                            kModuleBase = 0x27C, kSecondAddress = 0x290, kCheckIn = 0x294;
  static constexpr uint32_t kSecrets = 1u << 6, kResetNeeded = 1u << 0;
  enum class ApState { WaitingForStartup, Init, Running };

  SecureLaunchSpace(Machine& machine, const SecureLaunchSettings& settings, uint32_t status);
  uint32_t Status() const { return static_cast<uint32_t>(Peek(kStatus, 4)); }
  void SetStatus(uint32_t value) { Poke(kStatus, 4, value); }
  uint8_t CheckIns();
  ApState Aps() const { return aps_; }
  void Init();
  void Startup(uint8_t page);
  uint8_t startupPage = 0;  // the page of the last start-up message that started them

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;

 private:
  void ApplyDueCheckIns();
  Machine& machine_;
  SecureLaunchSettings settings_;
  ApState aps_ = ApState::WaitingForStartup;
  std::vector<uint64_t> dueCheckIns_;
};

class LocalApic : public RegisterFile {
 public:
  static constexpr uint64_t kBase = 0xFEE00000;
  static constexpr uint32_t kSpuriousVector = 0xF0, kCommand = 0x300;
  static constexpr uint32_t kDeliveryPending = 1u << 12;
  LocalApic(SecureLaunchSpace& space, const SecureLaunchSettings& settings,
            std::function<bool()> x2ApicMode);
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;
  // An interrupt command reaching the APIC (an ICR write, or the x2APIC MSR).
  void Deliver(uint32_t command, bool pending);
  std::vector<uint32_t> commands;  // every ICR write that was delivered, in order
  unsigned ignoredWrites = 0;      // MMIO writes made in x2APIC mode
  unsigned busyReads = 0;          // ICR reads that found a delivery pending

 private:
  SecureLaunchSpace& space_;
  SecureLaunchSettings settings_;
  std::function<bool()> x2ApicMode_;
  unsigned pendingReads_ = 0;
};

}  // namespace sim

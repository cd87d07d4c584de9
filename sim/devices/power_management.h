// The power-management function 0:31.2 with its ACPI I/O block: PM1 status and
// control, the 24-bit ACPI power-management timer, and the watchdog register.
//
// The boot watchdog (+0x54): bits 0-9 time-out - 1 in ticks, bit 14 enable, bits
// 13, 15, 16-22 and 23 plain storage (the firmware keeps its own records there: bit
// 22 an armed alarm, bit 23 "the last reset came from the watchdog"), bit 31 go.
// Writing go with bit 14 set (re)starts the count; clearing bit 14 stops it. When a
// started count runs out the watchdog sets bit 24 (write one to clear, like bit 25),
// clears bit 14 and resets the board. The register and the running count survive
// every reset into the next boot.
#pragma once

#include "sim/devices/pci_function.h"
#include "sim/machine.h"

namespace sim {

class AcpiIoBlock : public RegisterFile {
 public:
  static constexpr uint32_t kSize = 0x100;
  static constexpr uint32_t kPm1Status = 0x00;
  static constexpr uint32_t kPm1Control = 0x04;
  static constexpr uint32_t kPmTimer = 0x08;
  static constexpr uint32_t kWatchdog = 0x54;
  static constexpr uint64_t kPmTimerHz = 3'579'545;

  explicit AcpiIoBlock(Machine& machine);
  // The timer's count at time 0 (24 bits), so that wrap cases can be run.
  uint32_t pmTimerStart = 0;
  bool pmTimerFrozen = false;
  bool sleepTakesEffect = true;
  uint32_t PmTimerNow() const;

  static constexpr uint32_t kWatchdogEnable = 1u << 14;
  static constexpr uint32_t kWatchdogGo = 1u << 31;
  static constexpr uint32_t kWatchdogTimedOut = 1u << 24;
  uint64_t watchdogTickPs = 1'000'000'000'000;  // one second
  bool WatchdogCounting() const { return watchdogCounting_; }
  uint64_t WatchdogDeadlinePs() const { return watchdogDeadlinePs_; }
  // Resets the board when a started count has run out by now.
  void CheckWatchdog();
  // Lets the count run out (the processor waits in a dead loop), then resets.
  [[noreturn]] void RunWatchdogOut();
  // What carries into the next boot, and taking it back in.
  struct WatchdogState {
    uint32_t value = 0;
    bool counting = false;
    uint64_t remainingPs = 0;
  };
  WatchdogState KeepWatchdog() const;
  void RestoreWatchdog(const WatchdogState& state);

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) override;

 private:
  [[noreturn]] void ExpireWatchdog();
  Machine& machine_;
  uint64_t frozenAtPs_ = 0;
  bool watchdogCounting_ = false;
  uint64_t watchdogDeadlinePs_ = 0;
};

// The power-management MMIO block: plain registers, the function-disable status at
// +0x644, which reads what the part was fused with and ignores writes, and +0x5D0,
// whose bit 31 stays set once written 1 until the platform loses power.
class PmMmioBlock : public RegisterFile {
 public:
  static constexpr uint32_t kSize = 0x1000;
  static constexpr uint32_t kFunctionDisableStatus = 0x644;
  // +0xEC bits 0-1: platform-control bits, kept through every reset.
  static constexpr uint32_t kPlatformControl = 0xEC;
  static constexpr uint32_t kHubFunctionControl = 0x5D0;
  static constexpr uint32_t kHubFunctionDone = 1u << 31;
  PmMmioBlock(uint32_t fusedStatus);
  bool HubFunctionDone() const { return (Peek(kHubFunctionControl, 4) & kHubFunctionDone) != 0; }
  uint32_t PlatformControl() const { return static_cast<uint32_t>(Peek(kPlatformControl, 4)); }
  bool platformControlUnreadable = false;  // the dword reads all ones

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) override;
};

// 0:31.2: ACPI I/O base at +0x40 (bit 0 reads 1: I/O space), decode enables at +0x44
// (bit 7 ACPI I/O, bit 8 PM MMIO), PM MMIO base at +0x48 (bits 16-31). Each block
// answers at its base only while its decode is on.
class PowerManagementFunction : public PciConfigFunction {
 public:
  static constexpr uint32_t kAcpiBase = 0x40;
  static constexpr uint32_t kAcpiControl = 0x44;
  static constexpr uint8_t kAcpiDecodeEnable = 1u << 7;
  static constexpr uint16_t kPmMmioDecodeEnable = 1u << 8;
  static constexpr uint32_t kPmMmioBase = 0x48;
  static constexpr uint32_t kGeneralStatus = 0xA4;
  static constexpr uint32_t kResetControl = 0xAC;

  PowerManagementFunction(Machine& machine, AcpiIoBlock& acpi, PmMmioBlock& pmMmio,
                          uint16_t vendorId, uint16_t deviceId, uint16_t acpiBase,
                          uint32_t pmMmioBase, bool pmMmioDecoded);
  uint16_t AcpiBase() const;
  bool DecodeEnabled() const;
  uint32_t PmMmioBase() const;
  bool PmMmioDecodeEnabled() const;

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) override;

 private:
  void Remap();
  Machine& machine_;
  AcpiIoBlock& acpi_;
  PmMmioBlock& pmMmio_;
  int claimedBase_ = -1;
  int64_t claimedMmio_ = -1;
};

}  // namespace sim

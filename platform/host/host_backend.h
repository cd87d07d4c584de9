// The seam between the host build of the platform layer and the simulator: every
// hardware access of the module ends in one of these calls. The simulator installs
// its implementation before it starts the module.
#pragma once

#include <cstdint>

namespace platform_host {

class HostBackend {
 public:
  virtual ~HostBackend() = default;
  virtual uint32_t IoRead(uint16_t port, unsigned width) = 0;
  virtual void IoWrite(uint16_t port, unsigned width, uint32_t value) = 0;
  virtual uint64_t MmioRead(uint32_t address, unsigned width) = 0;
  virtual void MmioWrite(uint32_t address, unsigned width, uint64_t value) = 0;
  virtual uint64_t ReadMsr(uint32_t index) = 0;
  virtual void WriteMsr(uint32_t index, uint64_t value) = 0;
  virtual void Cpuid(uint32_t leaf, uint32_t subLeaf, uint32_t out[4]) = 0;
  // Control register n (0 or 4).
  virtual uint32_t ReadControlRegister(unsigned n) = 0;
  virtual void WriteControlRegister(unsigned n, uint32_t value) = 0;
  // GETSEC leaf `leaf` with EBX, ECX and ESI; returns EAX.
  virtual uint32_t GetSec(uint32_t leaf, uint32_t ebx, uint32_t ecx, uint32_t esi) = 0;
  virtual void FlushCaches(bool writeBack) = 0;
  virtual uint64_t ReadTimeStamp() = 0;
  virtual void Pause() = 0;
  virtual void SetInterruptFlag(bool enabled) = 0;
  virtual bool InterruptFlag() = 0;
  [[noreturn]] virtual void DeadLoop() = 0;
  virtual uint32_t IdtBase() = 0;
  virtual uint16_t IdtLimit() = 0;
  // True while the module's data section behaves as flash: stores are dropped.
  virtual bool XipStoresDropped() = 0;
  virtual void NoteStageNotBuilt(const char* stageName) = 0;
  virtual void NoteMemoryRunEvent(uint32_t kind, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    (void)kind, (void)a, (void)b, (void)c, (void)d;
  }
};

// Installs the backend that the module's accesses go to; returns the previous one.
HostBackend* SetHostBackend(HostBackend* backend);
HostBackend* GetHostBackend();

// Puts every execute-in-place cache the module has stored to back to the value it
// had when the module image was loaded, as a fresh boot from flash would see it.
void RestoreXipCaches();

}  // namespace platform_host

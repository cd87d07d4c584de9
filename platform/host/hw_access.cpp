// Host build of the hardware accesses: each one is forwarded to the simulator.
#include <map>

#include "platform/host/host_backend.h"
#include "platform/platform.h"

namespace platform_host {
namespace {
// The backend is borrowed: nothing here deletes it, so whoever installs one must keep it alive
// until it is replaced. Access is not locked.
HostBackend* gBackend = nullptr;

// Load-time values of each cache the module stored to, so that the next simulated
// boot starts from the image's data section again.
struct SavedCache {
  // Size in bytes (1, 2 or 4), which picks the pointer type for the write back.
  unsigned width;
  uint32_t value;
};
// The map is built on first use, so it does not depend on the order in which static objects are
// initialised.
std::map<void*, SavedCache>& SavedCaches() {
  static std::map<void*, SavedCache> saved;
  return saved;
}

HostBackend& Backend() {
  if (gBackend == nullptr) __builtin_trap();  // module code ran outside the simulator
  return *gBackend;
}

template <typename T>
void StoreCache(T* cache, T value) {
  // A dropped store also leaves no record, since the cache still holds its old value and there is
  // nothing to undo.
  if (Backend().XipStoresDropped()) return;
  // This must run before the assignment. emplace does nothing for an address already in the map,
  // so the first value survives: a cache that starts at 0 and is stored 5, then 7, keeps 0 as its
  // saved value.
  SavedCaches().emplace(cache, SavedCache{sizeof(T), *cache});
  *cache = value;
}
}  // namespace

// Null is accepted and detaches the simulator; the next access then traps in Backend().
HostBackend* SetHostBackend(HostBackend* backend) {
  HostBackend* old = gBackend;
  gBackend = backend;
  return old;
}
HostBackend* GetHostBackend() { return gBackend; }

// Writes go straight to the saved addresses, past StoreCache, so this works with no backend
// installed and while stores are being dropped.
void RestoreXipCaches() {
  for (auto& [address, saved] : SavedCaches()) {
    switch (saved.width) {
      case 1: *static_cast<uint8_t*>(address) = static_cast<uint8_t>(saved.value); break;
      case 2: *static_cast<uint16_t*>(address) = static_cast<uint16_t>(saved.value); break;
      default: *static_cast<uint32_t*>(address) = saved.value; break;
    }
  }
  // With the records gone, the next boot's first store to a cache saves its value afresh.
  SavedCaches().clear();
}
}  // namespace platform_host

using platform_host::Backend;

UINT8 IoRead8(UINT16 port) { return static_cast<UINT8>(Backend().IoRead(port, 1)); }
UINT16 IoRead16(UINT16 port) { return static_cast<UINT16>(Backend().IoRead(port, 2)); }
UINT32 IoRead32(UINT16 port) { return Backend().IoRead(port, 4); }
void IoWrite8(UINT16 port, UINT8 value) { Backend().IoWrite(port, 1, value); }
void IoWrite16(UINT16 port, UINT16 value) { Backend().IoWrite(port, 2, value); }
void IoWrite32(UINT16 port, UINT32 value) { Backend().IoWrite(port, 4, value); }

UINT8 MmioRead8(UINT32 a) { return static_cast<UINT8>(Backend().MmioRead(a, 1)); }
UINT16 MmioRead16(UINT32 a) { return static_cast<UINT16>(Backend().MmioRead(a, 2)); }
UINT32 MmioRead32(UINT32 a) { return static_cast<UINT32>(Backend().MmioRead(a, 4)); }
UINT64 MmioRead64(UINT32 a) { return Backend().MmioRead(a, 8); }
void MmioWrite8(UINT32 a, UINT8 v) { Backend().MmioWrite(a, 1, v); }
void MmioWrite16(UINT32 a, UINT16 v) { Backend().MmioWrite(a, 2, v); }
void MmioWrite32(UINT32 a, UINT32 v) { Backend().MmioWrite(a, 4, v); }
void MmioWrite64(UINT32 a, UINT64 v) { Backend().MmioWrite(a, 8, v); }

UINT64 ReadMsr(UINT32 index) { return Backend().ReadMsr(index); }
void WriteMsr(UINT32 index, UINT64 value) { Backend().WriteMsr(index, value); }
// The array starts at zero, so a register the backend leaves unwritten reads as 0.
CpuidRegisters Cpuid(UINT32 leaf, UINT32 subLeaf) {
  uint32_t r[4] = {0, 0, 0, 0};
  Backend().Cpuid(leaf, subLeaf, r);
  return CpuidRegisters{r[0], r[1], r[2], r[3]};
}
UINT32 ReadCr0() { return Backend().ReadControlRegister(0); }
void WriteCr0(UINT32 value) { Backend().WriteControlRegister(0, value); }
UINT32 ReadCr4() { return Backend().ReadControlRegister(4); }
void WriteCr4(UINT32 value) { Backend().WriteControlRegister(4, value); }
void CacheWriteBackInvalidate() { Backend().FlushCaches(true); }
void CacheInvalidate() { Backend().FlushCaches(false); }
UINT32 GetSecCapabilities(UINT32 index) { return Backend().GetSec(0, index, 0, 0); }
// EAX is discarded, so a caller learns of a failed launch only by this call returning.
void GetSecEnterAccs(UINT32 base, UINT32 sizeBytes, UINT32 function) {
  (void)Backend().GetSec(2, base, sizeBytes, function);
}
UINT64 ReadTimeStamp() { return Backend().ReadTimeStamp(); }
void CpuPause() { Backend().Pause(); }
void DisableInterrupts() { Backend().SetInterruptFlag(false); }
void EnableInterrupts() { Backend().SetInterruptFlag(true); }
BOOLEAN GetInterruptState() { return Backend().InterruptFlag() ? kTrue : kFalse; }
// The backend has to leave by some way other than returning, such as an exception; a return would
// reach the unreachable mark, which is undefined behaviour.
void CpuDeadLoop() {
  Backend().DeadLoop();
  __builtin_unreachable();
}
InterruptDescriptorTableRegister ReadIdtr() {
  return InterruptDescriptorTableRegister{Backend().IdtLimit(), Backend().IdtBase()};
}

// The argument type sets the width StoreCache records, so a wrapper for a new size needs its own
// case in RestoreXipCaches.
void XipCacheStore8(UINT8* cache, UINT8 value) { platform_host::StoreCache(cache, value); }
void XipCacheStore16(UINT16* cache, UINT16 value) { platform_host::StoreCache(cache, value); }
void XipCacheStore32(UINT32* cache, UINT32 value) { platform_host::StoreCache(cache, value); }

void NoteStageNotBuilt(const char* stageName) { Backend().NoteStageNotBuilt(stageName); }
void NoteMemoryRunEvent(UINT32 kind, UINT32 a, UINT32 b, UINT32 c, UINT32 d) {
  Backend().NoteMemoryRunEvent(kind, a, b, c, d);
}

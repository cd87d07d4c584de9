// Hardware accesses of the firmware image: port instructions, volatile memory
// accesses, MSRs, CPUID and the time stamp, executed directly on the boot processor.
#include "platform/platform.h"

// The constraints follow the instruction: data passes through AL, AX or EAX, and the port is an
// 8-bit constant or sits in DX. The volatile keeps a read whose result is ignored, which matters
// where reading has a side effect.
UINT8 IoRead8(UINT16 port) {
  UINT8 v;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(v) : "Nd"(port));
  return v;
}
UINT16 IoRead16(UINT16 port) {
  UINT16 v;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(v) : "Nd"(port));
  return v;
}
UINT32 IoRead32(UINT16 port) {
  UINT32 v;
  __asm__ __volatile__("inl %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void IoWrite8(UINT16 port, UINT8 value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(value), "Nd"(port));
}
void IoWrite16(UINT16 port, UINT16 value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(value), "Nd"(port));
}
void IoWrite32(UINT16 port, UINT32 value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(value), "Nd"(port));
}

// The volatile pointer makes each call one access of exactly this width, neither merged, repeated
// nor dropped by the compiler. The address is used as it stands, so it must be mapped and should
// be aligned to the width.
UINT8 MmioRead8(UINT32 a) { return *reinterpret_cast<volatile UINT8*>(a); }
UINT16 MmioRead16(UINT32 a) { return *reinterpret_cast<volatile UINT16*>(a); }
UINT32 MmioRead32(UINT32 a) { return *reinterpret_cast<volatile UINT32*>(a); }
UINT64 MmioRead64(UINT32 a) {
  // Two dword reads, low first: the module's 64-bit registers latch on the low read.
  UINT64 lo = *reinterpret_cast<volatile UINT32*>(a);
  UINT64 hi = *reinterpret_cast<volatile UINT32*>(a + 4);
  return lo | (hi << 32);
}
void MmioWrite8(UINT32 a, UINT8 v) { *reinterpret_cast<volatile UINT8*>(a) = v; }
void MmioWrite16(UINT32 a, UINT16 v) { *reinterpret_cast<volatile UINT16*>(a) = v; }
void MmioWrite32(UINT32 a, UINT32 v) { *reinterpret_cast<volatile UINT32*>(a) = v; }
// Two dword writes, low half first, so this is not atomic: for a moment the device holds the new
// low half beside the old high half.
void MmioWrite64(UINT32 a, UINT64 v) {
  *reinterpret_cast<volatile UINT32*>(a) = static_cast<UINT32>(v);
  *reinterpret_cast<volatile UINT32*>(a + 4) = static_cast<UINT32>(v >> 32);
}

// RDMSR returns the value split over EDX (high) and EAX (low). An index the processor does not
// implement raises a general protection fault, so callers must know that the register exists.
UINT64 ReadMsr(UINT32 index) {
  UINT32 lo, hi;
  __asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(index));
  return (static_cast<UINT64>(hi) << 32) | lo;
}
void WriteMsr(UINT32 index, UINT64 value) {
  __asm__ __volatile__("wrmsr"
                       :
                       : "c"(index), "a"(static_cast<UINT32>(value)),
                         "d"(static_cast<UINT32>(value >> 32)));
}
UINT32 ReadCr0() {
  UINT32 value;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(value));
  return value;
}
// The memory clobber stops the compiler from moving memory accesses across the write, since
// paging, caching or protection may differ on either side of it.
void WriteCr0(UINT32 value) { __asm__ __volatile__("mov %0, %%cr0" : : "r"(value) : "memory"); }
UINT32 ReadCr4() {
  UINT32 value;
  __asm__ __volatile__("mov %%cr4, %0" : "=r"(value));
  return value;
}
void WriteCr4(UINT32 value) { __asm__ __volatile__("mov %0, %%cr4" : : "r"(value) : "memory"); }
// Modified lines are written to memory before the caches are emptied, so no data is lost.
void CacheWriteBackInvalidate() { __asm__ __volatile__("wbinvd" ::: "memory"); }
// Unlike WBINVD, this discards modified lines without writing them back. Anything held only in the
// cache, including a stack there, is gone afterwards.
void CacheInvalidate() { __asm__ __volatile__("invd" ::: "memory"); }
// GETSEC is encoded by hand (0F 37) so that no assembler support is needed.
UINT32 GetSecCapabilities(UINT32 index) {
  // EAX selects the GETSEC leaf and 0 is CAPABILITIES; the same register brings back the result.
  // The processor must have SMX enabled in CR4, or the instruction faults.
  UINT32 eax = 0;
  __asm__ __volatile__(".byte 0x0F, 0x37" : "+a"(eax) : "b"(index) : "memory");
  return eax;
}
void GetSecEnterAccs(UINT32 base, UINT32 sizeBytes, UINT32 function) {
  // Leaf 2 is ENTERACCS, which takes the module's base in EBX and its size in ECX. ESI carries the
  // function number for the module.
  UINT32 eax = 2;
  __asm__ __volatile__(".byte 0x0F, 0x37"
                       : "+a"(eax)
                       : "b"(base), "c"(sizeBytes), "d"(0), "S"(function), "D"(0)
                       : "memory");
}
// ECX is loaded even for leaves without sub-leaves, so the result does not depend on what the
// register happened to hold.
CpuidRegisters Cpuid(UINT32 leaf, UINT32 subLeaf) {
  CpuidRegisters r;
  __asm__ __volatile__("cpuid"
                       : "=a"(r.Eax), "=b"(r.Ebx), "=c"(r.Ecx), "=d"(r.Edx)
                       : "a"(leaf), "c"(subLeaf));
  return r;
}
// RDTSC does not serialise: the processor may execute it before earlier instructions have
// finished, so very short intervals are imprecise.
UINT64 ReadTimeStamp() {
  UINT32 lo, hi;
  __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
  return (static_cast<UINT64>(hi) << 32) | lo;
}
void CpuPause() { __asm__ __volatile__("pause"); }
void DisableInterrupts() { __asm__ __volatile__("cli" ::: "memory"); }
void EnableInterrupts() { __asm__ __volatile__("sti" ::: "memory"); }
BOOLEAN GetInterruptState() {
  UINT32 flags;
  __asm__ __volatile__("pushfl; popl %0" : "=r"(flags));
  // Bit 9 of EFLAGS is the interrupt flag. Reading it before DisableInterrupts lets a caller
  // restore the earlier state instead of enabling interrupts unconditionally.
  return (flags & 0x200u) ? kTrue : kFalse;
}
void CpuDeadLoop() {
  for (;;) __asm__ __volatile__("pause");
}
InterruptDescriptorTableRegister ReadIdtr() {
  // SIDT stores 6 bytes in 32-bit mode, a 2-byte limit directly followed by the base. Without
  // packing, the compiler would place base at offset 4 and its upper half would not be filled.
  struct __attribute__((packed)) {
    UINT16 limit;
    UINT32 base;
  } idtr;
  __asm__ __volatile__("sidt %0" : "=m"(idtr));
  return InterruptDescriptorTableRegister{idtr.limit, idtr.base};
}

// In this build the store goes directly to the given address; volatile keeps the compiler from
// dropping or merging it.
void XipCacheStore8(UINT8* cache, UINT8 value) { *reinterpret_cast<volatile UINT8*>(cache) = value; }
void XipCacheStore16(UINT16* cache, UINT16 value) {
  *reinterpret_cast<volatile UINT16*>(cache) = value;
}
void XipCacheStore32(UINT32* cache, UINT32 value) {
  *reinterpret_cast<volatile UINT32*>(cache) = value;
}

// Both hooks are empty in the firmware image, so calling them has no effect here.
void NoteStageNotBuilt(const char*) {}
void NoteMemoryRunEvent(UINT32, UINT32, UINT32, UINT32, UINT32) {}

/*
 * Probes the processor's GETSEC support, works out how to cover the code module with cache ranges,
 * and enters the module. An entry routine posts progress, sets up caching for the module alone,
 * gathers the other processors and executes ENTERACCS; if control comes back, it resets the
 * platform. The firmware build does this in assembly without a memory stack, other builds in the
 * C++ functions with the same steps. The chipset's module-base, second-address and check-in
 * registers must be set before an entry is called.
 */
#include "cpu/secure_launch_module.h"

#include "cpu/processor_regs.h"
#include "chipset/reset_regs.h"
#include "cpu/secure_launch_regs.h"
#include "pci_config_ports.h"
#include "platform/platform.h"

namespace {

constexpr UINT32 kPageMask = 0xFFF;

// 0x1001 becomes 0x2000, and a multiple of the page size stays as it is. Input above 0xFFFFF000
// would wrap to 0, so callers must keep below that.
UINT32 RoundUpToPage(UINT32 bytes) { return (bytes + kPageMask) & ~kPageMask; }

// The argument must not be zero, or the loop would never end; CoverChunk tests the base for that
// reason.
UINT32 LowestSetBit(UINT32 v) {
  UINT32 n = 0;
  while ((v & 1) == 0) {
    v >>= 1;
    ++n;
  }
  return n;
}

// 0x18000 gives 16. Zero gives 0, the same as 1, so callers pass a non-zero size.
UINT32 HighestSetBit(UINT32 v) {
  UINT32 n = 0;
  while (v >>= 1) ++n;
  return n;
}

// The next write-back chunk at `base` for `size` bytes still to cover: the largest
// power of two the base is aligned to, but no larger than the highest bit of the size.
UINT32 CoverChunk(UINT32 base, UINT32 size) {
  // Base 0 has no lowest set bit and is aligned to every power of two, so the size alone decides.
  if (base != 0) {
    const UINT32 chunk = 1u << LowestSetBit(base);
    if (chunk <= size) return chunk;
  }
  // Here the size is smaller than the base's alignment, so its highest bit also divides the base
  // and the chunk stays naturally aligned, as a variable range requires.
  return 1u << HighestSetBit(size);
}

}  // namespace

// GETSEC is an invalid opcode unless safer-mode extensions are enabled in CR4, so the bit is set
// around the call and CR4 is restored after it. The CPUID test comes first because a processor
// without the feature faults on that CR4 bit. Such a processor reports 0, which callers read as no
// chipset support.
UINT32 SecureLaunchGetCapabilities() {
  if ((Cpuid(kCpuidFeatureLeaf).Ecx & kCpuidEcxSecureLaunch) == 0) return 0;
  const UINT32 cr4 = ReadCr4();
  WriteCr4(cr4 | kCr4SaferModeExtensions);
  const UINT32 capabilities = GetSecCapabilities(0);
  WriteCr4(cr4);
  return capabilities;
}

// Walks the chunks without programming anything. Base 0xFFFA8000 with size 0x18000 takes 0x8000 up
// to the next 64 KB boundary and then 0x10000, so the result is 2. Size 0 needs no pair.
UINT32 SecureLaunchCountCoverPairs(UINT32 base, UINT32 sizeBytes) {
  UINT32 size = RoundUpToPage(sizeBytes);
  UINT32 pairs = 0;
  while (size != 0) {
    const UINT32 chunk = CoverChunk(base, size);
    base += chunk;
    size -= chunk;
    ++pairs;
  }
  return pairs;
}

#ifndef FIRMWARE_BUILD

namespace {

// Both mode bits, 0xC00, must be set. A value with only 0x800 is an enabled APIC in memory-mapped
// mode.
bool X2ApicMode() {
  return (static_cast<UINT32>(ReadMsr(kMsrApicBase)) & kApicBaseX2ApicMode) == kApicBaseX2ApicMode;
}

// 0 in x2APIC mode, where the registers are MSRs and a message has no pending state.
UINT32 MmioApicBase() {
  return X2ApicMode() ? 0 : static_cast<UINT32>(ReadMsr(kMsrApicBase)) & kApicBaseMask;
}

// Only the low command word carries information: the commands used here address all processors but
// the sender by shorthand, so no destination has to be written.
void SendInterprocessorMessage(UINT32 command) {
  const UINT32 base = MmioApicBase();
  if (base == 0) {
    WriteMsr(kMsrX2ApicCommand, command);
  } else {
    MmioWrite32(base + kApicCommand, command);
  }
}

// The ACPI power-management timer, at the ACPI I/O base 0:31.2 decodes now (read
// through the configuration ports, as the stackless routines do).
UINT16 PmTimerPort() {
  // The index port selects the register that the next data-port access reads, so these two
  // accesses must stay together and in this order.
  IoWrite32(kPciConfigIndexPort, kSecureLaunchAcpiBaseConfigAddress);
  UINT32 base = IoRead32(kPciConfigDataPort) & kSecureLaunchAcpiBaseRegMask;
  // A base that reads as 0 was not programmed yet, and the default port is used instead.
  if (base == 0) base = kSecureLaunchDefaultAcpiBase;
  return static_cast<UINT16>(base + kSecureLaunchPmTimerOffset);
}

// Gives the upper half of a range mask: 39 address bits give 0x7F, 36 give 0xF, and 32 or fewer
// give 0. Mask bits beyond the processor's address width are reserved, and setting them would
// fault.
UINT32 MemoryTypeMaskHigh() {
  UINT32 bits = kSecureLaunchDefaultAddressBits;
  if (Cpuid(0x80000000).Eax >= kCpuidAddressSizeLeaf) {
    bits = kCpuidPhysicalAddressBits.Get(Cpuid(kCpuidAddressSizeLeaf).Eax);
  }
  return bits > 32 ? (1u << (bits - 32)) - 1 : 0;
}

// Drops the result on purpose of the sequence: after a timeout the rendezvous goes on with its
// next step.
void Wait(SecureLaunchCondition condition, UINT32 argument, UINT32 rounds) {
  (void)SecureLaunchWaitWithTimeout(condition, argument, rounds);
}

[[noreturn]] void EnterModule(UINT32 function, UINT32 family) {
  // The low byte keeps what the port held and the family goes above it: family 0xA7 with port byte
  // 0x34 gives 0xA734 in the low word.
  IoWrite32(kProgressPort32, kSecureLaunchProgressTag | (family << 8) | IoRead8(kProgressPort32));
  // GETSEC needs its enable bit in CR4. The old value is not kept, since this function never
  // returns.
  WriteCr4(ReadCr4() | kCr4SecureLaunchEntryBits);
  // Passes the address of the chipset register, not the module address. The 0 selects invalidation
  // without write-back, so modified cache lines are dropped.
  SecureLaunchPrepareModuleCache(kSecureLaunchModuleBase, 0);
  SecureLaunchClearMachineChecks();
  SecureLaunchRendezvousProcessors();
  DisableInterrupts();
  // Base and size are read again from the chipset and the module header, since an entry routine
  // receives neither. The header counts dwords: 0x8000 means 0x20000 bytes.
  const UINT32 base = MmioRead32(kSecureLaunchModuleBase);
  const UINT32 size = MmioRead32(base + kModuleHeaderSizeDwords) * 4;
  GetSecEnterAccs(base, size, function);
  // The module came back: the launch failed. Reset the whole platform.
  IoWrite32(kPciConfigIndexPort, kSecureLaunchResetConfigAddress);
  // The index port still selects the same register, so this read-modify-write adds the
  // global-reset bit and keeps the others.
  IoWrite32(kPciConfigDataPort, IoRead32(kPciConfigDataPort) | kSecureLaunchResetGlobalBit);
  // The reset control register acts on its reset bit changing from 0 to 1, so 0 is written before
  // the reset value.
  IoWrite8(kResetControlPort, 0);
  IoWrite8(kResetControlPort, kSecureLaunchFullReset);
  DisableInterrupts();
  CpuDeadLoop();
}

}  // namespace

// C linkage gives this function the same symbol as the assembly label of the firmware build, so
// callers need not know which one is linked.
extern "C" void SecureLaunchFn0Entry() {
  EnterModule(kSecureLaunchFunctionPreMemory, kSecureLaunchProgressFamily0);
}

extern "C" void SecureLaunchFn7Entry() {
  EnterModule(kSecureLaunchFunctionMemoryHook, kSecureLaunchProgressFamily7);
}

// Leaves the module as the only write-back memory. The order matters: caching is turned off and
// flushed before the ranges change, and turned on again only when the new ranges are complete.
void SecureLaunchPrepareModuleCache(UINT32 moduleBaseRegister, UINT32 writeBack) {
  const UINT32 module = MmioRead32(moduleBaseRegister);
  if (X2ApicMode()) {
    WriteMsr(kMsrX2ApicSpuriousVector, kApicSpuriousEnabledVectorFF);
  } else {
    MmioWrite32((static_cast<UINT32>(ReadMsr(kMsrApicBase)) & kApicBaseMask) + kApicSpuriousVector,
                kApicSpuriousEnabledVectorFF);
  }
  // Setting cache-disable with not-write-through clear stops new lines from being filled, so the
  // cache stays empty after the flush below.
  WriteCr0((ReadCr0() | kCr0CacheDisable | kCr0NumericError) & ~kCr0NotWriteThrough);
  if (writeBack != 0) {
    CacheWriteBackInvalidate();
  } else {
    CacheInvalidate();
  }
  // Turns the range registers off while they are rewritten, so no half-written set is in effect.
  WriteMsr(kMsrMtrrDefaultType, 0);
  // Skipped when the status bit is set. Otherwise bit 1 is cleared by a write of its own before
  // bit 0, and the cache is invalidated again afterwards.
  if ((ReadMsr(kMsrCacheModeStatus) & kCacheModeStatusBit10) == 0) {
    UINT64 mode = ReadMsr(kMsrCacheModeControl);
    mode &= ~UINT64{kCacheModeControlBit1};
    WriteMsr(kMsrCacheModeControl, mode);
    mode &= ~UINT64{kCacheModeControlBit0};
    WriteMsr(kMsrCacheModeControl, mode);
    CacheInvalidate();
  }
  const UINT32 pairs = kMtrrCapVariableCount.Get(static_cast<UINT32>(ReadMsr(kMsrMtrrCap)));
  // Each pair takes two consecutive MSRs, base then mask: 10 pairs are the 20 registers 0x200 to
  // 0x213. Old ranges are cleared so that none overlaps the module's.
  for (UINT32 index = kMsrMtrrPhysBase0; index < kMsrMtrrPhysBase0 + 2 * pairs; ++index) {
    WriteMsr(index, 0);
  }
  const UINT64 maskHigh = static_cast<UINT64>(MemoryTypeMaskHigh()) << 32;
  UINT32 base = module;
  UINT32 size = RoundUpToPage(MmioRead32(module + kModuleHeaderSizeDwords) * 4);
  // A pair beyond the processor's count would fault with the caches off: a module
  // that needs more is left partly uncovered, and the module refuses the launch.
  for (UINT32 i = 0; size != 0 && i < pairs; ++i) {
    const UINT32 chunk = CoverChunk(base, size);
    // A chunk of 0x20000 gives the low mask 0xFFFE0800, valid bit included. The mask sits at the
    // odd MSR of the pair, the base at the even one: pair 1 uses 0x203 and 0x202.
    WriteMsr(kMsrMtrrPhysBase0 + 2 * i + 1, maskHigh | (~(chunk - 1) | kMtrrMaskValid));
    WriteMsr(kMsrMtrrPhysBase0 + 2 * i, base | kMtrrTypeWriteBack);
    base += chunk;
    size -= chunk;
  }
  // Enables the ranges with default type 0, uncacheable, so everything outside the module's ranges
  // stays uncached.
  WriteMsr(kMsrMtrrDefaultType, kMtrrDefaultEnable);
  WriteCr0(ReadCr0() & ~kCr0CacheDisable);
}

void SecureLaunchClearMachineChecks() {
  // The machine-check banks are left as they are: they may hold the record of an
  // error the platform has to see after the launch.
}

// Brings the other processors to a known state before the launch: INIT, two start-up messages, a
// bounded wait for their check-in, then INIT again, which puts them back to waiting for a start-up
// message. Each wait is bounded, so a processor that does not answer delays the launch but cannot
// block it here.
void SecureLaunchRendezvousProcessors() {
  const UINT32 logical = kCpuidLogicalProcessors.Get(Cpuid(kCpuidFeatureLeaf).Ebx);
  // With a single logical processor there is nobody to gather, and the check-in target would be 0.
  if (logical <= 1) return;
  const UINT32 apic = MmioApicBase();
  // A message still being delivered must leave the command register before the next one is
  // written.
  Wait(&SecureLaunchCondIcrIdle, apic, kSecureLaunchIcrRounds);
  SendInterprocessorMessage(kApicCommandInitAllButSelf);
  // The condition never holds, so this is a plain delay. 10000 rounds of four ticks of the 3.58
  // MHz ACPI timer are about 11 ms.
  Wait(&SecureLaunchCondNever, 0, kSecureLaunchInitDelayRounds);
  // A start-up message carries the page number of the code to run. A second address of 0x0009A000
  // gives page 0x9A and the command 0x000C069A.
  const UINT32 startup =
      kSecureLaunchStartupPage.Get(MmioRead32(kSecureLaunchSecondAddress)) | kApicCommandStartupAllButSelf;
  Wait(&SecureLaunchCondIcrIdle, apic, kSecureLaunchIcrRounds);
  Wait(&SecureLaunchCondIcrIdle, apic, kSecureLaunchIcrRounds);
  SendInterprocessorMessage(startup);
  Wait(&SecureLaunchCondNever, 0, kSecureLaunchStartupDelayRounds);
  Wait(&SecureLaunchCondIcrIdle, apic, kSecureLaunchIcrRounds);
  SendInterprocessorMessage(startup);
  // Ends early once all the others have checked in, or gives up after the last round.
  Wait(&SecureLaunchCondCheckIn, 0, kSecureLaunchCheckInRounds);
  Wait(&SecureLaunchCondIcrIdle, apic, kSecureLaunchIcrRounds);
  SendInterprocessorMessage(kApicCommandInitAllButSelf);
  Wait(&SecureLaunchCondNever, 0, kSecureLaunchInitDelayRounds);
}

// Tests the condition once per round, and a round lasts a fixed number of timer ticks. With 0
// rounds it returns kFalse without testing at all.
BOOLEAN SecureLaunchWaitWithTimeout(SecureLaunchCondition condition, UINT32 argument, UINT32 rounds) {
  const UINT16 timer = PmTimerPort();
  for (UINT32 round = 0; round < rounds; ++round) {
    const UINT32 start = IoRead32(timer) & kAcpiTimerMask24;
    if (condition(argument)) return kTrue;
    // The cap on reads ends the round even if the timer stands still, so the wait cannot hang.
    for (UINT32 reads = 0; reads < kSecureLaunchTimerReadsPerRound; ++reads) {
      // Masking the difference handles the 24-bit wrap: from 0xFFFFFE to 0x000002 it is 4 ticks.
      if (((IoRead32(timer) - start) & kAcpiTimerMask24) >= kSecureLaunchTicksPerRound) break;
    }
  }
  return kFalse;
}

// Base 0 stands for x2APIC mode, which has no delivery-pending bit to wait for.
BOOLEAN SecureLaunchCondIcrIdle(UINT32 apicBase) {
  if (apicBase == 0) return kTrue;
  return (MmioRead32(apicBase + kApicCommand) & kApicCommandDeliveryPending) == 0 ? kTrue : kFalse;
}

// Expects every logical processor but this one, so 8 logical processors need a count of 7. The
// match is exact, and it relies on the count having been zeroed before the entry.
BOOLEAN SecureLaunchCondCheckIn(UINT32) {
  const UINT32 others = kCpuidLogicalProcessors.Get(Cpuid(kCpuidFeatureLeaf).Ebx) - 1;
  return MmioRead8(kSecureLaunchCheckIn) == others ? kTrue : kFalse;
}

// Turns SecureLaunchWaitWithTimeout into a fixed delay of the given number of rounds.
BOOLEAN SecureLaunchCondNever(UINT32) { return kFalse; }

#endif  // FIRMWARE_BUILD

#ifdef FIRMWARE_BUILD

// The firmware image's entries: stackless routines. A call pushes its return address
// onto the four-dword stack in XMM4 (shift left four bytes, insert in the low dword)
// through EBP and XMM5; a return pops the low dword. Register use:
//   XMM0 local-APIC base (0: x2APIC mode)   XMM1 check-in target   XMM2 start-up command
//   XMM3 module base / wait condition        XMM6 variable-range count   XMM7 function
// The constants are those of cpu/processor_regs.h and cpu/secure_launch_regs.h.
__asm__(R"ASM(
  .pushsection .text.secure_launch, "ax", @progbits
  .code32

  .macro SL_CALL target
    movl $.Lsl_ret\@, %ebp
    pslldq $4, %xmm4
    movd %ebp, %xmm5
    por %xmm5, %xmm4
    jmp \target
  .Lsl_ret\@:
  .endm

  .macro SL_RET
    movd %xmm4, %ebp
    psrldq $4, %xmm4
    jmp *%ebp
  .endm

  .macro SL_WAIT condition, rounds
    movd %xmm0, %edi
    movl $\condition, %edx
    movl $\rounds, %ecx
    SL_CALL SecureLaunchAsmWaitWithTimeout
  .endm

  # EAX = interrupt command; by the x2APIC MSR or the memory-mapped ICR.
  .macro SL_SEND
    movd %xmm0, %edi
    testl %edi, %edi
    jnz .Lsl_mmio\@
    movl $0x830, %ecx
    xorl %edx, %edx
    wrmsr
    jmp .Lsl_sent\@
  .Lsl_mmio\@:
    movl %eax, 0x300(%edi)
  .Lsl_sent\@:
  .endm

  .globl SecureLaunchFn0Entry
  .type SecureLaunchFn0Entry, @function
SecureLaunchFn0Entry:
  xorl %esi, %esi
  movl $0xA0, %ebx
  jmp SecureLaunchAsmEnter

  .globl SecureLaunchFn7Entry
  .type SecureLaunchFn7Entry, @function
SecureLaunchFn7Entry:
  movl $7, %esi
  movl $0xA7, %ebx
  jmp SecureLaunchAsmEnter

SecureLaunchAsmEnter:
  # Progress dword: 0x1111 << 16 | family << 8 | the byte port 0x80 holds.
  inb $0x80, %al
  movzbl %al, %eax
  shll $8, %ebx
  orl %ebx, %eax
  orl $0x11110000, %eax
  outl %eax, $0x80
  movl %cr4, %eax
  orl $0x4208, %eax
  movl %eax, %cr4
  movd %esi, %xmm7
  pxor %xmm4, %xmm4
  movl $0xFED3027C, %esi
  xorl %edi, %edi
  SL_CALL SecureLaunchAsmPrepareModuleCache
  SL_CALL SecureLaunchAsmClearMachineChecks
  SL_CALL SecureLaunchAsmRendezvousProcessors
  cli
  movl 0xFED3027C, %ebx
  movl 0x18(%ebx), %ecx
  shll $2, %ecx
  xorl %edx, %edx
  xorl %edi, %edi
  movd %xmm7, %esi
  movl $2, %eax
  .byte 0x0F, 0x37          # GETSEC ENTERACCS
  # The module came back: reset the whole platform (0:31.2+0xAC bit 20, then 0xCF9).
  movl $0x8000FAAC, %eax
  movl $0xCF8, %edx
  outl %eax, %dx
  movl $0xCFC, %edx
  inl %dx, %eax
  orl $0x00100000, %eax
  outl %eax, %dx
  movl $0xCF9, %edx
  xorl %eax, %eax
  outb %al, %dx
  movb $0x0E, %al
  outb %al, %dx
.Lsl_halt:
  cli
  hlt
  jmp .Lsl_halt

# ESI = address of the module-base register, EDI = 0: invalidate without write-back.
SecureLaunchAsmPrepareModuleCache:
  movl (%esi), %eax
  movd %eax, %xmm3
  movl $0x1B, %ecx
  rdmsr
  movl %eax, %ebx
  andl $0xC00, %ebx
  cmpl $0xC00, %ebx
  jne 1f
  movl $0x80F, %ecx
  movl $0x1FF, %eax
  xorl %edx, %edx
  wrmsr
  jmp 2f
1:
  andl $0xFFFFF000, %eax
  movl $0x1FF, 0xF0(%eax)
2:
  movl %cr0, %eax
  orl $0x40000020, %eax
  andl $0xDFFFFFFF, %eax
  movl %eax, %cr0
  testl %edi, %edi
  jz 3f
  wbinvd
  jmp 4f
3:
  invd
4:
  movl $0x2FF, %ecx
  xorl %eax, %eax
  xorl %edx, %edx
  wrmsr
  movl $0x1F5, %ecx
  rdmsr
  testl $0x400, %eax
  jnz 5f
  movl $0x2E0, %ecx
  rdmsr
  andl $0xFFFFFFFD, %eax
  wrmsr
  andl $0xFFFFFFFE, %eax
  wrmsr
  invd
5:
  # Every variable range cleared: pairs 0 .. count - 1.
  movl $0xFE, %ecx
  rdmsr
  movzbl %al, %ebx
  movd %ebx, %xmm6
  leal 0x200(,%ebx,2), %ebp
  movl $0x200, %ecx
  xorl %eax, %eax
  xorl %edx, %edx
6:
  cmpl %ebp, %ecx
  jae 7f
  wrmsr
  incl %ecx
  jmp 6b
7:
  # High dword of a range mask: the address bits above 32 the processor has.
  movl $0x80000000, %eax
  cpuid
  movl $36, %ebp
  cmpl $0x80000008, %eax
  jb 8f
  movl $0x80000008, %eax
  cpuid
  movzbl %al, %ebp
8:
  subl $32, %ebp
  jbe 9f
  movl %ebp, %ecx
  movl $1, %ebp
  shll %cl, %ebp
  decl %ebp
  jmp 10f
9:
  xorl %ebp, %ebp
10:
  # Cover the module with write-back ranges, no more pairs than the processor has.
  movd %xmm3, %ebx
  movl 0x18(%ebx), %esi
  shll $2, %esi
  addl $0xFFF, %esi
  andl $0xFFFFF000, %esi
  xorl %edi, %edi
11:
  testl %esi, %esi
  jz 14f
  movd %xmm6, %eax
  cmpl %eax, %edi
  jae 14f
  bsfl %ebx, %ecx
  jz 12f
  movl $1, %eax
  shll %cl, %eax
  cmpl %esi, %eax
  jbe 13f
12:
  bsrl %esi, %ecx
  movl $1, %eax
  shll %cl, %eax
13:
  movd %eax, %xmm2
  negl %eax
  orl $0x800, %eax
  movl %edi, %ecx
  shll $1, %ecx
  addl $0x201, %ecx
  movl %ebp, %edx
  wrmsr
  decl %ecx
  movl %ebx, %eax
  orl $6, %eax
  xorl %edx, %edx
  wrmsr
  movd %xmm2, %eax
  addl %eax, %ebx
  subl %eax, %esi
  incl %edi
  jmp 11b
14:
  movl $0x2FF, %ecx
  movl $0x800, %eax
  xorl %edx, %edx
  wrmsr
  movl %cr0, %eax
  andl $0xBFFFFFFF, %eax
  movl %eax, %cr0
  SL_RET

# The machine-check banks are left as they are.
SecureLaunchAsmClearMachineChecks:
  SL_RET

SecureLaunchAsmRendezvousProcessors:
  movl $1, %eax
  cpuid
  shrl $16, %ebx
  andl $0xFF, %ebx
  cmpl $1, %ebx
  jbe 3f
  decl %ebx
  movd %ebx, %xmm1
  movl $0x1B, %ecx
  rdmsr
  movl %eax, %ebx
  andl $0xC00, %ebx
  cmpl $0xC00, %ebx
  jne 1f
  xorl %eax, %eax
  jmp 2f
1:
  andl $0xFFFFF000, %eax
2:
  movd %eax, %xmm0
  SL_WAIT SecureLaunchAsmCondIcrIdle, 200
  movl $0x000C0500, %eax
  SL_SEND
  SL_WAIT SecureLaunchAsmCondNever, 10000
  movl 0xFED30290, %eax
  shrl $12, %eax
  andl $0xFF, %eax
  orl $0x000C0600, %eax
  movd %eax, %xmm2
  SL_WAIT SecureLaunchAsmCondIcrIdle, 200
  SL_WAIT SecureLaunchAsmCondIcrIdle, 200
  movd %xmm2, %eax
  SL_SEND
  SL_WAIT SecureLaunchAsmCondNever, 200
  SL_WAIT SecureLaunchAsmCondIcrIdle, 200
  movd %xmm2, %eax
  SL_SEND
  SL_WAIT SecureLaunchAsmCondCheckIn, 100000
  SL_WAIT SecureLaunchAsmCondIcrIdle, 200
  movl $0x000C0500, %eax
  SL_SEND
  SL_WAIT SecureLaunchAsmCondNever, 10000
3:
  SL_RET

# EDX = condition routine, ECX = rounds, EDI = the condition's argument. ZF set when
# the condition was met. A round lasts until the ACPI timer (at the ACPI I/O base
# 0:31.2 reports, + 8; 24 bits) has moved four ticks, or 0x4000 reads.
SecureLaunchAsmWaitWithTimeout:
  movd %edx, %xmm3
  movl $0x8000FA40, %eax
  movl $0xCF8, %edx
  outl %eax, %dx
  movl $0xCFC, %edx
  inl %dx, %eax
  andl $0xFF00, %eax
  jnz 1f
  movl $0x1800, %eax
1:
  addl $8, %eax
  movl %eax, %esi
2:
  testl %ecx, %ecx
  jz 6f
  movl %esi, %edx
  inl %dx, %eax
  andl $0xFFFFFF, %eax
  movl %eax, %ebx
  movl $3f, %ebp
  pslldq $4, %xmm4
  movd %ebp, %xmm5
  por %xmm5, %xmm4
  movd %xmm3, %eax
  jmp *%eax
3:
  jz 7f
  xorl %ebp, %ebp
4:
  movl %esi, %edx
  inl %dx, %eax
  subl %ebx, %eax
  andl $0xFFFFFF, %eax
  cmpl $4, %eax
  jae 5f
  incl %ebp
  cmpl $0x4000, %ebp
  jb 4b
5:
  decl %ecx
  jmp 2b
6:
  movl $1, %eax
  testl %eax, %eax
7:
  SL_RET

# EDI = local-APIC base; 0 (x2APIC mode) has no pending state. ZF set when idle.
SecureLaunchAsmCondIcrIdle:
  testl %edi, %edi
  jz 1f
  movl 0x300(%edi), %eax
  testl $0x1000, %eax
1:
  SL_RET

SecureLaunchAsmCondCheckIn:
  movzbl 0xFED30294, %eax
  movd %xmm1, %edx
  cmpl %edx, %eax
  SL_RET

SecureLaunchAsmCondNever:
  movl $1, %eax
  testl %eax, %eax
  SL_RET

  .popsection
)ASM");

#endif  // FIRMWARE_BUILD

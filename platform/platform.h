// The module's only way to the machine and to the PEI core. The same declarations
// serve both builds: platform/firmware/ implements the hardware accesses with
// instructions, platform/host/ forwards them to the simulator; platform/common/
// holds what is the same in both (memory, GUID and 64-bit helpers, PEI-service
// wrappers, HOB builders).
#pragma once

#include "pi/hob.h"
#include "pi/pei_services.h"
#include "pi/uefi_base.h"

// ---- I/O ports ----
UINT8 IoRead8(UINT16 port);
UINT16 IoRead16(UINT16 port);
UINT32 IoRead32(UINT16 port);
void IoWrite8(UINT16 port, UINT8 value);
void IoWrite16(UINT16 port, UINT16 value);
void IoWrite32(UINT16 port, UINT32 value);

// ---- memory-mapped I/O (physical addresses below 4 GB) ----
UINT8 MmioRead8(UINT32 address);
UINT16 MmioRead16(UINT32 address);
UINT32 MmioRead32(UINT32 address);
UINT64 MmioRead64(UINT32 address);
void MmioWrite8(UINT32 address, UINT8 value);
void MmioWrite16(UINT32 address, UINT16 value);
void MmioWrite32(UINT32 address, UINT32 value);
void MmioWrite64(UINT32 address, UINT64 value);
void MmioAndThenOr32(UINT32 address, UINT32 andMask, UINT32 orValue);
void MmioAndThenOr16(UINT32 address, UINT16 andMask, UINT16 orValue);
void MmioAndThenOr8(UINT32 address, UINT8 andMask, UINT8 orValue);

// ---- PCI configuration space, memory-mapped ----
constexpr UINT32 kPciExpressBase = 0xF0000000;
constexpr UINT32 PciConfigAddress(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg) {
  return kPciExpressBase + (bus << 20) + (device << 15) + (function << 12) + reg;
}
UINT8 PciRead8(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg);
UINT16 PciRead16(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg);
UINT32 PciRead32(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg);
void PciWrite8(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg, UINT8 value);
void PciWrite16(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg, UINT16 value);
void PciWrite32(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg, UINT32 value);
void PciAndThenOr8(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg, UINT8 andMask,
                   UINT8 orValue);
void PciAndThenOr16(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg, UINT16 andMask,
                    UINT16 orValue);
void PciAndThenOr32(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg, UINT32 andMask,
                    UINT32 orValue);

// ---- processor ----
UINT64 ReadMsr(UINT32 index);
void WriteMsr(UINT32 index, UINT64 value);
struct CpuidRegisters {
  UINT32 Eax, Ebx, Ecx, Edx;
};
CpuidRegisters Cpuid(UINT32 leaf, UINT32 subLeaf = 0);
// Control registers CR0 and CR4 (the only two the module changes).
UINT32 ReadCr0();
void WriteCr0(UINT32 value);
UINT32 ReadCr4();
void WriteCr4(UINT32 value);
// The cache flushes: write back and invalidate, or invalidate only (what the caches
// held is lost).
void CacheWriteBackInvalidate();
void CacheInvalidate();
// GETSEC: the capabilities (leaf 0, EBX = index), and ENTERACCS (leaf 2) with the
// authenticated code module at `base` of `sizeBytes`, function in ESI. ENTERACCS
// returns only when the launch failed.
UINT32 GetSecCapabilities(UINT32 index);
void GetSecEnterAccs(UINT32 base, UINT32 sizeBytes, UINT32 function);
UINT64 ReadTimeStamp();
void CpuPause();
void DisableInterrupts();
void EnableInterrupts();
BOOLEAN GetInterruptState();
[[noreturn]] void CpuDeadLoop();

struct InterruptDescriptorTableRegister {
  UINT16 Limit;
  UINT32 Base;
};
InterruptDescriptorTableRegister ReadIdtr();

// ---- PEI services ----
// The PEI core keeps the services-table pointer in the dword just below the IDT.
const EFI_PEI_SERVICES** GetPeiServicesTablePointer();
EFI_STATUS PeiInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* ppiList);
EFI_STATUS PeiReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* oldPpi,
                           const EFI_PEI_PPI_DESCRIPTOR* newPpi);
EFI_STATUS PeiLocatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                        VOID** ppi);
EFI_STATUS PeiNotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* notifyList);
EFI_STATUS PeiGetBootMode(EFI_BOOT_MODE* bootMode);
EFI_STATUS PeiSetBootMode(EFI_BOOT_MODE bootMode);
EFI_STATUS PeiGetHobList(VOID** hobList);
EFI_STATUS PeiCreateHob(UINT16 type, UINT16 length, VOID** hob);
EFI_STATUS PeiInstallPeiMemory(EFI_PHYSICAL_ADDRESS base, UINT64 length);
EFI_STATUS PeiAllocatePool(UINTN size, VOID** buffer);
VOID* AllocatePool(UINTN size);      // nullptr on failure
VOID* AllocateZeroPool(UINTN size);  // nullptr on failure
EFI_STATUS PeiReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                               UINT32 instance, const EFI_GUID* callerId,
                               const EFI_STATUS_CODE_DATA* data);
void PeiResetSystem2(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, VOID* data);

// ---- memory and GUIDs (no compiler runtime) ----
VOID* CopyMem(VOID* destination, const VOID* source, UINTN length);
VOID* SetMem(VOID* buffer, UINTN length, UINT8 value);
VOID* ZeroMem(VOID* buffer, UINTN length);
INTN CompareMem(const VOID* a, const VOID* b, UINTN length);
BOOLEAN CompareGuid(const EFI_GUID* a, const EFI_GUID* b);
EFI_GUID* CopyGuid(EFI_GUID* destination, const EFI_GUID* source);

// ---- 64-bit arithmetic: the only way module code divides 64-bit values ----
UINT64 MultU64x32(UINT64 multiplicand, UINT32 multiplier);
UINT64 MultU64x64(UINT64 multiplicand, UINT64 multiplier);
UINT64 DivU64x32(UINT64 dividend, UINT32 divisor);
UINT64 DivU64x32Remainder(UINT64 dividend, UINT32 divisor, UINT32* remainder);
UINT64 DivU64x64Remainder(UINT64 dividend, UINT64 divisor, UINT64* remainder);
UINT32 ModU64x32(UINT64 dividend, UINT32 divisor);
INT64 DivS64x64Remainder(INT64 dividend, INT64 divisor, INT64* remainder);
UINT64 LShiftU64(UINT64 operand, UINTN count);
UINT64 RShiftU64(UINT64 operand, UINTN count);
INT64 ARShiftU64(INT64 operand, UINTN count);

// ---- HOBs ----
VOID* GetHobList();
VOID* GetNextHob(UINT16 type, const VOID* hobStart);
VOID* GetFirstHob(UINT16 type);
VOID* GetNextGuidHob(const EFI_GUID* guid, const VOID* hobStart);
VOID* GetFirstGuidHob(const EFI_GUID* guid);
// A GUID HOB's data bytes (the walk above only returns HOBs that hold their header).
UINTN GetGuidHobDataSize(const VOID* guidHob);
// The first HOB of the GUID whose data holds at least dataBytes; shorter ones (corrupt,
// or of another layout) are passed over.
VOID* GetFirstGuidHobOfSize(const EFI_GUID* guid, UINTN dataBytes);
inline VOID* GetGuidHobData(VOID* guidHob) {
  return static_cast<UINT8*>(guidHob) + sizeof(EFI_HOB_GUID_TYPE);
}
inline EFI_HOB_GENERIC_HEADER* NextHob(const VOID* hob) {
  const auto* h = static_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
  return reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(const_cast<UINT8*>(
      reinterpret_cast<const UINT8*>(h) + h->HobLength));
}
// Every HOB the module builds is there for a later phase: one the PEI core cannot
// create (temporary RAM full) is reported as an error status code, the HOB's type as
// the instance, so that its absence does not pass silently. The builders then return
// nullptr (or do nothing).
constexpr EFI_STATUS_CODE_VALUE kStatusHobNotCreated = 0x03020005;  // PEI module, out of resources
void ReportHobNotCreated(UINT16 type);
// A HOB of `length` bytes (header included), or nullptr after the report.
VOID* CreateReportedHob(UINT16 type, UINT16 length);
void BuildResourceDescriptorHob(EFI_RESOURCE_TYPE type, EFI_RESOURCE_ATTRIBUTE_TYPE attributes,
                                EFI_PHYSICAL_ADDRESS start, UINT64 length);
void BuildMemoryAllocationHob(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_MEMORY_TYPE type);
VOID* BuildGuidHob(const EFI_GUID* guid, UINTN dataLength);
VOID* BuildGuidDataHob(const EFI_GUID* guid, const VOID* data, UINTN dataLength);

// ---- execute-in-place data ----
// The module runs from flash, where a store to its data section need not persist.
// Best-effort caches are written only through this call; readers recompute while a
// cache still holds its initial value.
void XipCacheStore8(UINT8* cache, UINT8 value);
void XipCacheStore16(UINT16* cache, UINT16 value);
void XipCacheStore32(UINT32* cache, UINT32 value);

// ---- development trace ----
// Names a stage of the module that is not built yet, so a run on the workstation
// shows it; compiles to nothing in the firmware image.
void NoteStageNotBuilt(const char* stageName);
// One event of the memory-initialization run (include/memory_run_trace.h); compiles
// to nothing in the firmware image.
void NoteMemoryRunEvent(UINT32 kind, UINT32 a, UINT32 b, UINT32 c, UINT32 d);

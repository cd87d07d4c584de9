// Thin wrappers over the PEI services table and the HOB list.
#include "platform/platform.h"

// On IA-32 the PI specification keeps the services table pointer in the pointer-sized slot
// directly below the interrupt descriptor table. It is read through IDTR on every call, so the
// result follows the table when the IDT is moved; whoever loads a new IDT must fill that slot as
// well.
const EFI_PEI_SERVICES** GetPeiServicesTablePointer() {
  const InterruptDescriptorTableRegister idtr = ReadIdtr();
  return *reinterpret_cast<const EFI_PEI_SERVICES***>(idtr.Base - sizeof(UINTN));
}

namespace {
// The services expect the address of the table pointer as their first argument, so the wrappers
// dereference this result to find the function and pass it on undereferenced. Nothing is cached
// between calls.
const EFI_PEI_SERVICES** Services() { return GetPeiServicesTablePointer(); }
}  // namespace

EFI_STATUS PeiInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* ppiList) {
  return (*Services())->InstallPpi(Services(), ppiList);
}
EFI_STATUS PeiReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* oldPpi,
                           const EFI_PEI_PPI_DESCRIPTOR* newPpi) {
  return (*Services())->ReInstallPpi(Services(), oldPpi, newPpi);
}
EFI_STATUS PeiLocatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                        VOID** ppi) {
  return (*Services())->LocatePpi(Services(), guid, instance, descriptor, ppi);
}
EFI_STATUS PeiNotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* notifyList) {
  return (*Services())->NotifyPpi(Services(), notifyList);
}
EFI_STATUS PeiGetBootMode(EFI_BOOT_MODE* bootMode) {
  return (*Services())->GetBootMode(Services(), bootMode);
}
EFI_STATUS PeiSetBootMode(EFI_BOOT_MODE bootMode) {
  return (*Services())->SetBootMode(Services(), bootMode);
}
EFI_STATUS PeiGetHobList(VOID** hobList) { return (*Services())->GetHobList(Services(), hobList); }
EFI_STATUS PeiCreateHob(UINT16 type, UINT16 length, VOID** hob) {
  return (*Services())->CreateHob(Services(), type, length, hob);
}
EFI_STATUS PeiInstallPeiMemory(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  return (*Services())->InstallPeiMemory(Services(), base, length);
}
// PEI has no service to free pool memory, so a block stays taken for the rest of the phase.
EFI_STATUS PeiAllocatePool(UINTN size, VOID** buffer) {
  return (*Services())->AllocatePool(Services(), size, buffer);
}
VOID* AllocatePool(UINTN size) {
  VOID* buffer = nullptr;
  return EFI_ERROR(PeiAllocatePool(size, &buffer)) ? nullptr : buffer;
}
VOID* AllocateZeroPool(UINTN size) {
  VOID* buffer = AllocatePool(size);
  // The clear is skipped after a failed allocation, so the caller gets nullptr and must check for
  // it.
  if (buffer != nullptr) ZeroMem(buffer, size);
  return buffer;
}
EFI_STATUS PeiReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                               UINT32 instance, const EFI_GUID* callerId,
                               const EFI_STATUS_CODE_DATA* data) {
  const EFI_PEI_SERVICES* table = *Services();
  // An empty ReportStatusCode slot is answered with EFI_UNSUPPORTED instead of being called, so
  // reporting an error cannot itself crash the boot.
  if (table->ReportStatusCode == nullptr) return EFI_UNSUPPORTED;
  return table->ReportStatusCode(Services(), type, value, instance, callerId, data);
}
void PeiResetSystem2(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, VOID* data) {
  (*Services())->ResetSystem2(type, status, dataSize, data);
}

VOID* GetHobList() {
  VOID* list = nullptr;
  return EFI_ERROR(PeiGetHobList(&list)) ? nullptr : list;
}

namespace {
// A HOB's length covers at least its header and keeps the next HOB 8-byte aligned; a
// HOB that breaks either makes the rest of the list unreadable.
bool HobLengthSound(const EFI_HOB_GENERIC_HEADER* hob, UINTN minimum) {
  // The second test wants a multiple of 8: a length of 24 passes, 20 does not.
  return hob->HobLength >= minimum && (hob->HobLength & 7) == 0;
}
}  // namespace

// The search includes hobStart itself. To continue after a hit, pass NextHob(hit); passing the hit
// again returns the same HOB. A null hobStart, as GetHobList gives on failure, yields nullptr.
VOID* GetNextHob(UINT16 type, const VOID* hobStart) {
  const auto* hob = static_cast<const EFI_HOB_GENERIC_HEADER*>(hobStart);
  while (hob != nullptr && hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    // Checked before the length is used to step on: a length of 0 would keep the walk on this HOB
    // forever.
    if (!HobLengthSound(hob, sizeof(EFI_HOB_GENERIC_HEADER))) return nullptr;  // corrupt list
    if (hob->HobType == type) return const_cast<EFI_HOB_GENERIC_HEADER*>(hob);
    hob = NextHob(hob);
  }
  return nullptr;
}

VOID* GetFirstHob(UINT16 type) { return GetNextHob(type, GetHobList()); }

// Like GetNextHob, this may return hobStart itself. It returns the HOB, not its data, which begins
// sizeof(EFI_HOB_GUID_TYPE) bytes further on.
VOID* GetNextGuidHob(const EFI_GUID* guid, const VOID* hobStart) {
  const VOID* hob = hobStart;
  while ((hob = GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, hob)) != nullptr) {
    const auto* guidHob = static_cast<const EFI_HOB_GUID_TYPE*>(hob);
    // A GUID HOB too short for its GUID is corrupt: the walk ends there.
    if (!HobLengthSound(&guidHob->Header, sizeof(EFI_HOB_GUID_TYPE))) return nullptr;
    if (CompareGuid(&guidHob->Name, guid)) return const_cast<VOID*>(hob);
    // Without this step GetNextHob would find the same unmatched HOB again and the loop would not
    // end.
    hob = NextHob(hob);
  }
  return nullptr;
}

// The size includes the padding up to the next multiple of 8: 5 bytes of data make a 29-byte HOB,
// rounded to 32, and 8 is returned. The HOB must be at least sizeof(EFI_HOB_GUID_TYPE) long or the
// subtraction wraps; GetNextGuidHob checks this for the HOBs it returns.
UINTN GetGuidHobDataSize(const VOID* guidHob) {
  return static_cast<const EFI_HOB_GENERIC_HEADER*>(guidHob)->HobLength - sizeof(EFI_HOB_GUID_TYPE);
}

// A HOB with the right GUID but too little data is passed over and the search goes on, so a later,
// longer one can still be found.
VOID* GetFirstGuidHobOfSize(const EFI_GUID* guid, UINTN dataBytes) {
  for (VOID* hob = GetFirstGuidHob(guid); hob != nullptr;
       hob = GetNextGuidHob(guid, NextHob(hob))) {
    if (GetGuidHobDataSize(hob) >= dataBytes) return hob;
  }
  return nullptr;
}

VOID* GetFirstGuidHob(const EFI_GUID* guid) { return GetNextGuidHob(guid, GetHobList()); }

// The HOB type travels as the status code's instance number. The result of the report is dropped,
// since the callers have already failed.
void ReportHobNotCreated(UINT16 type) {
  PeiReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, kStatusHobNotCreated, type, nullptr,
                      nullptr);
}

VOID* CreateReportedHob(UINT16 type, UINT16 length) {
  VOID* raw = nullptr;
  // A success status with a null HOB counts as a failure too, so a non-null result can be written
  // to without a further check.
  if (EFI_ERROR(PeiCreateHob(type, length, &raw)) || raw == nullptr) {
    ReportHobNotCreated(type);
    return nullptr;
  }
  return raw;
}

void BuildResourceDescriptorHob(EFI_RESOURCE_TYPE type, EFI_RESOURCE_ATTRIBUTE_TYPE attributes,
                                EFI_PHYSICAL_ADDRESS start, UINT64 length) {
  VOID* raw =
      CreateReportedHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR));
  // Nothing is returned to the caller; the status code sent by CreateReportedHob is the sole sign
  // that the range was not recorded.
  if (raw == nullptr) return;
  auto* hob = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(raw);
  ZeroMem(&hob->Owner, sizeof(hob->Owner));
  hob->ResourceType = type;
  hob->ResourceAttribute = attributes;
  hob->PhysicalStart = start;
  hob->ResourceLength = length;
}

void BuildMemoryAllocationHob(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_MEMORY_TYPE type) {
  VOID* raw = CreateReportedHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION));
  if (raw == nullptr) return;
  auto* hob = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(raw);
  // Clears the whole descriptor first, so that the parts not assigned below, such as its name
  // GUID, do not keep old memory contents.
  ZeroMem(&hob->AllocDescriptor, sizeof(hob->AllocDescriptor));
  hob->AllocDescriptor.MemoryBaseAddress = base;
  hob->AllocDescriptor.MemoryLength = length;
  hob->AllocDescriptor.MemoryType = type;
}

VOID* BuildGuidHob(const EFI_GUID* guid, UINTN dataLength) {
  // A HOB's length field is 16 bits and the core rounds it up to 8.
  if (dataLength > 0xFFF8u - sizeof(EFI_HOB_GUID_TYPE)) {
    // The limit is tested before the cast to UINT16 below, which would cut a larger sum down to a
    // small, plausible length. With the 24-byte header the largest accepted dataLength is 0xFFE0,
    // for a HOB of 0xFFF8 bytes.
    ReportHobNotCreated(EFI_HOB_TYPE_GUID_EXTENSION);
    return nullptr;
  }
  VOID* raw = CreateReportedHob(EFI_HOB_TYPE_GUID_EXTENSION,
                                static_cast<UINT16>(sizeof(EFI_HOB_GUID_TYPE) + dataLength));
  if (raw == nullptr) return nullptr;
  auto* hob = static_cast<EFI_HOB_GUID_TYPE*>(raw);
  CopyGuid(&hob->Name, guid);
  // Points at the data just behind the GUID. These bytes are not cleared here, so the caller must
  // fill all it wants read later.
  return hob + 1;
}

VOID* BuildGuidDataHob(const EFI_GUID* guid, const VOID* data, UINTN dataLength) {
  VOID* dest = BuildGuidHob(guid, dataLength);
  if (dest != nullptr) CopyMem(dest, data, dataLength);
  return dest;
}

// The PEI services table, PPI and notify descriptors (PI volume 1, IA32 binding).
#pragma once

#include "pi/uefi_base.h"

// These declarations describe the table through which a PEI module reaches the core: it receives a
// pointer to the table pointer and calls a service through its slot, usually passing that same
// double pointer back. Interfaces travel as descriptors that pair a GUID with a pointer; one
// module installs them, others locate them or register a notification. The structures are declared
// ahead because the function types mention the table that is itself built from those function
// types.
struct EFI_PEI_SERVICES;
struct EFI_PEI_PPI_DESCRIPTOR;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

// Descriptor flags.
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PIC = 0x00000001;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
// Mask of both notify kinds, 0x20 | 0x40 = 0x60; a non-zero result after masking marks a notify
// descriptor.
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES = 0x00000060;
// Lists have no count, so the core walks an array until it meets this bit. The last or sole entry
// must carry it, as in 0x80000010 for a single PPI; without it the walk runs past the array.
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

// The core records pointers to installed descriptors rather than copies, so the descriptor, its
// GUID and the interface must outlive the installing call and cannot sit on its stack.
struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID* Guid;
  VOID* Ppi;
};
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);

// Ppi is the interface whose installation triggered the call, and NotifyDescriptor is the one that
// was registered, so one function can serve several GUIDs by checking it.
typedef EFI_STATUS(EFIAPI* EFI_PEIM_NOTIFY_ENTRY_POINT)(const EFI_PEI_SERVICES** PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                                        VOID* Ppi);

// Same shape as the PPI descriptor, with a function in the third word; Flags tells the two apart.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID* Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12);
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 8);

struct alignas(8) EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// Read as little-endian bytes the value is 50 45 49 20 53 45 52 56, which spells the text in
// memory order.
constexpr UINT64 PEI_SERVICES_SIGNATURE = 0x5652455320494550ull;  // "PEI SERV"

typedef const EFI_PEI_SERVICES** PeiServicesPtr;

typedef EFI_STATUS(EFIAPI* EFI_PEI_INSTALL_PPI)(PeiServicesPtr, const EFI_PEI_PPI_DESCRIPTOR*);
typedef EFI_STATUS(EFIAPI* EFI_PEI_REINSTALL_PPI)(PeiServicesPtr, const EFI_PEI_PPI_DESCRIPTOR*,
                                                  const EFI_PEI_PPI_DESCRIPTOR*);
// The UINTN is a zero-based instance number among PPIs with the same GUID; counting up until
// EFI_NOT_FOUND visits each of them.
typedef EFI_STATUS(EFIAPI* EFI_PEI_LOCATE_PPI)(PeiServicesPtr, const EFI_GUID*, UINTN,
                                               EFI_PEI_PPI_DESCRIPTOR**, VOID**);
typedef EFI_STATUS(EFIAPI* EFI_PEI_NOTIFY_PPI)(PeiServicesPtr, const EFI_PEI_NOTIFY_DESCRIPTOR*);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_BOOT_MODE)(PeiServicesPtr, EFI_BOOT_MODE*);
typedef EFI_STATUS(EFIAPI* EFI_PEI_SET_BOOT_MODE)(PeiServicesPtr, EFI_BOOT_MODE);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_HOB_LIST)(PeiServicesPtr, VOID**);
// Length includes the headers: 16 data bytes in a GUID block need 24 + 16 = 40. The core fills in
// the generic header; the caller writes the GUID and the data.
typedef EFI_STATUS(EFIAPI* EFI_PEI_CREATE_HOB)(PeiServicesPtr, UINT16 Type, UINT16 Length,
                                               VOID** Hob);
// Announces permanent memory. The core moves over to it after the calling module returns, so
// pointers into temporary memory must not be kept across that move.
typedef EFI_STATUS(EFIAPI* EFI_PEI_INSTALL_PEI_MEMORY)(PeiServicesPtr, EFI_PHYSICAL_ADDRESS,
                                                       UINT64);
// The UINTN counts 4 KiB pages, not bytes, and the address comes back as 64 bits even on IA32.
typedef EFI_STATUS(EFIAPI* EFI_PEI_ALLOCATE_PAGES)(PeiServicesPtr, EFI_MEMORY_TYPE, UINTN,
                                                   EFI_PHYSICAL_ADDRESS*);
// Pool memory is carved out of the HOB list, so the 16-bit HobLength limits one request to less
// than 64 KiB; larger buffers need AllocatePages.
typedef EFI_STATUS(EFIAPI* EFI_PEI_ALLOCATE_POOL)(PeiServicesPtr, UINTN, VOID**);
// Source is not const, so a caller copying from constant data has to cast.
typedef VOID(EFIAPI* EFI_PEI_COPY_MEM)(VOID* Destination, VOID* Source, UINTN Length);
// The size comes before the value, the reverse of memset.
typedef VOID(EFIAPI* EFI_PEI_SET_MEM)(VOID* Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS(EFIAPI* EFI_PEI_REPORT_STATUS_CODE)(PeiServicesPtr, EFI_STATUS_CODE_TYPE,
                                                       EFI_STATUS_CODE_VALUE, UINT32 Instance,
                                                       const EFI_GUID* CallerId,
                                                       const EFI_STATUS_CODE_DATA* Data);
typedef EFI_STATUS(EFIAPI* EFI_PEI_RESET_SYSTEM)(PeiServicesPtr);
// Unlike the older reset call it takes no services pointer and returns no status.
typedef VOID(EFIAPI* EFI_PEI_RESET2_SYSTEM)(EFI_RESET_TYPE, EFI_STATUS, UINTN DataSize,
                                            VOID* ResetData);
typedef VOID* EFI_PEI_UNUSED_SERVICE;  // firmware-volume, shadow and page-freeing slots

// Slot order is fixed by PI; the module only calls the slots it names.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  // Unnamed-signature slots still occupy 4 bytes each: CreateHob at 0x34 plus itself and these
  // three puts InstallPeiMemory at 0x44.
  EFI_PEI_UNUSED_SERVICE FfsFindNextVolume;
  EFI_PEI_UNUSED_SERVICE FfsFindNextFile;
  EFI_PEI_UNUSED_SERVICE FfsFindSectionData;
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  EFI_PEI_RESET_SYSTEM ResetSystem;
  // This slot and the next hold pointers to interface structures, not functions.
  VOID* CpuIo;
  VOID* PciCfg;
  EFI_PEI_UNUSED_SERVICE FfsFindFileByName;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo;
  EFI_PEI_UNUSED_SERVICE FfsGetVolumeInfo;
  EFI_PEI_UNUSED_SERVICE RegisterForShadow;
  EFI_PEI_UNUSED_SERVICE FindSectionData3;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo2;
  EFI_PEI_RESET2_SYSTEM ResetSystem2;
  EFI_PEI_UNUSED_SERVICE FreePages;
};
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18);
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 0x24);
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 0x34);
static_assert(offsetof(EFI_PEI_SERVICES, InstallPeiMemory) == 0x44);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 0x4C);
static_assert(offsetof(EFI_PEI_SERVICES, ReportStatusCode) == 0x58);
static_assert(offsetof(EFI_PEI_SERVICES, ResetSystem2) == 0x80);
// 0x88 is a multiple of the header's 8-byte alignment, so no tail padding is added.
static_assert(sizeof(EFI_PEI_SERVICES) == 0x88);

// The PEI reset PPIs through which the core's ResetSystem and ResetSystem2 go.
struct EFI_PEI_RESET_PPI {
  EFI_PEI_RESET_SYSTEM ResetSystem;
};
// The member shares its name with the one in EFI_PEI_RESET_PPI but has a different signature, so
// the two structures are not interchangeable.
struct EFI_PEI_RESET2_PPI {
  EFI_PEI_RESET2_SYSTEM ResetSystem;
};

// The module's entry, called once by the PEI core.
extern "C" EFI_STATUS EFIAPI ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                              const EFI_PEI_SERVICES** PeiServices);

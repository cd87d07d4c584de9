// Hand-off block layouts (PI volume 3). 64-bit fields sit on 8-byte boundaries as in
// the platform's other modules, whatever the compiler's default for IA32.
#pragma once

#include "pi/uefi_base.h"

// Hand-off blocks form one contiguous list that passes what the PEI phase learned to later code. A
// reader takes the generic header, picks the layout from HobType and steps HobLength bytes to the
// next block until it meets the end-of-list type. The layouts here are fixed by PI and read by
// separately built modules, so the assertions pin sizes and offsets at compile time.
constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
constexpr UINT16 EFI_HOB_TYPE_FV = 0x0005;
constexpr UINT16 EFI_HOB_TYPE_CPU = 0x0006;
constexpr UINT16 EFI_HOB_TYPE_MEMORY_POOL = 0x0007;
constexpr UINT16 EFI_HOB_TYPE_UNUSED = 0xFFFE;
constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

// HobLength counts the whole block, this header included, and PI keeps it a multiple of 8, so the
// next header stays aligned. Being 16 bits wide, it keeps a single block below 64 KiB.
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

constexpr UINT32 EFI_HOB_HANDOFF_TABLE_VERSION = 0x0009;

// This is the first block of the list. The header (8), Version (4) and BootMode (4) fill 16 bytes,
// so the five addresses start aligned and end at 56.
struct alignas(8) EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  alignas(8) EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  alignas(8) EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  alignas(8) EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  alignas(8) EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  // PI counts the end-of-list block as part of the list; this address moves up as blocks are
  // added.
  alignas(8) EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 12);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48);

// The explicit alignment matters because some IA32 compilers align 64-bit members to 4 bytes,
// which would let the structure land on a different boundary inside another one.
struct alignas(8) EFI_HOB_MEMORY_ALLOCATION_HEADER {
  EFI_GUID Name;
  alignas(8) EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
  alignas(8) UINT64 MemoryLength;
  EFI_MEMORY_TYPE MemoryType;
  UINT8 Reserved[4];
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_HEADER) == 40);

struct alignas(8) EFI_HOB_MEMORY_ALLOCATION {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION) == 48);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryBaseAddress) == 24);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryType) == 40);

// Resource types and attributes.
typedef UINT32 EFI_RESOURCE_TYPE;
typedef UINT32 EFI_RESOURCE_ATTRIBUTE_TYPE;
constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_SYSTEM_MEMORY = 0x00;
constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_MEMORY_MAPPED_IO = 0x01;
constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_IO = 0x02;
constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_FIRMWARE_DEVICE = 0x03;
constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_MEMORY_RESERVED = 0x05;
// Attributes are bits to be combined: present, initialized and tested memory that supports the
// four cache modes below carries 0x7 | 0x3C00 = 0x3C07. The cache bits state what the range can
// do, not how it is currently mapped.
constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_PRESENT = 0x00000001;
constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_INITIALIZED = 0x00000002;
constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_TESTED = 0x00000004;
constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE = 0x00000400;
constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE = 0x00000800;
constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE = 0x00001000;
constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE = 0x00002000;

struct alignas(8) EFI_HOB_RESOURCE_DESCRIPTOR {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  EFI_RESOURCE_TYPE ResourceType;
  EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute;
  alignas(8) EFI_PHYSICAL_ADDRESS PhysicalStart;
  alignas(8) UINT64 ResourceLength;
};
static_assert(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 48);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceType) == 24);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart) == 32);

// Data begins at offset 24, so its size is HobLength - 24, which may include padding up to the
// multiple of 8.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // data follows
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);

struct EFI_HOB_MEMORY_POOL {
  EFI_HOB_GENERIC_HEADER Header;
  // pool data follows
};
static_assert(sizeof(EFI_HOB_MEMORY_POOL) == 8);

// PI records for SMRAM reservation and the capsule hand-over of a flash-update
// boot, and the memory-type-information HOB entry. Layouts as PI defines them; the
// SMRAM descriptor block keeps its natural 8-byte alignment.
#pragma once

#include <cstddef>

#include "pi/pei_services.h"
#include "pi/uefi_base.h"

inline constexpr EFI_GUID kSmmSmramMemoryGuid = {
    0x6DADF1D1, 0xD4CC, 0x4910, {0xBB, 0x6E, 0x82, 0xB1, 0xFD, 0x80, 0xFF, 0x3D}};
inline constexpr EFI_GUID kMemoryTypeInformationGuid = {
    0x4C19049F, 0x4137, 0x4DD3, {0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA}};
inline constexpr EFI_GUID kPeiCapsulePpiGuid = {
    0x3ACF33EE, 0xD892, 0x40F4, {0xA2, 0xFC, 0x38, 0x54, 0xD2, 0xE1, 0x32, 0x3D}};

// SMRAM region states.
constexpr UINT64 EFI_SMRAM_OPEN = 0x00000001;
constexpr UINT64 EFI_SMRAM_CLOSED = 0x00000002;
constexpr UINT64 EFI_SMRAM_LOCKED = 0x00000004;
constexpr UINT64 EFI_CACHEABLE = 0x00000008;
constexpr UINT64 EFI_ALLOCATED = 0x00000010;

struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, RegionState) == 24);

struct alignas(8) EFI_SMRAM_HOB_DESCRIPTOR_BLOCK {
  UINT32 NumberOfSmmReservedRegions;
  alignas(8) EFI_SMRAM_DESCRIPTOR Descriptor[1];  // as many as the count says
};
static_assert(sizeof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK) == 40);
static_assert(offsetof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor) == 8);

// Data bytes of an SMRAM HOB holding `count` descriptors (room for one when 0).
constexpr UINT32 SmramHobDataBytes(UINT32 count) {
  return sizeof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK) +
         (count > 1 ? (count - 1) * sizeof(EFI_SMRAM_DESCRIPTOR) : 0);
}

struct EFI_MEMORY_TYPE_INFORMATION {
  UINT32 Type;
  UINT32 NumberOfPages;
};
static_assert(sizeof(EFI_MEMORY_TYPE_INFORMATION) == 8);
constexpr UINT32 kEfiMaxMemoryType = 15;  // the entry that ends the list

// Capsule PPI: gathers the capsule fragments into one block of the given memory and
// records where they went.
typedef EFI_STATUS(EFIAPI* PEI_CAPSULE_COALESCE)(PeiServicesPtr peiServices, VOID** memoryBase,
                                                 UINTN* memorySize);
typedef EFI_STATUS(EFIAPI* PEI_CAPSULE_CREATE_STATE)(PeiServicesPtr peiServices, VOID* capsuleBase,
                                                     UINTN capsuleSize);
typedef EFI_STATUS(EFIAPI* PEI_CAPSULE_CHECK_CAPSULE_UPDATE)(PeiServicesPtr peiServices);
struct PEI_CAPSULE_PPI {
  PEI_CAPSULE_COALESCE Coalesce;
  PEI_CAPSULE_CREATE_STATE CreateState;
  PEI_CAPSULE_CHECK_CAPSULE_UPDATE CheckCapsuleUpdate;
};

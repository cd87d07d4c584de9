// The record that carries the memory-initialization notification. It is handed to
// the PEI core, which passes the address of the embedded descriptor to the notify
// function, so the layout is fixed.
#pragma once

#include "pi/pei_services.h"

#pragma pack(push, 1)
struct MemoryInitLaunchRecord {
  UINT32 Signature;                            // "YEMI" in memory order
  EFI_PEI_NOTIFY_DESCRIPTOR NotifyDescriptor;  // flags 0x80000020, trigger GUID, StartMemoryInit
  UINT32 MainArgument;                         // first argument of the memory-initialization run
  UINT8 Done;                                  // set before memory initialization runs
  UINT8 Reserved[3];
};
#pragma pack(pop)
static_assert(sizeof(MemoryInitLaunchRecord) == 24);
static_assert(offsetof(MemoryInitLaunchRecord, NotifyDescriptor) == 0x04);
static_assert(offsetof(MemoryInitLaunchRecord, NotifyDescriptor.Guid) == 0x08);
static_assert(offsetof(MemoryInitLaunchRecord, NotifyDescriptor.Notify) == 0x0C);
static_assert(offsetof(MemoryInitLaunchRecord, MainArgument) == 0x10);
static_assert(offsetof(MemoryInitLaunchRecord, Done) == 0x14);

constexpr UINT32 kMemoryInitLaunchSignature = 0x494D4559;  // 'Y','E','M','I'
// Offsets seen from the notify descriptor the PEI core hands back.
constexpr UINT32 kLaunchDescriptorToMainArgument = 0x0C;
constexpr UINT32 kLaunchDescriptorToDone = 0x10;

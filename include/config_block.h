// The policy container and its configuration blocks. The container is produced by
// another module, so every field sits at a fixed offset; the rest of its header is
// not interpreted.
#pragma once

#include "pi/uefi_base.h"

#pragma pack(push, 1)

struct ConfigBlockContainerHeader {
  UINT8 Reserved0[2];
  UINT16 TotalLength;  // bytes of the whole container, header included
  UINT8 Reserved4[0x1A];
  UINT16 BlockCount;
  UINT8 Reserved20[4];
};
static_assert(sizeof(ConfigBlockContainerHeader) == 0x24);
static_assert(offsetof(ConfigBlockContainerHeader, TotalLength) == 0x02);
static_assert(offsetof(ConfigBlockContainerHeader, BlockCount) == 0x1E);

struct ConfigBlockHeader {
  UINT8 Reserved0[2];
  UINT16 BlockLength;  // bytes of the block, header included; the next block follows
  UINT8 Reserved4[4];
  EFI_GUID BlockGuid;
  UINT8 Reserved18[4];
};
static_assert(sizeof(ConfigBlockHeader) == 0x1C);
static_assert(offsetof(ConfigBlockHeader, BlockLength) == 0x02);
static_assert(offsetof(ConfigBlockHeader, BlockGuid) == 0x08);

#pragma pack(pop)

constexpr UINT32 kContainerFirstBlockOffset = 0x24;
constexpr UINT32 kConfigBlockPayloadOffset = 0x1C;

// Payload fields are named by their offset from the start of the block (header
// included) and read through these helpers, so no caller depends on a struct
// layout the producer never promised.
inline UINT8 ConfigBlockRead8(const ConfigBlockHeader* block, UINT32 offset) {
  return reinterpret_cast<const UINT8*>(block)[offset];
}
inline UINT16 ConfigBlockRead16(const ConfigBlockHeader* block, UINT32 offset) {
  const UINT8* p = reinterpret_cast<const UINT8*>(block) + offset;
  return static_cast<UINT16>(p[0] | (p[1] << 8));
}
inline UINT32 ConfigBlockRead32(const ConfigBlockHeader* block, UINT32 offset) {
  const UINT8* p = reinterpret_cast<const UINT8*>(block) + offset;
  return static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8) |
         (static_cast<UINT32>(p[2]) << 16) | (static_cast<UINT32>(p[3]) << 24);
}
inline UINT64 ConfigBlockRead64(const ConfigBlockHeader* block, UINT32 offset) {
  return ConfigBlockRead32(block, offset) |
         (static_cast<UINT64>(ConfigBlockRead32(block, offset + 4)) << 32);
}
inline void ConfigBlockWrite8(ConfigBlockHeader* block, UINT32 offset, UINT8 value) {
  reinterpret_cast<UINT8*>(block)[offset] = value;
}
inline void ConfigBlockWrite16(ConfigBlockHeader* block, UINT32 offset, UINT16 value) {
  UINT8* p = reinterpret_cast<UINT8*>(block) + offset;
  p[0] = static_cast<UINT8>(value);
  p[1] = static_cast<UINT8>(value >> 8);
}
inline void ConfigBlockWrite32(ConfigBlockHeader* block, UINT32 offset, UINT32 value) {
  UINT8* p = reinterpret_cast<UINT8*>(block) + offset;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UINT8>(value >> (8 * i));
}

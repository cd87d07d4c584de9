/*
 * Computes a CRC-32 one byte at a time through a 256-entry table, where each entry is what remains
 * of its index after eight shifts through the reflected polynomial.
 */
#include "memory/core/crc32.h"

namespace {
constexpr UINT32 kCrc32Polynomial = 0xEDB88320;
constexpr UINT32 kCrc32Initial = 0xFFFFFFFF;
constexpr UINT32 kCrc32FinalXor = 0xFFFFFFFF;
}  // namespace

UINT32 ComputeCrc32(const VOID* bytes, UINT32 length) {
  UINT32 table[256];
  for (UINT32 n = 0; n < 256; ++n) {
    UINT32 c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? kCrc32Polynomial ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  const UINT8* p = static_cast<const UINT8*>(bytes);
  UINT32 crc = kCrc32Initial;
  for (UINT32 i = 0; i < length; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ kCrc32FinalXor;
}

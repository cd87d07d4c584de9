// Assembles the platform policy container from typed configuration blocks, as the
// platform's policy module would, and can make malformed containers for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "config_block.h"

namespace sim {

class PolicyBlock {
 public:
  PolicyBlock(const EFI_GUID& guid, size_t length);
  const EFI_GUID& Guid() const { return guid_; }
  std::vector<uint8_t>& Bytes() { return bytes_; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  // Payload fields by offset from the block start (header included); the block
  // grows when a field lies past its end.
  PolicyBlock& Set8(size_t offset, uint8_t v) { return Set(offset, 1, v); }
  PolicyBlock& Set16(size_t offset, uint16_t v) { return Set(offset, 2, v); }
  PolicyBlock& Set32(size_t offset, uint32_t v) { return Set(offset, 4, v); }
  PolicyBlock& Set64(size_t offset, uint64_t v) { return Set(offset, 8, v); }
  PolicyBlock& SetBytes(size_t offset, const void* data, size_t length);
  uint64_t Get(size_t offset, unsigned width) const;
  // The header's length field, when a test wants it to lie.
  std::optional<uint16_t> blockLengthOverride;

 private:
  PolicyBlock& Set(size_t offset, unsigned width, uint64_t v);
  EFI_GUID guid_;
  std::vector<uint8_t> bytes_;
};

class PolicyBuilder {
 public:
  // Adds a block of `length` bytes (header included, zero payload), or returns the
  // block already there with that GUID, grown to at least `length`.
  PolicyBlock& Block(const EFI_GUID& guid, size_t length = sizeof(ConfigBlockHeader));
  // Adds a further block even when one with the GUID exists (duplicates).
  PolicyBlock& AddBlock(const EFI_GUID& guid, size_t length);
  PolicyBlock* Find(const EFI_GUID& guid);
  void Remove(const EFI_GUID& guid);
  const std::vector<PolicyBlock>& Blocks() const { return blocks_; }

  std::vector<uint8_t> Build() const;
  std::optional<uint16_t> totalLengthOverride;
  std::optional<uint16_t> blockCountOverride;

 private:
  std::vector<PolicyBlock> blocks_;
};

}  // namespace sim

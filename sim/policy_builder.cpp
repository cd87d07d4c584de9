/*
 * Holds configuration blocks as growable byte vectors and serialises them, in the order they were
 * added, into a container header followed by the blocks. Field writes go straight into a block's
 * bytes, low byte first, at offsets that count the block header. Header lengths, GUIDs and the
 * block count are filled in only at build time, on copies, so one builder can be edited and built
 * again.
 */
#include "sim/policy_builder.h"

#include <cstring>

namespace sim {

namespace {
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

PolicyBlock::PolicyBlock(const EFI_GUID& guid, size_t length)
    : guid_(guid), bytes_(length < sizeof(ConfigBlockHeader) ? sizeof(ConfigBlockHeader) : length, 0) {}

PolicyBlock& PolicyBlock::Set(size_t offset, unsigned width, uint64_t v) {
  if (offset + width > bytes_.size()) bytes_.resize(offset + width, 0);
  for (unsigned i = 0; i < width; ++i) bytes_[offset + i] = static_cast<uint8_t>(v >> (8 * i));
  return *this;
}

PolicyBlock& PolicyBlock::SetBytes(size_t offset, const void* data, size_t length) {
  if (offset + length > bytes_.size()) bytes_.resize(offset + length, 0);
  std::memcpy(bytes_.data() + offset, data, length);
  return *this;
}

// Reading past the end does not grow the block: missing high bytes count as zero, so a 4-byte read
// with 2 bytes left returns just those 2.
uint64_t PolicyBlock::Get(size_t offset, unsigned width) const {
  uint64_t v = 0;
  for (unsigned i = 0; i < width && offset + i < bytes_.size(); ++i) {
    v |= static_cast<uint64_t>(bytes_[offset + i]) << (8 * i);
  }
  return v;
}

PolicyBlock& PolicyBuilder::Block(const EFI_GUID& guid, size_t length) {
  if (PolicyBlock* b = Find(guid)) {
    if (b->Bytes().size() < length) b->Bytes().resize(length, 0);
    return *b;
  }
  return AddBlock(guid, length);
}

PolicyBlock& PolicyBuilder::AddBlock(const EFI_GUID& guid, size_t length) {
  // Growing the vector may move the blocks, so references and pointers from earlier calls must not
  // be used after another block is added.
  blocks_.emplace_back(guid, length);
  return blocks_.back();
}

PolicyBlock* PolicyBuilder::Find(const EFI_GUID& guid) {
  for (auto& b : blocks_) {
    if (SameGuid(b.Guid(), guid)) return &b;
  }
  return nullptr;
}

void PolicyBuilder::Remove(const EFI_GUID& guid) {
  for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
    if (SameGuid(it->Guid(), guid)) {
      blocks_.erase(it);
      return;
    }
  }
}

std::vector<uint8_t> PolicyBuilder::Build() const {
  std::vector<uint8_t> out(sizeof(ConfigBlockContainerHeader), 0);
  for (const auto& b : blocks_) {
    std::vector<uint8_t> bytes = b.Bytes();
    // Blocks follow each other back to back; keep each a multiple of 4 long, as
    // the platform's policy module lays them out.
    bytes.resize((bytes.size() + 3) & ~size_t{3}, 0);
    // Cast only after the resize, which may move the bytes. The length written is the padded one:
    // a 30-byte block goes out as 32.
    auto* header = reinterpret_cast<ConfigBlockHeader*>(bytes.data());
    header->BlockLength = b.blockLengthOverride.value_or(static_cast<uint16_t>(bytes.size()));
    header->BlockGuid = b.Guid();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  auto* container = reinterpret_cast<ConfigBlockContainerHeader*>(out.data());
  container->TotalLength = totalLengthOverride.value_or(static_cast<uint16_t>(out.size()));
  container->BlockCount = blockCountOverride.value_or(static_cast<uint16_t>(blocks_.size()));
  return out;
}

}  // namespace sim

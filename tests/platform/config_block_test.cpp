// Lookup of configuration blocks in crafted policy containers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/common/policy_lookup.h"

namespace {

constexpr EFI_GUID kA = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kB = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr EFI_GUID kSentinel = {0x5E5E5E5E, 0x5E5E, 0x5E5E, {5, 5, 5, 5, 5, 5, 5, 5}};

// A container laid out by hand: header, then blocks at the given offsets.
struct Crafted {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x200, 0);
  void Header(uint16_t totalLength, uint16_t blockCount) {
    std::memcpy(&bytes[0x02], &totalLength, 2);
    std::memcpy(&bytes[0x1E], &blockCount, 2);
  }
  void BlockAt(size_t offset, uint16_t length, const EFI_GUID& guid) {
    std::memcpy(&bytes[offset + 0x02], &length, 2);
    std::memcpy(&bytes[offset + 0x08], &guid, sizeof guid);
  }
  const ConfigBlockContainerHeader* Container() const {
    return reinterpret_cast<const ConfigBlockContainerHeader*>(bytes.data());
  }
  const ConfigBlockHeader* At(size_t offset) const {
    return reinterpret_cast<const ConfigBlockHeader*>(bytes.data() + offset);
  }
};

auto* const kUntouched = reinterpret_cast<ConfigBlockHeader*>(0xAAAAAAAA);

struct LookupCase {
  const char* name;
  uint16_t totalLength;
  uint16_t blockCount;
  std::vector<std::pair<size_t, uint16_t>> blocks;  // offset, length; GUIDs below
  std::vector<EFI_GUID> guids;
  EFI_GUID wanted;
  EFI_STATUS status;
  long foundAt;  // offset of the expected block, or -1
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class GetConfigBlockTable : public testing::TestWithParam<LookupCase> {};

TEST_P(GetConfigBlockTable, ReturnsTheFirstMatchInsideTheContainer) {
  const LookupCase& c = GetParam();
  Crafted crafted;
  crafted.Header(c.totalLength, c.blockCount);
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    crafted.BlockAt(c.blocks[i].first, c.blocks[i].second, c.guids[i]);
  }
  ConfigBlockHeader* out = kUntouched;
  EXPECT_EQ(GetConfigBlock(crafted.Container(), &c.wanted, &out), c.status);
  if (c.foundAt >= 0) {
    EXPECT_EQ(out, crafted.At(static_cast<size_t>(c.foundAt)));
  } else {
    EXPECT_EQ(out, kUntouched) << "the output is written only on success";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Containers, GetConfigBlockTable,
    testing::Values(
        LookupCase{"duplicates_first_wins", 0x84, 3, {{0x24, 0x20}, {0x44, 0x20}, {0x64, 0x20}},
                   {kA, kB, kA}, kA, EFI_SUCCESS, 0x24},
        LookupCase{"second_block", 0x64, 2, {{0x24, 0x20}, {0x44, 0x20}}, {kA, kB}, kB,
                   EFI_SUCCESS, 0x44},
        LookupCase{"empty_container", 0x64, 0, {{0x24, 0x20}}, {kA}, kA, EFI_NOT_FOUND, -1},
        LookupCase{"total_length_below_header", 0x23, 1, {{0x24, 0x20}}, {kA}, kA, EFI_NOT_FOUND,
                   -1},
        LookupCase{"count_runs_out", 0x64, 2, {{0x24, 0x20}, {0x44, 0x20}}, {kA, kB}, kSentinel,
                   EFI_NOT_FOUND, -1},
        // Five blocks claimed, two fit: the walk stops at the first block outside.
        LookupCase{"count_larger_than_fits", 0x63, 5, {{0x24, 0x20}, {0x44, 0x20}, {0x64, 0x20}},
                   {kA, kB, kSentinel}, kSentinel, EFI_NOT_FOUND, -1},
        // A third block starting exactly at TotalLength lies wholly outside the container.
        LookupCase{"block_at_total_length_not_examined", 0x64, 3,
                   {{0x24, 0x20}, {0x44, 0x20}, {0x64, 0x20}}, {kA, kB, kSentinel}, kSentinel,
                   EFI_NOT_FOUND, -1},
        // A header straddling the end of the container is not read.
        LookupCase{"header_straddles_end", 0x70, 3, {{0x24, 0x20}, {0x44, 0x20}, {0x64, 0x20}},
                   {kA, kB, kSentinel}, kSentinel, EFI_NOT_FOUND, -1},
        // A zero length would re-examine the same block; the walk stops instead.
        LookupCase{"zero_block_length_stops", 0x84, 3, {{0x24, 0x00}, {0x44, 0x20}}, {kA, kB}, kB,
                   EFI_NOT_FOUND, -1},
        LookupCase{"short_block_length_stops", 0x84, 3, {{0x24, 0x10}, {0x34, 0x20}}, {kA, kB}, kB,
                   EFI_NOT_FOUND, -1},
        LookupCase{"last_block_whole_header_inside", 0x80, 3,
                   {{0x24, 0x20}, {0x44, 0x20}, {0x64, 0x1C}}, {kA, kB, kSentinel}, kSentinel,
                   EFI_SUCCESS, 0x64}),
    [](const testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

}  // namespace

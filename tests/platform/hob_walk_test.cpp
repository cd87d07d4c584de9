// Walking crafted HOB lists: a corrupt length ends the walk instead of looping on one
// HOB or stepping onto misaligned bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pi/hob.h"
#include "platform/platform.h"

namespace {

constexpr EFI_GUID kWanted = {0x1234ABCD, 0x1111, 0x2222, {3, 3, 3, 3, 3, 3, 3, 3}};
constexpr EFI_GUID kOther = {0x5E5E5E5E, 0x5E5E, 0x5E5E, {5, 5, 5, 5, 5, 5, 5, 5}};

// A HOB list laid out by hand in an 8-byte aligned buffer.
struct CraftedList {
  std::vector<UINT64> words = std::vector<UINT64>(64, 0);
  size_t used = 0;  // bytes
  UINT8* Bytes() { return reinterpret_cast<UINT8*>(words.data()); }
  // A HOB of the given type and declared length; `advance` bytes are used in the
  // buffer (the declared length when that is a sound one).
  size_t Add(UINT16 type, UINT16 length, const EFI_GUID* guid, size_t advance) {
    const size_t at = used;
    std::memcpy(Bytes() + at, &type, 2);
    std::memcpy(Bytes() + at + 2, &length, 2);
    if (guid) std::memcpy(Bytes() + at + 8, guid, sizeof *guid);
    used += advance;
    return at;
  }
  size_t Guid(UINT16 length, const EFI_GUID& guid) {
    return Add(EFI_HOB_TYPE_GUID_EXTENSION, length, &guid, length >= 24 ? length : 24);
  }
  void End() { Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8, nullptr, 8); }
  VOID* At(size_t offset) { return Bytes() + offset; }
};

TEST(HobWalk, FindsEachGuidHobOfASoundList) {
  CraftedList list;
  list.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48, nullptr, 48);
  const size_t first = list.Guid(32, kWanted);
  list.Guid(24, kOther);
  const size_t second = list.Guid(40, kWanted);
  list.End();
  VOID* hob = GetNextGuidHob(&kWanted, list.At(0));
  EXPECT_EQ(hob, list.At(first));
  EXPECT_EQ(GetGuidHobDataSize(hob), 8u);
  hob = GetNextGuidHob(&kWanted, NextHob(hob));
  EXPECT_EQ(hob, list.At(second));
  EXPECT_EQ(GetNextGuidHob(&kWanted, NextHob(hob)), nullptr);
}

// Each of these lengths, on a HOB before the wanted one, leaves the rest of the list
// unreadable: the walk ends with nothing found (length 0 used to repeat forever).
class CorruptLength : public testing::TestWithParam<UINT16> {};

TEST_P(CorruptLength, EndsTheGuidWalk) {
  CraftedList list;
  list.Guid(GetParam(), kOther);
  list.Guid(32, kWanted);
  list.End();
  EXPECT_EQ(GetNextGuidHob(&kWanted, list.At(0)), nullptr);
}

TEST_P(CorruptLength, IsNeverReturnedAsAHobOfTheType) {
  CraftedList list;
  list.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GetParam(), nullptr, 48);
  list.End();
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, list.At(0)), nullptr);
}

// 0 and 1-7 do not hold a header; 28 and 33 would put the next HOB off its 8-byte
// boundary.
INSTANTIATE_TEST_SUITE_P(Lengths, CorruptLength, testing::Values(0, 1, 4, 7, 28, 33));

TEST(HobWalk, AGuidHobTooShortForItsGuidEndsTheWalk) {
  CraftedList list;
  list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 16, &kOther, 16);
  list.Guid(32, kWanted);
  list.End();
  EXPECT_EQ(GetNextGuidHob(&kWanted, list.At(0)), nullptr);
}

}  // namespace

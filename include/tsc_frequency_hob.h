// The time-stamp counter's frequency, measured once per boot and kept in a GUID HOB
// that later firmware modules also read.
#pragma once

#include "pi/hob.h"

inline constexpr EFI_GUID kTscFrequencyHobGuid = {
    0xDBA6A7E3, 0xBB57, 0x4BE7, {0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87}};

#pragma pack(push, 1)
struct TscFrequencyHob {
  EFI_HOB_GUID_TYPE Header;  // type 0x0004, length 32, name kTscFrequencyHobGuid
  UINT64 FrequencyHz;
};
#pragma pack(pop)
static_assert(sizeof(TscFrequencyHob) == 32);
static_assert(offsetof(TscFrequencyHob, Header.Header.HobType) == 0);
static_assert(offsetof(TscFrequencyHob, Header.Header.HobLength) == 2);
static_assert(offsetof(TscFrequencyHob, Header.Name) == 8);
static_assert(offsetof(TscFrequencyHob, FrequencyHz) == 24);

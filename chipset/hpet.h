// The hub's high-precision event timer: where its register block sits (chosen by the
// sideband bridge's address select) and the registers the module reads.
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

constexpr UINT32 kHpetBaseFirst = 0xFED00000;
constexpr UINT32 kHpetBaseStride = 0x1000;
constexpr RegField kHpetAddressSelect{0, 2};

constexpr UINT32 kHpetGeneralConfig = 0x10;
constexpr UINT32 kHpetGeneralConfigEnable = 1u << 0;
constexpr UINT32 kHpetMainCounter = 0xF0;  // low 32 bits
constexpr UINT32 kHpetTicksPerMicroSecond = 24;

// *base := the block's address from 0:31.1+0x60 bits 0-1.
EFI_STATUS GetHpetBase(UINT32* base);

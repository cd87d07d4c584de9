// The hub end of the processor-to-chipset link: private port 0xEF.
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

constexpr UINT8 kHubLinkPort = 0xEF;
constexpr UINT16 kHubLinkVcControl[3] = {0x2014, 0x2020, 0x2040};  // channel 0, 1, 2
// Each status register sits 6 bytes above its channel's control register, for example 0x2014 + 6 =
// 0x201A, so both arrays must stay in channel order.
constexpr UINT16 kHubLinkVcStatus[3] = {0x201A, 0x2026, 0x2046};   // 16 bits
// As an AND mask this clears bits 1-7 and 24-27 and leaves bit 0 alone.
constexpr UINT32 kHubLinkVcControlKeep = 0xF0FFFF01;
constexpr UINT32 kHubLinkVcIdMask = 0x0F;
constexpr UINT16 kHubLinkVcNegotiationPending = 1u << 1;
constexpr UINT16 kHubLinkSupportedSpeed = 0x21A4;  // bits 0-3, read as a byte
constexpr UINT16 kHubLinkCurrentSpeed = 0x21AA;    // 16 bits, bits 0-3
constexpr UINT16 kHubLinkTargetSpeed = 0x21B0;     // bits 0-3
constexpr RegField kHubLinkSpeedField{0, 4};
constexpr UINT16 kHubLinkSpeedSettingA = 0x21BC;
constexpr UINT16 kHubLinkSpeedSettingB = 0x21C0;
// Clears bits 4-7 and 24-27; ORing in the value below then sets bits 8-10 and 24-26.
constexpr UINT32 kHubLinkSpeedSettingKeep = 0xF0FFFF0F;
constexpr UINT32 kHubLinkSpeedSettingValue = 0x07000700;
constexpr UINT16 kHubLinkSpeedControl = 0x2338;
constexpr UINT32 kHubLinkSpeedControlBit9 = 1u << 9;
constexpr UINT16 kHubLinkSpeed3Control = 0x2450;
constexpr UINT32 kHubLinkSpeed3ControlBit16 = 1u << 16;

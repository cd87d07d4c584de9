// Fields of the configuration blocks the hub's policy phase reads (offsets from the
// block's start, header included).
#pragma once

#include "pi/uefi_base.h"

// PowerManagementConfigBlock
constexpr UINT32 kPowerManagementAcpiIoBaseOffset = 0x1C;  // 16 bits
constexpr UINT32 kPowerManagementFlagsOffset = 0x20;       // 32 bits
constexpr UINT32 kPowerManagementFlagLinkControl = 1u << 0;
constexpr UINT32 kPowerManagementBlockMinLength = 0x24;

// WatchdogConfigBlock
constexpr UINT32 kWatchdogPolicyFlagsOffset = 0x1C;  // 32 bits
constexpr UINT32 kWatchdogPolicyFlagRewrite = 1u << 0;
constexpr UINT32 kWatchdogPolicyBlockMinLength = 0x20;

// HubRootPortConfigBlock: bit i clear disables hub root port i.
constexpr UINT32 kHubRootPortEnablesOffset = 0x1C;  // 32 bits
constexpr UINT32 kHubRootPortBlockMinLength = 0x20;

// HubPortB8ConfigBlock
constexpr UINT32 kHubPortB8FlagsOffset = 0x1C;  // 32 bits
constexpr UINT32 kHubPortB8FlagEnable = 1u << 0;
constexpr UINT32 kHubPortB8BlockMinLength = 0x20;

// HpetConfigBlock
constexpr UINT32 kHpetPolicyFlagsOffset = 0x1C;  // 32 bits
constexpr UINT32 kHpetPolicyFlagStartCounter = 1u << 0;
constexpr UINT32 kHpetPolicyFlagRequesterId = 1u << 1;
constexpr UINT32 kHpetPolicyBaseOffset = 0x20;  // 32 bits; 0: the first HPET block
constexpr UINT32 kHpetPolicyBlockMinLength = 0x24;

// Port80DecodeConfigBlock
constexpr UINT32 kPort80DecodeFlagsOffset = 0x1C;  // 32 bits
constexpr UINT32 kPort80DecodeFlagKeep = 1u << 0;
constexpr UINT32 kPort80DecodeBlockMinLength = 0x20;

// The requester id in the HPET flags word: bits 8-15 bus, 16-20 device, 21-23 function.
constexpr UINT32 kHpetPolicyBusShift = 8, kHpetPolicyBusMask = 0xFF;
constexpr UINT32 kHpetPolicyDeviceShift = 16, kHpetPolicyDeviceMask = 0x1F;
constexpr UINT32 kHpetPolicyFunctionShift = 21, kHpetPolicyFunctionMask = 0x7;

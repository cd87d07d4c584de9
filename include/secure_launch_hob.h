// The secure-launch record handed to later modules, the PPIs that frame the
// pre-memory check, and the fields of the two policy blocks it reads. HOB offsets
// are from the start of the HOB (generic header and GUID included); every data byte
// starts as 0.
#pragma once

#include "pi/hob.h"
#include "pi/uefi_base.h"

inline constexpr EFI_GUID kSecureLaunchHobGuid = {
    0x2986883F, 0x88E0, 0x48D0, {0x4B, 0x82, 0x20, 0xC2, 0x69, 0x48, 0xDD, 0xAC}};
// Installed when the pre-memory check starts (SecureLaunchDonePpi marks its end).
inline constexpr EFI_GUID kSecureLaunchBeginPpiGuid = {
    0x5B7E2C41, 0x3A96, 0x4D0F, {0x8E, 0x17, 0xC4, 0x2B, 0x90, 0x6D, 0x51, 0xA3}};
// Installed by the platform's TPM module when the TPM came up initialized.
inline constexpr EFI_GUID kTpmInitializedPpiGuid = {
    0xE3A19D06, 0x74C2, 0x4B58, {0x9F, 0x31, 0x0D, 0x8A, 0x6E, 0x25, 0xB7, 0x4C}};
// PI: the PEI core installs it when the PEI phase ends.
inline constexpr EFI_GUID kEndOfPeiPhasePpiGuid = {
    0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};

#pragma pack(push, 1)

struct SecureLaunchHob {
  EFI_HOB_GUID_TYPE Header;
  UINT32 Setting1C;
  UINT32 Reserved28;
  UINT32 Setting20;
  UINT32 Reserved36;
  UINT64 RegionBase;
  UINT32 Setting24;
  UINT32 Reserved52;
  UINT64 ModuleAddress;
  UINT64 ModuleSize;  // the policy's +0x50 until preparation stores the size in bytes
  UINT8 Reserved72[16];
  UINT32 Setting54;
  UINT32 Reserved92;
  UINT32 Setting38;
  UINT32 Setting3C;
  UINT32 Setting30;
  UINT32 Setting34;
  UINT32 Flags;
  UINT32 Reserved116;
  UINT64 SecondAddress;
  UINT8 Reserved128[32];
  UINT32 AcpiBaseAndCapabilities;
};
static_assert(sizeof(SecureLaunchHob) == 164);
static_assert(offsetof(SecureLaunchHob, Setting1C) == 24);
static_assert(offsetof(SecureLaunchHob, Setting20) == 32);
static_assert(offsetof(SecureLaunchHob, RegionBase) == 40);
static_assert(offsetof(SecureLaunchHob, Setting24) == 48);
static_assert(offsetof(SecureLaunchHob, ModuleAddress) == 56);
static_assert(offsetof(SecureLaunchHob, ModuleSize) == 64);
static_assert(offsetof(SecureLaunchHob, Setting54) == 88);
static_assert(offsetof(SecureLaunchHob, Setting38) == 96);
static_assert(offsetof(SecureLaunchHob, Setting3C) == 100);
static_assert(offsetof(SecureLaunchHob, Setting30) == 104);
static_assert(offsetof(SecureLaunchHob, Setting34) == 108);
static_assert(offsetof(SecureLaunchHob, Flags) == 112);
static_assert(offsetof(SecureLaunchHob, SecondAddress) == 120);
static_assert(offsetof(SecureLaunchHob, AcpiBaseAndCapabilities) == 160);

#pragma pack(pop)

constexpr UINT32 kSecureLaunchHobDataBytes = sizeof(SecureLaunchHob) - sizeof(EFI_HOB_GUID_TYPE);
constexpr UINT32 kSecureLaunchFlagNoTpmInitializedPpi = 1u << 2;
// AcpiBaseAndCapabilities: bits 0-15 the ACPI I/O base, then the capability bits.
constexpr UINT32 kSecureLaunchAcpiBaseMask = 0xFFFF;
constexpr UINT32 kSecureLaunchChipsetCapable = 1u << 16;
constexpr UINT32 kSecureLaunchEnabled = 1u << 17;
constexpr UINT32 kSecureLaunchSecurityBit7 = 1u << 18;
constexpr UINT32 kSecureLaunchSecurityBit8 = 1u << 19;
constexpr UINT32 kSecureLaunchProcessorCapable = 1u << 20;

// SecureLaunchConfigBlock fields copied into the record (32 bits each).
constexpr UINT32 kSecureLaunchSetting1C = 0x1C, kSecureLaunchSetting20 = 0x20,
                 kSecureLaunchSetting24 = 0x24, kSecureLaunchRegionBaseLow = 0x28,
                 kSecureLaunchRegionBaseHigh = 0x2C, kSecureLaunchSetting30 = 0x30,
                 kSecureLaunchSetting34 = 0x34, kSecureLaunchSetting38 = 0x38,
                 kSecureLaunchSetting3C = 0x3C, kSecureLaunchSecondAddressLow = 0x40,
                 kSecureLaunchSecondAddressHigh = 0x44, kSecureLaunchModuleAddressLow = 0x48,
                 kSecureLaunchModuleAddressHigh = 0x4C, kSecureLaunchSetting50 = 0x50,
                 kSecureLaunchSetting54 = 0x54;
constexpr UINT32 kSecureLaunchRecordMinLength = 0x58;
// ProcessorSecurityConfigBlock +0x24 bits 7 and 8 (bit 2 enables the launch).
constexpr UINT32 kProcessorSecurityFlagBit7 = 1u << 7;
constexpr UINT32 kProcessorSecurityFlagBit8 = 1u << 8;

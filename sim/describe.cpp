/*
 * Turns GUIDs and hand-off blocks (HOBs) into text. ListHobs walks a HOB list by the length in
 * each header and returns pointers into it, so the list must outlive the result. DescribeHob takes
 * one such header, casts it to the structure its type implies and formats the fields. For a GUID
 * extension it adds the name from GuidName and, for three known payloads, a decoded tail from
 * DescribeGuidHobData. No state is kept between calls.
 */
#include "sim/describe.h"

#include <cstdio>
#include <cstring>

#include "config_block_guids.h"
#include "host_bridge_hobs.h"
#include "memory_result_hobs.h"
#include "pi/ppi_guids.h"
#include "pi/smbus2_ppi.h"
#include "pi/smram_capsule.h"
#include "smbus_device_map_hob.h"
#include "tsc_frequency_hob.h"

namespace sim {

// The digit count is a minimum, padded with zeros, and never cuts a value: Hex(5, 2) gives 0x05,
// Hex(0x1234, 2) gives 0x1234, and 0 digits means no padding. The buffer has room for up to 29
// digits after the prefix.
std::string Hex(uint64_t value, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return buf;
}

std::string GuidToString(const EFI_GUID& g) {
  char buf[48];
  // The first three fields print as integers, the last eight bytes in memory order, two before the
  // final dash and six after it. The 36 characters and the terminator fit in the buffer.
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::string GuidName(const EFI_GUID& guid) {
  struct Named {
    const EFI_GUID* guid;
    const char* name;
  };
  // Entries point at the GUID constants and are searched in order. A GUID without an entry is
  // still described, by its text form.
  static const Named known[] = {
      {&kMasterBootModePpiGuid, "MasterBootModePpi"},
      {&kPeiReset2PpiGuid, "Reset2Ppi"},
      {&kPeiResetPpiGuid, "ResetPpi"},
      {&kPolicyPpiGuid, "PolicyPpi"},
      {&kSiliconInitSkipPpiGuid, "SiliconInitSkipPpi"},
      {&kSecureLaunchDonePpiGuid, "SecureLaunchDonePpi"},
      {&kResetNotifyPpiGuid, "ResetNotifyPpi"},
      {&kWatchdogPpiGuid, "WatchdogPpi"},
      {&kChipsetResetPpiGuid, "ChipsetResetPpi"},
      {&kInitDoneMessageSentPpiGuid, "InitDoneMessageSentPpi"},
      {&kSpiFlashPpiGuid, "SpiFlashPpi"},
      {&kSmbus2PpiGuid, "Smbus2Ppi"},
      {&kSmbusDeviceMapHobGuid, "SmbusDeviceMapHob"},
      {&kSmbusConfigBlockGuid, "SmbusConfigBlock"},
      {&kMemoryConfigBlockGuid, "MemoryConfigBlock"},
      {&kMemoryCallbackConfigBlockGuid, "MemoryCallbackConfigBlock"},
      {&kHostBridgeMiscConfigBlockGuid, "HostBridgeMiscConfigBlock"},
      {&kGraphicsConfigBlockGuid, "GraphicsConfigBlock"},
      {&kHostBridgeStatusHobGuid, "HostBridgeStatusHob"},
      {&kHostBridgeDataHobGuid, "HostBridgeDataHob"},
      {&kSavedRootPortDataHobGuid, "SavedRootPortDataHob"},
      {&kMemoryInitPoolHobGuid, "MemoryInitPoolHob"},
      {&kMemorySavedDataHobGuid, "MemorySavedDataHob"},
      {&kMemoryInfoHobGuid, "MemoryInfoHob"},
      {&kAcpiVariableHobGuid, "AcpiVariableHob"},
      {&kSmmSmramMemoryGuid, "SmramMemoryHob"},
      {&kMemoryTypeInformationGuid, "MemoryTypeInformationHob"},
      {&kTscFrequencyHobGuid, "TscFrequencyHob"},
  };
  static const EFI_GUID kCleared = {};
  if (std::memcmp(&kCleared, &guid, sizeof guid) == 0) return "(cleared)";
  for (const auto& k : known) {
    if (std::memcmp(k.guid, &guid, sizeof guid) == 0) return k.name;
  }
  return GuidToString(guid);
}

std::vector<const EFI_HOB_GENERIC_HEADER*> ListHobs(const void* hobList) {
  std::vector<const EFI_HOB_GENERIC_HEADER*> out;
  const auto* hob = static_cast<const EFI_HOB_GENERIC_HEADER*>(hobList);
  // A length shorter than the header ends the walk, because a length of 0 would otherwise keep it
  // on the same block forever. A null list gives an empty result, and the end marker is not part
  // of it.
  while (hob != nullptr && hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST &&
         hob->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER)) {
    out.push_back(hob);
    // The length counts bytes, so the step is made on a byte pointer and not on the header type.
    hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<const uint8_t*>(hob) +
                                                          hob->HobLength);
  }
  return out;
}

namespace {

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

const char* MemoryTypeName(unsigned type) {
  // The type is the index, so the order of the names is the encoding: 0 is DDR4, 1 is DDR3, 2 is
  // LPDDR3.
  static const char* const kNames[] = {"DDR4", "DDR3", "LPDDR3"};
  return type < 3 ? kNames[type] : "unknown";
}

// What the memory HOBs say, in a line's tail.
std::string DescribeGuidHobData(const EFI_GUID& name, const void* data, size_t bytes) {
  // A payload too short for its structure falls through to the empty tail. The test is "at least"
  // because HOB lengths are rounded up to 8 bytes, so a payload may carry padding.
  if (SameGuid(name, kMemoryInfoHobGuid) && bytes >= sizeof(MemoryInfoHobData)) {
    MemoryInfoHobData info;
    // Copying into a local avoids any demand on the alignment of the payload.
    std::memcpy(&info, data, sizeof info);
    std::string text = std::string(": ") + MemoryTypeName(info.MemoryType) + " at " +
                       std::to_string(info.DataRate) + " MT/s, " + std::to_string(info.TotalMb) +
                       " MB, " + std::to_string(info.DataWidthBits) + "-bit";
    for (unsigned ch = 0; ch < 2; ++ch) {
      text += "; channel " + std::to_string(ch) + ":";
      for (unsigned d = 0; d < 2; ++d) {
        const MemoryInfoDimmEntry dimm = info.Channels[ch].Dimms[d];
        text += " " + std::to_string(dimm.CapacityMb) + " MB";
      }
    }
    return text;
  }
  if (SameGuid(name, kSmmSmramMemoryGuid) && bytes >= sizeof(UINT32)) {
    UINT32 count = 0;
    std::memcpy(&count, data, sizeof count);
    std::string text = ": " + std::to_string(count) + " region(s)";
    const size_t first = offsetof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor);
    // The stored count is bounded by the payload size, and a descriptor that does not fit whole is
    // left out. With a count of 3 and room for two, the text says 3 region(s) and lists two.
    for (UINT32 i = 0; i < count && first + (i + 1) * sizeof(EFI_SMRAM_DESCRIPTOR) <= bytes; ++i) {
      EFI_SMRAM_DESCRIPTOR d;
      std::memcpy(&d, static_cast<const uint8_t*>(data) + first + i * sizeof d, sizeof d);
      text += " [" + Hex(d.PhysicalStart, 8) + " length " + Hex(d.PhysicalSize) + " state " +
              Hex(d.RegionState, 2) + "]";
    }
    return text;
  }
  // This payload is read as a single SMRAM descriptor, of which the start and size are shown.
  if (SameGuid(name, kAcpiVariableHobGuid) && bytes >= sizeof(EFI_SMRAM_DESCRIPTOR)) {
    EFI_SMRAM_DESCRIPTOR d;
    std::memcpy(&d, data, sizeof d);
    return ": " + Hex(d.PhysicalStart, 8) + " length " + Hex(d.PhysicalSize);
  }
  return "";
}

}  // namespace

// The block must be as long as the structure of its type, since the casts read on past the generic
// header.
std::string DescribeHob(const EFI_HOB_GENERIC_HEADER* hob) {
  switch (hob->HobType) {
    case EFI_HOB_TYPE_HANDOFF: {
      const auto* h = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(hob);
      return "hand-off, boot mode " + Hex(h->BootMode, 2);
    }
    case EFI_HOB_TYPE_MEMORY_ALLOCATION: {
      const auto* h = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(hob);
      return "memory allocation " + Hex(h->AllocDescriptor.MemoryBaseAddress, 8) + " length " +
             Hex(h->AllocDescriptor.MemoryLength) + " type " +
             std::to_string(h->AllocDescriptor.MemoryType);
    }
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR: {
      const auto* h = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(hob);
      return "resource type " + std::to_string(h->ResourceType) + " attributes " +
             Hex(h->ResourceAttribute) + " " + Hex(h->PhysicalStart, 8) + " length " +
             Hex(h->ResourceLength);
    }
    case EFI_HOB_TYPE_GUID_EXTENSION: {
      const auto* h = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
      // The length includes the header and the GUID, 24 bytes together, so a length of 40 leaves
      // 16 bytes of data, which start right after the structure at h + 1.
      const size_t bytes = hob->HobLength - sizeof(EFI_HOB_GUID_TYPE);
      return "GUID " + GuidName(h->Name) + ", " + std::to_string(bytes) + " bytes" +
             DescribeGuidHobData(h->Name, h + 1, bytes);
    }
    case EFI_HOB_TYPE_MEMORY_POOL:
      return "pool, " + std::to_string(hob->HobLength - sizeof(EFI_HOB_GENERIC_HEADER)) + " bytes";
    default:
      return "type " + Hex(hob->HobType, 4) + ", " + std::to_string(hob->HobLength) + " bytes";
  }
}

}  // namespace sim

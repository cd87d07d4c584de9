/*
 * Searches a policy container, a header followed by blocks laid end to end, for the block with a
 * given GUID. LocatePolicy fetches the container from the PPI database, and GetConfigBlock steps
 * through it by each block's own length. GetConfigBlockCovering runs the same search and then
 * checks the length of the block it found. A null container may be passed straight on, since the
 * search answers it with EFI_INVALID_PARAMETER.
 */
#include "platform/common/policy_lookup.h"

#include "pi/ppi_guids.h"
#include "platform/platform.h"

EFI_STATUS GetConfigBlock(const ConfigBlockContainerHeader* container, const EFI_GUID* guid,
                          ConfigBlockHeader** block) {
  if (container == nullptr || guid == nullptr || block == nullptr) return EFI_INVALID_PARAMETER;
  if (container->BlockCount == 0) return EFI_NOT_FOUND;
  const UINT8* base = reinterpret_cast<const UINT8*>(container);
  const UINT32 total = container->TotalLength;
  UINT32 offset = 0;
  for (UINT16 index = 0; index < container->BlockCount; ++index) {
    // The container comes from another module: look at a block only when its whole
    // header lies inside the container, and stop at a length that cannot be a block.
    if (kContainerFirstBlockOffset + offset + sizeof(ConfigBlockHeader) > total) break;
    const auto* candidate =
        reinterpret_cast<const ConfigBlockHeader*>(base + kContainerFirstBlockOffset + offset);
    if (CompareGuid(&candidate->BlockGuid, guid)) {
      *block = const_cast<ConfigBlockHeader*>(candidate);
      return EFI_SUCCESS;
    }
    // A length of 0 would leave offset unchanged and compare the same block again until the count
    // ran out.
    if (candidate->BlockLength < sizeof(ConfigBlockHeader)) break;
    offset += candidate->BlockLength;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS GetConfigBlockCovering(const ConfigBlockContainerHeader* container, const EFI_GUID* guid,
                                  UINT32 minLength, ConfigBlockHeader** block) {
  ConfigBlockHeader* found = nullptr;
  // A null block is passed on as null, so that GetConfigBlock rejects it. Otherwise the result
  // goes to a local first and the caller's pointer stays untouched until the length checks pass.
  const EFI_STATUS status = GetConfigBlock(container, guid, block == nullptr ? nullptr : &found);
  if (EFI_ERROR(status)) return status;
  const UINT32 start = static_cast<UINT32>(reinterpret_cast<const UINT8*>(found) -
                                           reinterpret_cast<const UINT8*>(container));
  if (found->BlockLength < minLength || start + found->BlockLength > container->TotalLength) {
    return EFI_BAD_BUFFER_SIZE;
  }
  *block = found;
  return EFI_SUCCESS;
}

ConfigBlockContainerHeader* LocatePolicy() {
  VOID* policy = nullptr;
  if (EFI_ERROR(PeiLocatePpi(&kPolicyPpiGuid, 0, nullptr, &policy))) return nullptr;
  return static_cast<ConfigBlockContainerHeader*>(policy);
}

#pragma once

#include "config_block.h"
#include "config_block_guids.h"

// Finds the first block of the container whose GUID matches. The output is written
// only on success.
EFI_STATUS GetConfigBlock(const ConfigBlockContainerHeader* container, const EFI_GUID* guid,
                          ConfigBlockHeader** block);

// As GetConfigBlock, for a caller that reads fields up to `minLength` bytes into the
// block: a block whose length does not cover them, or that runs past the end of the
// container, is EFI_BAD_BUFFER_SIZE and is not returned.
EFI_STATUS GetConfigBlockCovering(const ConfigBlockContainerHeader* container, const EFI_GUID* guid,
                                  UINT32 minLength, ConfigBlockHeader** block);

// The policy container, as the interface of the installed PolicyPpi; nullptr when
// the policy is not installed.
ConfigBlockContainerHeader* LocatePolicy();

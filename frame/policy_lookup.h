#pragma once

#include "config_block.h"
#include "config_block_guids.h"

// Finds the first block of the container whose GUID matches. The output is written
// only on success.
EFI_STATUS GetConfigBlock(const ConfigBlockContainerHeader* container, const EFI_GUID* guid,
                          ConfigBlockHeader** block);

// The policy container, as the interface of the installed PolicyPpi; nullptr when
// the policy is not installed.
ConfigBlockContainerHeader* LocatePolicy();

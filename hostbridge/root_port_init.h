// The processor root-port flow: finds the ports and their lanes, programs the lane
// recipe and capabilities, waits for the links, detects the endpoints, equalizes the
// links (with the policy's presets or the preset search), settles the widths,
// disables the ports with nothing behind them, and records the outcome in the
// saved-root-port and host-bridge data HOBs.
#pragma once

#include "config_block.h"
#include "host_bridge_hobs.h"
#include "hostbridge/root_port_records.h"

// Bits of the 256-bit link-wait mask, by position in the port-record array.
constexpr UINT32 kLinkWaitWords = 8;

// EFI_INVALID_PARAMETER for a ProcessorPcieConfigBlock too short for the fields read;
// EFI_UNSUPPORTED / EFI_NOT_FOUND when there are no root ports to initialize; else the
// status of the final link-register step.
EFI_STATUS RootPortInitAll(ConfigBlockHeader* hostBridgeMisc, ConfigBlockHeader* processorPcie);
void RootPortApplyStaticPresets(RootPortOps* ops, const ConfigBlockHeader* policy,
                                PortRecord* ports, UINT8 count);
void RootPortWaitForEnabledLinks(RootPortOps* ops, PortRecord* ports, UINT8 count,
                                 SavedRootPortDataHob* hob);
void RootPortRetryLinkDownPorts(RootPortOps* ops, PortRecord* ports, UINT8 count);
void RootPortRetryLinkDownWithBundleBit(RootPortOps* ops, PortRecord* ports, UINT8 count);
void RootPortRetryNarrowPorts(RootPortOps* ops, PortRecord* ports, UINT8 count);
// On return mask bit i is set when port i was not seen with its link up.
void RootPortWaitForLinksUp(RootPortOps* ops, PortRecord* ports, UINT8 count, UINT8 allPorts,
                            UINT32 mask[kLinkWaitWords]);

// The processor-to-chipset link: its electrical recipe, training to the highest speed
// both ends and the policy allow, equalization at speed 3, and the virtual channels
// on both ends. The PHY recipe and the preset conversion also serve the processor's
// root ports.
#pragma once

#include "config_block.h"
#include "pi/uefi_base.h"

struct ChipsetLinkTrafficClass {
  UINT32 Channel;  // 0-2
  UINT8 TrafficClass;
};
struct ChipsetLinkChannel {
  UINT8 Enable;
  UINT8 Id;
};
struct ChipsetLinkVcTable {
  ChipsetLinkTrafficClass TrafficClasses[3];
  ChipsetLinkChannel Channels[3];
};

// Polls of the retrain and virtual-channel waits, kLinkPollMicroSeconds apart: each
// wait gives up after 20 ms and the stage goes on with the link as it is.
constexpr UINT32 kLinkPollCount = 200;
constexpr UINT32 kLinkPollMicroSeconds = 100;
// Equalization: up to 100 rounds of 1 ms for both of its conditions together.
constexpr UINT32 kLinkEqualizationRounds = 100;

EFI_STATUS ChipsetLinkInit(ConfigBlockHeader* policy);
void ChipsetLinkTrainSpeed(ConfigBlockHeader* policy, UINT32 link);
// Starts a retrain and waits (bounded) until the link reports it done; kFalse when
// the link was still training when the wait gave up.
BOOLEAN ChipsetLinkRetrain(UINT32 link);
void ChipsetLinkPackLanePresets(UINT8* set1, UINT8* set2, UINT32 link, UINT8* hints);
void ChipsetLinkEqualize(UINT32 link, const ConfigBlockHeader* policy, UINT8 speed);
void ChipsetLinkSetEqualizationBits(UINT32 link, const ConfigBlockHeader* policy);

EFI_STATUS ChipsetLinkSetupVirtualChannels(ConfigBlockHeader* policy);
EFI_STATUS ChipsetLinkProgramProcessorVcs(const ChipsetLinkVcTable* table, UINT32 link);
EFI_STATUS ChipsetLinkProgramHubVcs(const ChipsetLinkVcTable* table);

void ChipsetLinkApplyHubSpeedSettings(UINT8 speed);
void ChipsetLinkSetHubTargetSpeed2();
void ChipsetLinkSetHubTargetSpeed3();

void LinkConvertPresetToCoefficients(UINT8 preset, UINT8 fullSwing, UINT8* pre, UINT8* main,
                                     UINT8* post);
void LinkProgramPhyRecipe(UINT32 base, const UINT8* values, UINT8 valueCount, UINT8 alternate,
                          UINT8 fourLane);

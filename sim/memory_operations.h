// The 44 platform memory operations a board supplies in the memory callback
// configuration block, implemented over the simulated machine. The block holds plain
// function pointers; they reach the boot's operations object that the harness makes
// active. Each operation counts its calls; the slots the module never uses end the
// boot with a fault when called.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "memory_callbacks.h"
#include "sim/machine.h"
#include "sim/policy_builder.h"

namespace sim {

struct MemoryCallbackSettings {
  // Units of ReadTimeStamp: one microsecond of virtual time.
  uint64_t timeStampUnitPs = 1'000'000;
  std::array<uint8_t, 6> platformBytes{};
  uint32_t dramSupplyMv = 1200;
  uint32_t randomSeed = 0x2545F491;
  // SPD EEPROM contents by SMBus address (8-bit form). The EEPROMs sit on the SMBus
  // host controller's bus, and the SPD read operation reads them through it; an
  // address where no EEPROM answers delivers nothing.
  std::map<uint8_t, std::vector<uint8_t>> spdImages;
  // Data the platform keeps for the module and points at from the callback block:
  // soldered-down SPD images (512 bytes per DIMM, index 2 x channel + DIMM), lane-group
  // maps (12 bytes per channel), byte-lane maps (8 bytes per channel) and the
  // electrical settings (three reference and five target impedances, 16-bit ohms).
  // An empty vector leaves its pointer as the policy has it.
  std::vector<uint8_t> memoryDownSpd;
  std::vector<uint8_t> laneGroupMaps = {0xF0, 0x0F, 0x00, 0x33, 0xCC, 0x33, 0xCC, 0, 0, 0, 0, 0,
                                        0xF0, 0x0F, 0x00, 0x33, 0xCC, 0x33, 0xCC, 0, 0, 0, 0, 0};
  std::vector<uint8_t> byteLaneMaps = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<uint8_t> electrical = {200, 0, 120, 0, 100, 0,                 // reference ohms
                                     60,  0, 26,  0, 20,  0, 20, 0, 25, 0};  // target ohms
  // The processor mailbox's memory settings word at power-on, and whether a setting
  // written through the mailbox is still there after the reset that applies it.
  uint32_t mailboxMemorySettings = 0;
  bool mailboxSettingsSurviveReset = true;
};

class MemoryPlatformOps {
 public:
  MemoryPlatformOps(Machine& machine, const MemoryCallbackSettings& settings);

  Machine& machine;
  MemoryCallbackSettings settings;

  // Calls per slot, indexed by slot offset / 4.
  std::array<uint64_t, kPlatformOperationCount> calls{};
  uint64_t CallsAt(uint32_t slotOffset) const { return calls.at(slotOffset / 4); }

  // What the operations saw.
  struct SpdRead {
    uint32_t bootPath;
    uint32_t address;
    std::vector<SpdReadRange> ddr3, ddr4, lpddr3;
    uint32_t ddr3Bytes, ddr4Bytes, lpddr3Bytes;
    size_t bytesDelivered;
    // SMBus transactions the read made, and whether one of them failed (no
    // acknowledge, a bus error that persisted, or a controller that did not answer),
    // which ends the read of that EEPROM.
    unsigned transactions = 0;
    bool busFault = false;
  };
  std::vector<SpdRead> spdReads;
  std::vector<uint16_t> checkpoints;
  std::set<uint32_t> vetoedSwitches;
  std::vector<uint32_t> skipQueries;
  struct MailboxCall {
    bool write;
    uint32_t form, command, data;
  };
  std::vector<MailboxCall> mailboxCalls;
  uint32_t mailboxData = 0;
  uint32_t mailboxStatus = 0;
  std::vector<uint32_t> requestedDramMv;
  std::vector<uint32_t> dramResetLevels;  // 0: reset driven active
  // The DRAM devices on the reset signal and the supply (set by the platform).
  std::function<void(uint32_t level)> onDramResetPin;
  std::function<void(uint32_t mv)> onDramSupplyChange;
  // Every checkpoint the run reports, with the run's context as it hands it over.
  std::function<void(const void* context, uint16_t code)> onCheckpoint;
  uint32_t randomState;

  // ---- the operations ----
  uint64_t ReadTimeStamp();
  void ReadSpd(uint32_t bootPath, uint32_t address, uint8_t* buffer, const SpdReadRange* ddr3,
               uint32_t ddr3Bytes, const SpdReadRange* ddr4, uint32_t ddr4Bytes,
               const SpdReadRange* lpddr3, uint32_t lpddr3Bytes);
  uint32_t NextRandom();
};

// Makes `ops` the one the block's function pointers reach (nullptr: none; a call
// then ends the boot with a fault).
void SetActiveMemoryOps(MemoryPlatformOps* ops);
MemoryPlatformOps* ActiveMemoryOps();

// The board's operation for a slot, as the 32-bit pointer value the block holds.
uint32_t MemoryOperationPointer(uint32_t slotOffset);
const char* MemoryOperationName(uint32_t slotOffset);
// Writes the 44 operations into a memory callback configuration block.
void FillMemoryCallbackBlock(PolicyBlock& block);
// Points the policy's memory callback block (when it has one) at the data `ops`
// keeps for this boot.
void PublishMemoryCallbackData(MemoryPlatformOps& ops, PolicyBuilder& policy);

}  // namespace sim

// The DRAM devices behind the memory controller, one model per rank, and the
// controller blocks that talk to them: the command/address buffer run by the
// test-pattern engine, the LPDDR3 mode-register command register and the all-channel
// command. Each rank executes what reaches its pins (an odd rank of a mirrored DIMM
// sees the mirrored address and bank pins), keeps its mode registers and per-device
// VrefDQ, and checks its power-up against the JEDEC order and waits on the virtual
// clock: reset held long enough, clock enable late enough after the reset, the first
// command after tXPR, the mode registers in their order, then ZQ calibration. A rank
// whose power-up broke a rule stays uninitialized until the next reset.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/devices/memory_controller.h"
#include "sim/machine.h"

#include "sim/dram_kind.h"

namespace sim {


struct DramDimmSettings {
  unsigned ranks = 0;  // 0: empty slot
  bool addressMirror = false;
  unsigned deviceWidth = 8;
};

struct DramSettings {
  DramKind type = DramKind::Ddr4;
  std::array<std::array<DramDimmSettings, 2>, 2> dimms{};  // [channel][slot]
  // Power-up rules.
  uint64_t firstResetLowPs = 200'000'000;    // reset held after power-on
  uint64_t laterResetLowPs = 100'000;        // reset pulse while running
  uint64_t resetToCkePs = 500'000'000;       // reset released to clock enable
  uint64_t txprPs = 360'000;                 // clock enable to the first command
  uint64_t supplySettlePs = 0;               // supply change to reset release
  uint64_t lpddrCkeToResetPs = 200'000'000;  // clock enable to the MR63 reset
  uint64_t lpddrResetBusyPs = 1'000'000;     // device auto-initialization after MR63
  // Controller behaviour and faults.
  unsigned lpddrBusyReads = 2;  // polls the command register stays busy
  std::array<bool, 2> lpddrBusyStuck{};
  std::array<bool, 2> commandError{};      // the engine reports an error
  std::array<bool, 2> commandNeverDone{};  // the engine never finishes
  std::array<bool, 2> zqError{};           // ZQ commands make the engine report an error
  unsigned globalCommandReads = 2;
  bool globalCommandStuck = false;
  // LPDDR3 read data: MR0 option byte per [channel][rank][result byte], MR5 maker,
  // and the board's DQ swizzle: device bit j appears on result bit swizzle[ch][b][j].
  std::array<std::array<std::array<uint8_t, 4>, 4>, 2> lpddrMr0{};
  uint8_t lpddrMr5 = 0xFF;
  std::array<std::array<std::array<uint8_t, 8>, 4>, 2> swizzle{};
  DramSettings();
};

struct DramCommandRecord {
  uint64_t timePs;
  std::string what;  // "MRS", "ZQ", "MRW", "MRR", "RAW", "IGNORED"
  unsigned mr;
  uint32_t value;
  uint16_t deviceMask;        // 0x1FF for a rank-level command
  uint64_t delayReadsBefore;  // reads of MC 0x4340 since the previous command to the rank
};

struct DramRank {
  bool present = false;
  std::array<uint16_t, 8> mr{};        // MR0-MR6 (DDR3 MR0-MR3) and LPDDR3 MR11 in [7]
  std::array<uint8_t, 256> lpddrMr{};  // LPDDR3 mode registers by address
  std::array<uint8_t, 9> vrefDq{};     // per device: bit 6 range, bits 5:0 value
  bool vrefTraining = false;
  bool perDeviceMode = false;
  bool zqDone = false;
  unsigned zqKind = 0;  // 0 initial/long, 2 short (DDR); LPDDR3 MR10 code
  bool dllResetSeen = false;
  bool initialized = false;
  unsigned initializations = 0;
  std::vector<unsigned> mrOrder;  // mode registers written since the reset
  std::vector<std::string> violations;
  std::vector<DramCommandRecord> log;
  bool lpddrResetDone = false;
  // LPDDR3 command-address training: 41 or 48 (the mode register that entered it), 0 off.
  uint8_t caTraining = 0;
  uint64_t lpddrResetAtPs = 0;
  bool broken = false;  // a power-up rule was broken: stays uninitialized until reset
  uint64_t lastCommandPs = 0;
  uint64_t delayReadsMark = 0;
};

class DramDevices : public McWindowPart {
 public:
  DramDevices(Machine& machine, MemoryControllerWindow& mc, const DramSettings& settings);

  void OnResetPin(uint32_t level);
  // A warm reset that keeps the DRAM in self-refresh, or a resume from S3: the ranks
  // come back as they were (initialized, with their mode registers and per-device VrefDQ)
  // and tell the hooks below what they hold. Their command logs start empty.
  void KeepThroughSelfRefresh(const std::array<std::array<DramRank, 4>, 2>& kept);
  void OnSupplyChange(uint32_t mv);

  DramSettings settings;
  std::array<std::array<DramRank, 4>, 2> ranks;            // [channel][rank]
  std::vector<std::pair<uint64_t, uint32_t>> resetPinLog;  // (time, level)
  uint64_t delayReads = 0;                                 // reads of MC 0x4340 (time passing)
  std::vector<uint32_t> holdAtMrw[2];                      // MC 0x401C bit 15 at each LPDDR3 MRW
  DramRank& Rank(unsigned ch, unsigned r) { return ranks[ch][r]; }
  // The read latency (clocks) the first initialized rank of the channel holds in its
  // mode registers (DDR3/DDR4 MR0, LPDDR3 MR2); 0 when none is initialized.
  int ReadLatency(unsigned ch) const;
  // DDR4: called when device d of a rank takes a VrefDQ value (MR6 bits 0-6).
  std::function<void(unsigned ch, unsigned rank, unsigned device, uint8_t vrefDq)> onVrefDq;
  // Called when a rank takes an output-driver setting, as the DRAM holds it: DDR4 MR1
  // bits 1-2 (0 34 ohms, 1 48 ohms), DDR3 MR1 bit 1 | bit 5 << 1 (0 40 ohms, 1 34 ohms),
  // LPDDR3 MR3 bits 0-3 (1 34, 2 40, 3 48 ohms).
  std::function<void(unsigned ch, unsigned rank, int driver)> onDriverStrength;
  bool AllPresentInitialized() const;
  // Called when a rank's mode registers change.
  std::function<void(unsigned ch, unsigned rank)> onModeRegister;

 private:
  void AfterWrite(uint64_t offset, unsigned width) override;
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void RunCommandBuffer(unsigned ch);
  void Execute(unsigned ch, unsigned rank, uint32_t low, uint32_t high);
  void ModeRegisterSet(unsigned ch, unsigned rank, unsigned mr, uint16_t value, uint16_t devices,
                       bool perDeviceEntry);
  void Zq(unsigned ch, unsigned rank, bool longCal);
  bool CheckCommandTiming(unsigned ch, unsigned rank, const char* what);
  void Violation(unsigned ch, unsigned rank, const std::string& text);
  void Record(unsigned ch, unsigned rank, const char* what, unsigned mr, uint32_t value,
              uint16_t devices);
  void LpddrCommand(unsigned ch);
  void LpddrMrw(unsigned ch, unsigned rank, uint8_t mr, uint8_t data);
  uint32_t LpddrMrrResult(unsigned ch, unsigned rank, uint8_t mr);
  const std::vector<unsigned>& InitOrder() const;

  Machine& machine_;
  MemoryControllerWindow& mc_;
  std::array<std::vector<uint64_t>, 2> buffer_;
  std::array<uint32_t, 2> pendingLow_{};
  std::array<unsigned, 2> lpddrBusyLeft_{};
  std::array<unsigned, 2> globalBusyLeft_{};
  bool resetLow_ = false;
  bool everReset_ = false;
  uint64_t resetLowAtPs_ = 0;
  uint64_t resetReleasedAtPs_ = 0;
  bool resetReleased_ = false;
  bool firstPulseDone_ = false;
  uint64_t supplyChangedAtPs_ = 0;
  bool supplyChanged_ = false;
  bool ckeHigh_ = false;
  uint64_t ckeAtPs_ = 0;
};

}  // namespace sim

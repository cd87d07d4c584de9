// The DDR I/O as the controller window shows it: the data-lane register blocks with
// their broadcast copies, the I/O reset, the reference-voltage generator, and the
// decoding of the lane registers into the settings the DRAM eye model sees.
//
// Register semantics this model fixes (the firmware relies on the same choices):
// - Lane blocks: channel ch, lane b at (ch + 2b) x 0x100. A write to the channel
//   broadcast 0x3000 + 0x100 ch + reg lands in lanes 0-8 of ch; a write to the
//   all-channel copy 0x3600 + reg lands in all 18 blocks.
// - A read of a channel-broadcast address returns lane 0 of that channel; a read of
//   an all-channel address returns channel 0, lane 0. Every such read is logged
//   (broadcastReads), since a read-modify-write through a broadcast makes the lanes'
//   other bits equal to lane 0's.
// - The ParamOffsets register 0x7C applies to every rank of its lane; the rank select
//   (register 0x80 bits 20-23) only records which rank the firmware last selected.
//   ReceiveEnableOffset (bits 0-5) moves the receive enable 4 delay units per step,
//   the same step as the ReceiveEnable parameter.
// - The rank register's read reference (bits 26-31) counts two lane ReadVref steps.
// - The receive-enable sample time of a rank counts its round-trip minus IO latency
//   (MC 0x4020 / 0x4024 + 0x400 ch); the read-FIFO fields of lane register 0x6C
//   decide whether the lane's reads can come out of the FIFO at all. The command rate
//   (MC 0x401C bits 2-3, counted modulo 3: 2 clocks for 3N, 1 for 2N, 0 for 1N) moves
//   the data's arrival by the clocks it adds or takes off against the rate the
//   controller trains with (3N on DDR3 and DDR4, 1N on LPDDR3), at which the hidden
//   receive-enable targets are given.
// - Per-bit registers 0x10, 0x30, 0x50 + 4r power on as 0x88888888 (every nibble at
//   its neutral 8); every other lane register powers on as 0.
// - Write strobe position (the write-leveling model of dram_eyes.h): the rank's
//   write-cycle field of MC 0x4278 + 0x400 ch bits 2r..2r+1, the DQS delay with its
//   offset, and the clock delay of 0x180C + 0x100 ch field r; on LPDDR3 field j of the
//   command-address half whose lane-group map (lpddrClockHalf) holds the lane. The
//   field names a phase (it wraps modulo 128), the data delays do not: the clock the
//   data is timed from (DataClock) follows each change of the field by the one of its
//   two signed readings (d or d - 128) that the write strobe delays of the field's lanes
//   last moved by within the writes just before (kWithClockWrites), as the controller
//   moves the data delays with the clock right before it writes the clock; a field set without such a move (a sweep of the clock against
//   data that stays) reads as the clock within half a clock of where the moves with the
//   data left it. A boot that puts back the clock field and the write strobe delays an
//   earlier boot left (a fast or warm boot restoring its saved training) reads the clock
//   as that boot left it (Readings / RememberReadings), so the same registers time the
//   data alike in every boot. The receive enable's sample time counts from that clock
//   too (dram_eyes.h ReceiveEnableTime).
// - I/O reset, MC 0x5030 bit 24: writing 1 starts a reset; the bit reads 1 for
//   resetBusyReads reads of MC 0x5030 and 0 after them (never, when resetStuck). The
//   other bits of 0x5030 are plain storage.
// - Reference-voltage generator, MC 0x84 (channel 0, lane 0; a broadcast write that
//   reaches it counts): fields sel 0 bits 14-20, sel 1/3 bits 7-13, sel 2 bits 0-6,
//   enables 23/22/21, ready bits 30/31/29. A write that changes a field whose enable
//   bit it sets clears that field's ready bit, which then reads 0 for vrefReadyReads
//   reads of MC 0x84 (for ever when vrefNeverReady). Ready bits are the generator's:
//   writes do not change them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/devices/dram_eyes.h"
#include "sim/devices/memory_controller.h"

namespace sim {

struct DdrIoSettings {
  unsigned resetBusyReads = 2;
  bool resetStuck = false;
  unsigned vrefReadyReads = 3;
  bool vrefNeverReady = false;
};

class DdrIo : public McWindowPart {
 public:
  static constexpr uint32_t kLaneBlockBytes = 0x100;
  static constexpr uint32_t kChannelBroadcast = 0x3000;
  static constexpr uint32_t kAllChannels = 0x3600;
  static constexpr uint32_t kModeControl = 0x5030;
  static constexpr uint32_t kResetBit = 1u << 24;
  static constexpr uint32_t kGenerator = 0x84;
  // Per channel (+0x400 ch): round-trip latency, 8 bits per rank; IO latency, 4 bits
  // per rank.
  static constexpr uint32_t kRoundTripLatency = 0x4020;
  static constexpr uint32_t kIoLatency = 0x4024;

  DdrIo(MemoryControllerWindow& window, const DdrIoSettings& settings, DramKind kind);

  static uint32_t LaneAddress(unsigned ch, unsigned lane, uint32_t reg) {
    return (ch + 2 * lane) * kLaneBlockBytes + reg;
  }
  uint32_t LaneReg(unsigned ch, unsigned lane, uint32_t reg) const;

  // What the lane applies to rank r, as the eye model takes it; without the parameter
  // offsets of register 0x7C, the lane's trained settings alone.
  LaneSettings Settings(unsigned ch, unsigned r, unsigned lane, bool withOffsets = true) const;
  CommandSettings Command(unsigned ch, unsigned r) const;
  // Generator field of a selector, signed.
  int GeneratorField(unsigned sel) const;

  void AfterWrite(uint64_t offset, unsigned width) override;
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;

  DdrIoSettings settings;
  DramKind kind;
  // The trip points of the eight DQ receivers of each lane, in per-bit setting units
  // (the sense amplifiers' thresholds, SenseAmps wires them). A receiver's own offset
  // moves every decision it makes, data reads included: bit k's read reference is
  // moved by (its per-bit setting - its trip point), so the setting that calibration
  // finds at the trip point cancels the offset. Unwired, every receiver trips at the
  // neutral setting 8.
  const std::array<std::array<std::array<int, 9>, kSimLanes>, kSimChannels>* receiverTrip = nullptr;
  // DDR4: the VrefDQ offset each DRAM device holds, kept by the DRAM's mode-register
  // model; 0 at power-on.
  int dramVrefDq[kSimChannels][kSimRanks][kSimLanes] = {};
  // The output-driver setting each rank's DRAM holds (DramDevices::onDriverStrength),
  // the read eye's KnobDramDriver; 0 at power-on.
  int dramDriver[kSimChannels][kSimRanks] = {};
  // The DIMM termination knobs of each rank (KnobDimmRttWr on), kept by the DRAM model.
  int dimmTermination[kSimChannels][kSimRanks][kDimmTerminationKnobs] = {};
  // DDR4: the eyes whose seeded reference centres follow the middle of the swing that
  // the DRAMs' terminations give (wired by the platform; see DramEyes::FollowTerminations).
  DramEyes* swingEyes = nullptr;
  // LPDDR3: the clock field (0 or 1) that drives each lane, from the board's lane-group
  // maps.
  uint8_t lpddrClockHalf[kSimChannels][kSimLanes] = {};
  // The rank's clock delay as the lane sees it.
  int LaneClock(unsigned ch, unsigned r, unsigned lane) const;
  // That clock as the DRAM times the lane's data from it: the field, followed through
  // its wraps (see the register notes above).
  int DataClock(unsigned ch, unsigned r, unsigned lane) const;

  // What a boot left each clock field reading, with the write strobe delays of the
  // channel it was valid for. A later boot that puts the same field and the same
  // strobe delays back (a fast or warm boot restoring its saved training) gets the same
  // reading: the same registers time the data the same way in every boot.
  struct ClockReading {
    bool valid = false;
    int field = 0;
    int reading = 0;
    std::array<std::array<uint16_t, kSimLanes>, kSimRanks> strobes{};
  };
  using ClockReadings = std::array<std::array<ClockReading, kSimRanks>, kSimChannels>;
  ClockReadings Readings() const;
  void RememberReadings(const ClockReadings& readings) { remembered_ = readings; }

  struct BroadcastRead {
    uint32_t offset;
    unsigned width;
    uint64_t value;
  };
  std::vector<BroadcastRead> broadcastReads;
  struct ResetRecord {
    // Per channel: bit 24 of register 0x80 read 0 in every lane when the reset began.
    bool overrideClear[kSimChannels];
  };
  std::vector<ResetRecord> resets;

 private:
  void CopyToLanes(uint64_t offset, unsigned width);
  void GeneratorWritten();
  bool TouchesGenerator(uint64_t offset, unsigned width) const;
  void NoteStrobeDelays(unsigned ch, unsigned lane);
  void FollowClock(unsigned ch) const;
  void AdoptRemembered(unsigned ch) const;

  MemoryControllerWindow& window_;
  unsigned resetReadsLeft_ = 0;
  bool resetBusy_ = false;
  uint32_t generatorLast_ = 0;
  unsigned readyReadsLeft_[3] = {};  // by ready bit: sel 0, sel 1/3, sel 2
  bool notReady_[3] = {};
  // Clock following: the write strobe delay of each rank and lane as last written and
  // its last move (0 once a clock move has used it); each clock field as last seen and
  // the clock it names.
  int strobeSeen_[kSimChannels][kSimRanks][kSimLanes] = {};
  mutable int strobeMove_[kSimChannels][kSimRanks][kSimLanes] = {};
  static constexpr int kClockNotSeen = -1;
  // Writes to the window so far, and when each strobe delay last moved; a move counts
  // as made with the clock within this many writes before the clock's.
  static constexpr uint64_t kWithClockWrites = 4 * 3 * kSimLanes;
  uint64_t writes_ = 0;
  uint64_t strobeMoveAt_[kSimChannels][kSimRanks][kSimLanes] = {};
  mutable int clockSeen_[kSimChannels][kSimRanks] = {};
  mutable int clockFollowed_[kSimChannels][kSimRanks] = {};
  // Where the moves made with the data alone would have left each clock.
  mutable int clockBase_[kSimChannels][kSimRanks] = {};
  ClockReadings remembered_{};
};

}  // namespace sim

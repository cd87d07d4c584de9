// The hidden eyes of the DRAM and the DDR I/O: what training must find. The module
// never sees them; it learns them only through the test-pattern engine's error
// results (and, as later models add them, the lane feedback registers and the DRAM's
// replies), as on real hardware.
//
// The model, per channel ch, rank r, byte lane b (one DRAM device per lane) and DQ
// bit k. All positions are in the units of the registers that move them:
//
// - Read data eye (DataEye read): a diamond in (sampling delay, receiver reference).
//   The sampling delay of bit k is read strobe delay A (even bits) or B (odd bits) of
//   the rank register, plus the lane's ReadTiming offset, minus (per-bit read nibble -
//   8): the per-bit read delay delays the DQ bit, so the strobe samples it earlier
//   (the per-bit read search walks toward the low edge with a growing nibble). The
//   receiver reference is 2 x the rank register's read reference (its units
//   are two lane-offset steps) plus the lane's ReadVref offset plus (per-bit
//   reference nibble - the trip point of the bit's receiver, DdrIo::receiverTrip: a
//   receiver's own offset moves its data decisions as it moves its sampling-mode
//   ones, and calibrating its setting onto the trip point cancels it). The bit
//   passes when |dt|/tHalf + |dv|/vHalf <= 1, with
//   dv = v - vCentre and dt = t - (tCentre + tilt x dv): a tilt moves the timing
//   centre with the reference, so diagonal and point-wise centring have a known,
//   different answer.
// - Write data eye (DataEye write): the same diamond in (DQ - DQS, write reference).
//   DQ - DQS is (write DQ delay + WriteTiming offset + per-bit write nibble - 8) -
//   (write DQS delay + WriteStrobeTiming offset); tCentre holds 32 + the bit's skew.
//   The write reference is, on DDR4, the VrefDQ offset the lane's DRAM device holds
//   (DramVrefDq, set by the DRAM's mode-register model) and, on DDR3 and LPDDR3, the
//   channel's field of the reference-voltage generator (sel 0 for channel 0, sel 1
//   for channel 1).
// - Receive enable (per lane): the sample time E = the rank register's receive-enable
//   delay + 4 x the lane's ReceiveEnableOffset - the rank's clock delay (the DRAM's
//   strobe follows its clock) + 64 x (round-trip latency - IO latency of the rank -
//   readLatencyBase of the channel, by default 2 x the DRAM's read latency + 31) must
//   lie within rcvEnCentre
//   +/- rcvEnHalf; outside, every read of the lane fails. Distances count in steps of
//   4 delay units. One delay unit is 1/128 clock, one latency step half a clock. The
//   strobe's first rising edge arrives at A = rcvEnCentre + 64: in receive-enable
//   training mode the lane's feedback register reads the strobe high for E in
//   [A + 128j, A + 128j + 64), j = 0..3 (the burst), and low elsewhere.
// - Read path limits: reads of rank r fail when its round-trip latency is below
//   roundTripMin; reads of a lane fail when its first read-FIFO field (lane register
//   0x6C bits 14-17, signed) is above fifoFirstMax or its second (bits 18-20) below
//   fifoSecondMin.
// - Turnarounds: a run whose rank list and traffic exercise a turnaround field that
//   is below its turnaroundMin squeezes every eye (read, write, receive enable) to
//   turnaroundSqueeze of its half-width, so margins shrink.
// - Write leveling (per lane): the write strobe position of rank r is 128 x the
//   rank's write-cycle field (MC 0x4278 bits 2r..2r+1) + write DQS delay +
//   WriteStrobeTiming offset - (clock delay - 64), the clock delay being the rank's
//   field of 0x180C (on LPDDR3 the field of the command-address half that drives the
//   lane). writeLevelingDqs P (0..127) is the phase of the clock at the DRAM: a strobe
//   at position x samples the clock high iff (x - P) mod 128 < 64, which is what the
//   DRAM returns on DQ in write-leveling mode. writeCycles n (0..3) is how many whole
//   clocks the rank's write path is late: writes land in the right clock only when the
//   position lies within 64 of P + 192 + 128 n (WriteCycleTarget). That check is made
//   only when modelWriteCycles is on; otherwise every write lands in its clock, as
//   before the write path was modelled. roundTrip is kept for a later feedback model.
// - Command path (per rank): every command-group delay (registers 0x1408, 0x1208,
//   0x1A08 bits 0-6, control group 0x1C18 field r; +0x100 per channel) minus the
//   rank's clock delay (0x180C field r) must lie within tCentre +/- tHalf, in the
//   diamond with the command reference (generator sel 2; on DDR4 channel 1 sel 3).
//   The delay lines span one clock period (128 steps), so a difference counts modulo
//   128 (nearest the eye's centre); each group may sit off the common centre by its
//   groupOffset (A, C at 0x1208, B at 0x1A08, control).
//   Only tests with the command/address pattern enabled see command failures, so
//   data-only tests depend only on data settings; a command failure fails every bit
//   of the channel.
// - Electrical settings: each half-width shrinks by sum weight x |p - optimum| over
//   the lane's electrical knobs (signed comp offsets, equalization, slew), floored at
//   0, so an optimiser has a known best point (the slew knob reads -17 while the
//   lane's slew control is off; the DRAM driver knob is the rank's output-driver
//   setting as its DRAM holds it); the command eye likewise over the
//   channel's command drive and slew codes and group mode. Weights are 0 unless a
//   board or test sets them.
// - Error count of one bit in one rank for one run, at delta whole steps outside its
//   eye (the distance along the axis on which the point is further out, rounded
//   up): Steep 0 inside, 4^delta outside; Gentle 8^(delta - 1) (1, 8, 64, ...),
//   which puts interpolated edges between steps. Counts saturate at 2^20 per bit.
// - Knobs: a lane or single bits that always fail; the profile per lane; eyes set
//   exactly by tests (an eye wider than any reach is just a large half-width).
#pragma once

#include <array>
#include <functional>
#include <cstdint>

#include "sim/dram_kind.h"

namespace sim {

enum class ErrorProfile { Steep, Gentle };

constexpr unsigned kSimChannels = 2;
constexpr unsigned kSimRanks = 4;
constexpr unsigned kSimLanes = 9;
constexpr unsigned kSimBits = 8;
constexpr uint32_t kBitErrorCountMax = 1u << 20;
// Turnaround fields by selector (0-7 and 13-17 are turnarounds).
constexpr unsigned kTurnaroundKinds = 18;
constexpr int kNoFifoFirstLimit = 127, kNoFifoSecondLimit = -127;

// Electrical knobs a lane applies, decoded from its registers.
enum ElectricalKnob : unsigned {
  KnobDriveUp,    // 0x68 bits 0-5
  KnobDriveDown,  // 0x68 bits 6-11
  KnobOdtUp,      // 0x68 bits 12-16
  KnobOdtDown,    // 0x68 bits 17-21
  KnobCompThird,  // 0x68 bits 22-26
  KnobSlew,       // 0x68 bits 27-31
  KnobRxEqA,      // 0x6C bits 10-13
  KnobRxEqB,      // 0x70 bits 26-28
  KnobRxRankEq,   // rank register 0x00 bits 15-19
  KnobTxRankEq,   // rank register 0x20 bits 20-25
  KnobDramDriver, // the rank's DRAM output driver (DdrIo::dramDriver)
  // The DIMMs' termination strengths (sim/devices/dimm_termination.h).
  KnobDimmRttWr,
  KnobDimmRttNom,
  KnobDimmRttPark,
  KnobOtherDimmRttNom,
  KnobOtherDimmRttPark,
  kElectricalKnobCount,
};
constexpr unsigned kDimmTerminationKnobs = 5;
// KnobSlew's value while the lane's slew control is off (0x70 bit 31).
constexpr int kKnobSlewOff = -17;

struct ElectricalTerm {
  double optimum = 0;
  double weight = 0;  // half-width lost per unit away from the optimum
};

struct DataEye {
  double tCentre = 0, tHalf = 0;
  double vCentre = 0, vHalf = 0;
  double tilt = 0;
  // A seeded DDR4 eye: its reference centre lies at a fixed distance from the middle of
  // the data swing at its receiver and moves with it when the terminations change
  // (DramEyes::FollowTerminations). An eye a test sets stays where it is set.
  bool followsSwing = false;
};

struct LaneEye {
  std::array<DataEye, kSimBits> read{};
  std::array<DataEye, kSimBits> write{};
  double rcvEnCentre = 0, rcvEnHalf = 0;
  double writeLevelingDqs = 0;
  bool strobeStuckHigh = false;  // receive-enable feedback reads high whatever the timing
  int writeCycles = 0;
  double roundTrip = 0;
  ErrorProfile profile = ErrorProfile::Steep;
  bool alwaysFail = false;
  uint8_t bitsAlwaysFailing = 0;
  std::array<ElectricalTerm, kElectricalKnobCount> readElectrical{};
  std::array<ElectricalTerm, kElectricalKnobCount> writeElectrical{};
};

// Command-bus electrical settings: the command drive and slew codes the comp loop
// gives the channel (shared code + the channel's comp offset) and the group mode.
enum CommandKnob : unsigned {
  KnobCmdDrive,      // MC 0x3A08 bits 12-17 + MC 0x1404 bits 9-12 (+0x100 ch)
  KnobCmdSlew,       // MC 0x3A08 bits 0-5 + MC 0x1404 bits 0-4
  KnobCmdGroupMode,  // MC 0x140C bits 13-14
  kCommandKnobCount,
};

struct CommandEye {
  double tCentre = 0, tHalf = 0;
  double vCentre = 0, vHalf = 0;
  std::array<double, 4> groupOffset{};
  // Both half-widths shrink by weight x |code - optimum| (weights 0 unless set).
  std::array<ElectricalTerm, kCommandKnobCount> electrical{};
};

// LPDDR3 command-address training (per rank and clock sub-field): the window of the
// control delay and of the command delays, each relative to the sub-field's clock
// delay modulo 128, in which the DRAM samples its CA pins correctly.
struct CaWindow {
  double centre = 0, half = 64;
};
struct CaTrainingEye {
  CaWindow control{}, command{};
};

// The clock delays (MC 0x180C field of the rank, modulo 128) at which the rank decodes
// commands at all: outside, it ignores the mode-register write and the reads of its
// predefined pattern, and the lanes' pattern feedback stays 0. The default window
// takes every delay. From clock delay readStepAtClock up, the rank's pattern arrives
// readStep ReadTiming steps later (its data has crossed into the next clock).
struct ClockWindow {
  double centre = 64, half = 64;
  int readStepAtClock = 128;
  int readStep = 0;
  bool Decodes(int clock) const;
};

struct RankEyes {
  std::array<LaneEye, kSimLanes> lanes{};
  CommandEye command{};
  std::array<CaTrainingEye, 2> ca{};
  ClockWindow clock{};
  int roundTripMin = 0;
};

// readLatencyBase left at this value follows the DRAM: 2 x its read (CAS) latency + 31
// half clocks, from the latency its mode registers hold (0 while it holds none); while
// the rank's round-trip latency is still 0 the latencies add nothing.
constexpr int kReadLatencyFromDram = -1000;

struct ChannelLatencyLimits {
  int readLatencyBase = kReadLatencyFromDram;
  std::array<int, kTurnaroundKinds> turnaroundMin{};
  std::array<int, kSimLanes> fifoFirstMax{};
  std::array<int, kSimLanes> fifoSecondMin{};
  ChannelLatencyLimits() {
    fifoFirstMax.fill(kNoFifoFirstLimit);
    fifoSecondMin.fill(kNoFifoSecondLimit);
  }
};
constexpr double kTurnaroundSqueeze = 0.5;

// What the I/O and the DRAM apply for one rank of one lane (and bit), decoded from
// the registers: the inputs of the error model.
struct LaneSettings {
  int receiveEnable = 0;  // from the lane's clock delay (64 nominal)
  // Round-trip and IO latency of the rank, the lane's read-FIFO fields.
  int roundTrip = 0, ioLatency = 0, fifoFirst = 0, fifoSecond = 0;
  // The rank's clock delay: the DRAM answers a read relative to its clock.
  int clock = 0;
  // The clocks the command rate now adds before the DRAM takes a command (MC 0x401C
  // bits 2-3 modulo 3: 0 for 1N, 1 for 2N, 2 for 3N) beyond the rate the channel ran at
  // when its round trip was first programmed: the round trip counts those.
  int commandRateClocks = 0;
  int writePosition = 0;  // the write strobe position of the write-leveling model
  std::array<int, kSimBits> readT{}, readV{}, writeT{}, writeV{};
  std::array<int, kElectricalKnobCount> electrical{};
};
struct CommandSettings {
  std::array<int, 4> groupMinusClock{};
  int vref = 0;
  std::array<int, kCommandKnobCount> electrical{};
};

// Which parts of the interface a test exercises.
struct TestTraffic {
  bool reads = false;
  bool writes = false;
  bool commands = false;
  double eyeScale = 1.0;  // below 1 while a turnaround too short is exercised
  // The lanes' receivers forced on (channel lane register 0x80 bit 24, the training
  // modes' sampling): the read strobe is taken whenever it comes, so the receive-enable
  // timing does not gate the reads.
  bool receiversForcedOn = false;
};


uint32_t ErrorCountAt(ErrorProfile profile, int delta);
// Whole steps outside the eye (0 inside) of point (t, v) of a diamond eye whose
// half-widths are already narrowed.
int StepsOutside(const DataEye& eye, double t, double v);

// Per channel and rank: the write reference (on the eyes' reference scale) around
// which a rank's seeded write eyes open.
using RankWriteReferences = std::array<std::array<int, kSimRanks>, kSimChannels>;

// The middle of the data swing on DDR4's lines, which terminate to VDDQ: a driver
// pulling a line low works against every termination that loads it, so the low level,
// and with it the middle between it and VDDQ, follows the ratio of the driver's
// impedance to the terminations'. (DDR3 terminates to the middle of VDDQ and LPDDR3 is
// referenced by the host's own generator: their middles do not move.)
//
// The electrical picture, all resistances in ohms:
// - Every DRAM of the channel that terminates the lines during a transfer hangs off
//   the line through its DIMM's series stub (stubOhms) and its termination to VDDQ.
//   During a write to rank r: rank r itself with RTT_WR (RTT_NOM when its write
//   termination is off, RTT_PARK when that is off too), the other rank of its DIMM
//   with RTT_PARK, each rank of the other DIMM with RTT_NOM (RTT_PARK while that is
//   off: the controller asserts termination on the whole other DIMM). During a read
//   of rank r the same ranks but rank r, which drives, load the line, plus the host's
//   own termination (hostTerminationOhms) at the receiver.
//   A rank whose mode registers hold no termination (never initialized, or absent)
//   does not load the line.
// - A write: the host's driver (hostDriveOhms) pulls the line low against the parallel
//   of those branches, giving the line's low level L; the DRAM's pin sits on its
//   branch between L and VDDQ: P = L + (VDDQ - L) x stubOhms / (stubOhms + RTT). The
//   middle (VDDQ + P) / 2 counts on the DRAM's VrefDQ scale: range 1 at 60 % of VDDQ
//   plus 0.65 % per step, range-1 value 13 being 0 on the eyes' scale.
// - A read: the DRAM's driver (34 ohms, 48 with its weaker output-driver setting) behind
//   the stub pulls the line low against the host's termination and the branches; the
//   middle at the host's receiver counts on the eyes' read scale, 0 at 75 % of VDDQ and
//   VDDQ / 384 per step. The channel's read middle is the mean over the ranks that
//   hold terminations, as its lanes have one read reference for every rank.
struct SwingModel {
  double hostDriveOhms = 22.5;
  double hostTerminationOhms = 62;
  double stubOhms = 18;
};

// What the swing model reads from one channel's DRAMs: each rank's termination knobs as
// DdrIo::dimmTermination holds them (KnobDimmRttWr .. KnobOtherDimmRttPark order; the
// model uses each rank's own three) and each rank's output-driver setting.
struct ChannelTerminations {
  std::array<std::array<int, kDimmTerminationKnobs>, kSimRanks> knobs{};
  std::array<int, kSimRanks> driver{};
  bool operator==(const ChannelTerminations& o) const { return knobs == o.knobs && driver == o.driver; }
  bool operator!=(const ChannelTerminations& o) const { return !(*this == o); }
  // Whether any rank of the channel holds a termination at all.
  bool AnyTermination() const;
};

// The middle of the swing a write to rank r sees at its DRAM (VrefDQ offset scale) and
// the channel's read middle at the host (read eye scale), unrounded; NaN when the rank
// (for the read: every rank) holds no termination.
double WriteSwingMiddle(const SwingModel& model, const ChannelTerminations& t, unsigned r);
double ReadSwingMiddle(const SwingModel& model, const ChannelTerminations& t);

struct DramEyesSettings {
  // Whether writes land in the wrong clock when the write strobe position is off its
  // whole-cycle target; off, every write lands in its clock.
  bool modelWriteCycles = true;
  // The middle of the data swing at each rank's receivers, where its write eyes open in
  // reference voltage: it follows from the host's write driver against the terminations
  // that load the lines, so it is a property of the board and its DIMM population. A
  // DDR4 board gives it on the DRAM's VrefDQ scale (range-1 value 13 is 0); with DDR3
  // and LPDDR3 the host's reference generator sits at the middle of the swing at 0.
  // The seed places each lane's write eye within a few steps of it.
  RankWriteReferences writeReference{};
  // The middle of the read swing at the host's receivers of each channel, where the
  // read eyes open in reference voltage (on the eyes' read scale: two steps per step of
  // the rank register's read reference). On DDR4 it follows from the DRAM's driver
  // against the host's termination and the other DIMM's termination in parallel, so it
  // is a property of the board and its DIMM population; 0 is the reference generator's
  // middle, where DDR3 and LPDDR3 boards keep it. The seed places each lane's read eye
  // within a few steps of it.
  std::array<int, kSimChannels> readReference{};
  // How the DDR4 lines' terminations and drivers set those middles once the DRAMs hold
  // terminations; `writeReference` and `readReference` are where the seeded eyes lie
  // before that, and what the model gives (to a step) for the board's full population
  // with the terminations the firmware programs first.
  SwingModel swing{};
};

class DramEyes {
 public:
  DramEyes();
  // Reproducible eyes for a board: every board and seed gives its own shapes. The
  // write eyes open around `writeReference`, the read eyes around `readReference` (set
  // them first).
  void SetFromSeed(uint32_t seed);
  RankWriteReferences writeReference{};
  std::array<int, kSimChannels> readReference{};
  SwingModel swing{};

  // Moves the reference centres of channel ch's seeded eyes (DataEye::followsSwing) so
  // that they keep their distance from the middles of the swing that the DRAMs'
  // terminations give (rounded to whole steps): each write eye of rank r with rank r's
  // write middle, each read eye with the channel's read middle. Called with what the
  // DRAMs hold whenever the lanes are evaluated; only a change of them costs more than
  // a comparison. While no DRAM of the channel holds a termination (not initialized
  // yet) the eyes stay where they were drawn, around `writeReference` and
  // `readReference`; a rank that holds none keeps its write eyes where they are.
  void FollowTerminations(unsigned ch, const ChannelTerminations& t);
  // The middles the eyes of a channel now lie around.
  int WriteMiddle(unsigned ch, unsigned r) const { return writeMiddle_[ch][r]; }
  int ReadMiddle(unsigned ch) const { return readMiddle_[ch]; }

  RankEyes& Rank(unsigned ch, unsigned r) { return eyes_[ch][r]; }
  const RankEyes& Rank(unsigned ch, unsigned r) const { return eyes_[ch][r]; }
  LaneEye& Lane(unsigned ch, unsigned r, unsigned b) { return eyes_[ch][r].lanes[b]; }
  ChannelLatencyLimits& Limits(unsigned ch) { return limits_[ch]; }
  const ChannelLatencyLimits& Limits(unsigned ch) const { return limits_[ch]; }
  // The receive-enable sample time E of a lane's settings.
  int ReceiveEnableTime(unsigned ch, const LaneSettings& s) const {
    // A controller that has not programmed a round trip yet samples at the delay.
    const bool unprogrammed =
        limits_[ch].readLatencyBase == kReadLatencyFromDram && s.roundTrip == 0;
    const int latency =
        unprogrammed ? 0 : s.roundTrip - s.ioLatency - ReadLatencyBase(ch) - 2 * s.commandRateClocks;
    return s.receiveEnable - s.clock + 64 * latency;
  }
  int ReadLatencyBase(unsigned ch) const {
    const int base = limits_[ch].readLatencyBase;
    if (base != kReadLatencyFromDram) return base;
    const int cl = casLatency ? casLatency(ch) : 0;
    return cl > 0 ? 2 * cl + 31 : 0;
  }
  // The read latency the channel's DRAM applies (clocks; 0 when it has none yet), as
  // its mode registers set it; wired by the platform.
  std::function<int(unsigned ch)> casLatency;
  // Lane feedback in receive-enable training mode: the strobe high at E.
  bool StrobeHighAt(unsigned ch, unsigned r, unsigned b, int e) const;
  // Sets one lane's read or write eye for all its bits.
  void SetReadEye(unsigned ch, unsigned r, unsigned b, const DataEye& eye);
  void SetWriteEye(unsigned ch, unsigned r, unsigned b, const DataEye& eye);

  // The write-leveling model of one lane: the position its writes must hit, and the
  // clock level a strobe at `position` samples.
  static int WriteCycleTarget(const LaneEye& lane);
  static bool SamplesClockHigh(const LaneEye& lane, int position);
  // Set from DramEyesSettings::modelWriteCycles when the platform is built.
  bool modelWriteCycles = false;

  // Errors of one bit of rank r in one run of the given traffic.
  uint32_t BitErrors(unsigned ch, unsigned r, unsigned b, unsigned k, const LaneSettings& lane,
                     const CommandSettings& command, const TestTraffic& traffic) const;
  // The errors of the bits of bitMask of one lane (others 0), as BitErrors gives them.
  void LaneErrors(unsigned ch, unsigned r, unsigned b, uint8_t bitMask, const LaneSettings& lane,
                  const CommandSettings& command, const TestTraffic& traffic,
                  uint32_t counts[kSimBits]) const;

 private:
  std::array<std::array<RankEyes, kSimRanks>, kSimChannels> eyes_{};
  std::array<ChannelLatencyLimits, kSimChannels> limits_{};
  // The terminations the eyes last followed, and the middles they lie around.
  std::array<ChannelTerminations, kSimChannels> followed_{};
  RankWriteReferences writeMiddle_{};
  std::array<int, kSimChannels> readMiddle_{};
};

}  // namespace sim

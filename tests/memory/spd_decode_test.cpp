// SPD decoding: the field decoders on small edits of built images, the refusals with
// their statuses and record states, the step's summaries, the module-identity CRC
// and the two DRAM-maker quirks.
#include "memory/core/spd_decode.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "tests/memory/packed_value.h"
#include "tests/memory/spd_fixture.h"

namespace {

using memtest::SpdFixture;
using memtest::Val;

// The base for most of the edits below: two ranks of x8 devices, 16384 MB in total.
std::vector<uint8_t> Ddr4DualRank() {
  return sim::Ddr4Udimm2400DualRank();
}

TEST(SpdCrc, CheckValues) {
  UINT16 crc = 0;
  // Both results are those of the CRC-16 with polynomial 0x1021, start value 0 and no bit
  // reversal. With a zero start, a block of zero bytes hashes to 0.
  EXPECT_TRUE(ComputeCrc16(reinterpret_cast<const UINT8*>("abc"), 3, &crc));
  EXPECT_EQ(crc, 0x9DD6);
  ComputeCrc16(reinterpret_cast<const UINT8*>("123456789"), 9, &crc);
  EXPECT_EQ(crc, 0x31C3);
}

TEST(SpdCrc, BaseBlockCoverageByLayout) {
  // Computes the CRC over the first bytes of the image and stores it low byte first at 126 and
  // 127. The vector is passed by value, so the caller's image stays unchanged for the next
  // variant.
  const auto withCrc = [](std::vector<uint8_t> s, size_t covered) {
    const uint16_t crc = sim::SpdCrc16(s.data(), covered);
    s[126] = uint8_t(crc);
    s[127] = uint8_t(crc >> 8);
    return s;
  };
  std::vector<uint8_t> ddr4 = sim::BuildSpdImage(sim::Ddr4Udimm2400Params(2));
  // The check receives a bare pointer without a length, so images are brought to the full 512
  // bytes first.
  ddr4.resize(512);
  EXPECT_TRUE(SpdBaseBlockCrcMatches(ddr4.data()));
  std::vector<uint8_t> bad = ddr4;
  bad[125] ^= 0x80;  // the last byte the CRC covers
  EXPECT_FALSE(SpdBaseBlockCrcMatches(bad.data()));
  bad = ddr4;
  bad[200] ^= 0x80;  // outside the base block
  EXPECT_TRUE(SpdBaseBlockCrcMatches(bad.data()));

  // DDR3 layout: byte 0 bit 7 leaves bytes 117-125 (the identity) out of the CRC.
  std::vector<uint8_t> ddr3 = sim::Ddr3Udimm1600();
  ddr3.resize(512);
  // With the bit set, 117 bytes are covered, 0 to 116: a change of byte 120 goes unnoticed and one
  // of byte 116 is caught.
  ddr3[0] |= 0x80;
  std::vector<uint8_t> shortCrc = withCrc(ddr3, 117);
  shortCrc[120] ^= 1;
  EXPECT_TRUE(SpdBaseBlockCrcMatches(shortCrc.data()));
  shortCrc[116] ^= 1;
  EXPECT_FALSE(SpdBaseBlockCrcMatches(shortCrc.data()));
  // Byte 0 is itself covered, so its bit has to be cleared before the new CRC is computed. Now 126
  // bytes count, 0 to 125, and the same edit of byte 120 is caught.
  ddr3[0] &= 0x7F;
  std::vector<uint8_t> longCrc = withCrc(ddr3, 126);
  EXPECT_TRUE(SpdBaseBlockCrcMatches(longCrc.data()));
  longCrc[120] ^= 1;
  EXPECT_FALSE(SpdBaseBlockCrcMatches(longCrc.data()));

  // Nothing read, or a type no layout knows: nothing to check (the decoder decides).
  std::vector<uint8_t> empty(512, 0);
  EXPECT_TRUE(SpdBaseBlockCrcMatches(empty.data()));
  std::vector<uint8_t> unknown(512, 0xFF);
  EXPECT_TRUE(SpdBaseBlockCrcMatches(unknown.data()));
}

TEST(SpdDecode, BuiltDualRankDdr4DecodesToItsGeometry) {
  SpdFixture f;
  f.Put(0, 0, Ddr4DualRank());
  EXPECT_EQ(DecodeDimmSpd(f.ctx(), 0, 0, 0), StepSuccess);
  const DimmOutputRecord& d = f.Dimm(0, 0);
  EXPECT_EQ(Val(d.Status), StatusPresent);
  EXPECT_EQ(Val(d.MemoryType), Ddr4);
  EXPECT_EQ(Val(d.ModuleType), 2u);
  // The geometry checked below gives the same size: 65536 rows x 1024 columns x 16 banks x 8 bits
  // is 8 Gb a die. Eight such dies fill the 64-bit bus with 8192 MB, and two ranks make 16384 MB.
  EXPECT_EQ(Val(d.CapacityMb), 16384u);
  EXPECT_EQ(d.Ranks, 2);
  EXPECT_EQ(d.BankGroups, 4);
  EXPECT_EQ(d.BanksPerGroup, 4);
  EXPECT_EQ(d.DeviceWidth, 8);
  EXPECT_EQ(d.DeviceWidthCode, 1);
  EXPECT_EQ(d.PrimaryBusWidth, 64);
  EXPECT_EQ(Val(d.Rows), 65536u);
  EXPECT_EQ(Val(d.Columns), 1024);
  EXPECT_EQ(d.AddressMirror, 1);
  EXPECT_EQ(d.MaxActivateClass, 8);
  EXPECT_EQ(d.EccPresent, 0);
}

// One edit of a built image and what the slot's decode must give.
struct EditCase {
  const char* what;
  std::function<std::vector<uint8_t>()> image;
  std::function<void(UINT8*)> edit;
  // The return value and the state of the record are listed apart, because refusals that share
  // StepNoUsableDimm can leave either StatusRejected or StatusNotPresent behind.
  StepStatus status;
  UINT32 recordStatus;
  UINT32 capacityMb;
};

// Changes the parameters before the image is built, so the bytes derived from them and the CRC
// agree with each other. The edit function of an EditCase alters finished bytes instead.
std::vector<uint8_t> WithParams(std::function<void(sim::SpdParams&)> change,
                                sim::SpdParams p = sim::Ddr4Udimm2400Params(1)) {
  change(p);
  return sim::BuildSpdImage(p);
}

TEST(SpdDecode, RefusalsAndRejectionsOfSmallEdits) {
  // Unknown DRAM types and some module kinds leave StatusNotPresent; a recognised DIMM with
  // unusable values becomes StatusRejected. A rejected record that still shows 16384 failed a
  // later check, such as rows, columns, activate code or timebase. Sizes follow from the dies: one
  // x8 rank of 1 Gb dies is 8 x 128 MB = 1024 MB and is accepted. With 512 Mb dies it would be 512
  // MB, and two x4 ranks of 16 Gb dies would be 2 x 16 x 2048 MB = 65536 MB; both are refused.
  const std::vector<EditCase> cases = {
      {"x8, one rank of 1 Gb dies",
       [] { return WithParams([](sim::SpdParams& p) { p.dieDensityMbit = 1024; }); }, [](UINT8*) {},
       StepSuccess, StatusPresent, 1024},
      {"x8, one rank of 512 Mb dies",
       [] { return WithParams([](sim::SpdParams& p) { p.dieDensityMbit = 512; }); }, [](UINT8*) {},
       StepNoUsableDimm, StatusRejected, 0},
      {"two ranks of 16 Gb x4 dies",
       [] {
         return WithParams([](sim::SpdParams& p) {
           p.ranks = 2;
           p.deviceWidth = 4;
           p.dieDensityMbit = 16384;
         });
       },
       [](UINT8*) {}, StepNoUsableDimm, StatusRejected, 0},
      {"DDR4 without bank groups", Ddr4DualRank, [](UINT8* s) { s[4] &= 0x3F; }, StepNoUsableDimm,
       StatusRejected, 0},
      {"DDR3 not 1.35 V operable", sim::Ddr3Udimm1600, [](UINT8* s) { s[6] &= ~0x02; },
       StepNoUsableDimm, StatusRejected, 0},
      {"DDR3 module type 8", sim::Ddr3Udimm1600, [](UINT8* s) { s[3] = 8; }, StepSuccess,
       StatusPresent, 4096},
      {"DDR3 module type 9", sim::Ddr3Udimm1600, [](UINT8* s) { s[3] = 9; }, StepNoUsableDimm,
       StatusRejected, 0},
      {"DDR4 module type 8", Ddr4DualRank, [](UINT8* s) { s[3] = 8; }, StepNoUsableDimm,
       StatusRejected, 0},
      {"DDR4 module type 9", Ddr4DualRank, [](UINT8* s) { s[3] = 9; }, StepSuccess, StatusPresent,
       16384},
      {"registered DDR4", Ddr4DualRank, [](UINT8* s) { s[3] = 1; }, StepModuleUnsupported,
       StatusNotPresent, 0},
      {"load-reduced DDR4", Ddr4DualRank, [](UINT8* s) { s[3] = 4; }, StepNoUsableDimm,
       StatusNotPresent, 0},
      {"unknown DRAM type", Ddr4DualRank, [](UINT8* s) { s[2] = 0x12; }, StepNoUsableDimm,
       StatusNotPresent, 0},
      {"LPDDR3 (DDR4 layout) type 7", sim::Lpddr3MemoryDown1600, [](UINT8* s) { s[3] = 7; },
       StepSuccess, StatusPresent, 2048},
      {"LPDDR3 (DDR4 layout) without bank groups", sim::Lpddr3MemoryDown1600,
       [](UINT8* s) { s[4] &= 0x3F; }, StepSuccess, StatusPresent, 2048},
      {"LPDDR3 (DDR3 layout) type 7",
       [] {
         // The DDR4-layout image accepts the same type number 7 for LPDDR3, so the layout and not
         // the DRAM type alone decides which module types are valid.
         return WithParams([](sim::SpdParams& p) { p.ddr3Layout = true; },
                           sim::Lpddr3MemoryDown1600Params());
       },
       [](UINT8* s) { s[3] = 7; }, StepNoUsableDimm, StatusNotPresent, 0},
      {"device width code 4", Ddr4DualRank, [](UINT8* s) { s[12] = (s[12] & ~7) | 4; },
       StepNoUsableDimm, StatusRejected, 0},
      {"32-bit primary bus", Ddr4DualRank, [](UINT8* s) { s[13] = (s[13] & ~7) | 2; },
       StepNoUsableDimm, StatusRejected, 0},
      {"three ranks", Ddr4DualRank, [](UINT8* s) { s[12] = (s[12] & ~0x38) | (2 << 3); },
       StepNoUsableDimm, StatusRejected, 0},
      {"column code 3 without processor class A", Ddr4DualRank,
       [](UINT8* s) { s[5] = (s[5] & ~7) | 3; }, StepNoUsableDimm, StatusRejected, 16384},
      {"row code 6", Ddr4DualRank, [](UINT8* s) { s[5] = (s[5] & ~0x38) | (6 << 3); },
       StepNoUsableDimm, StatusRejected, 16384},
      {"maximum activate code 7", Ddr4DualRank, [](UINT8* s) { s[7] = (s[7] & 0xF0) | 7; },
       StepNoUsableDimm, StatusRejected, 16384},
      // Byte 17: only timebase code 0 is defined; the upper nibble is not looked at.
      {"DDR4 reserved medium timebase", Ddr4DualRank, [](UINT8* s) { s[17] |= 1 << 2; },
       StepNoUsableDimm, StatusRejected, 16384},
      {"DDR4 reserved fine timebase", Ddr4DualRank, [](UINT8* s) { s[17] |= 3; }, StepNoUsableDimm,
       StatusRejected, 16384},
      {"DDR4 upper nibble of the timebase byte", Ddr4DualRank, [](UINT8* s) { s[17] |= 0xF0; },
       StepSuccess, StatusPresent, 16384},
      {"LPDDR3 (DDR4 layout) reserved medium timebase", sim::Lpddr3MemoryDown1600,
       [](UINT8* s) { s[17] |= 2 << 2; }, StepNoUsableDimm, StatusRejected, 2048},
      {"DDR3 byte 17 is not a timebase", sim::Ddr3Udimm1600, [](UINT8* s) { s[17] = 0xFF; },
       StepSuccess, StatusPresent, 4096},
  };
  for (const EditCase& c : cases) {
    SpdFixture f;
    std::vector<uint8_t> image = c.image();
    f.Put(0, 0, image);
    // The edit comes after Put and does not renew the CRC at bytes 126 and 127. Edited images that
    // are still accepted show that DecodeDimmSpd does not depend on that checksum matching.
    c.edit(f.Spd(0, 0));
    EXPECT_EQ(DecodeDimmSpd(f.ctx(), 0, 0, 0), c.status) << c.what;
    EXPECT_EQ(Val(f.Dimm(0, 0).Status), c.recordStatus) << c.what;
    EXPECT_EQ(Val(f.Dimm(0, 0).CapacityMb), c.capacityMb) << c.what;
  }
}

TEST(SpdDecode, PolicyFlagsShapeRanksAndRefresh) {
  SpdFixture f;
  // The single-rank policy takes one rank away from the two-rank DIMM, and the capacity must
  // follow: 16384 / 2 = 8192 MB. Neither flag permits auto self-refresh, so that bit of the second
  // DIMM has to be masked.
  f->Inputs.Config.FeatureFlags = kFeatureSingleRankOnly | kFeatureDoubleRefresh;
  f.Put(0, 0, Ddr4DualRank());
  f.Put(0, 1, sim::Ddr3Udimm1600());
  // 0x85 sets bits 7, 2 and 0, which belong to the three properties in the order named.
  f.Spd(0, 1)[31] = 0x85;  // partial-array self-refresh, auto self-refresh, extended range
  EXPECT_EQ(DecodeDimmSpd(f.ctx(), 0, 0, 0), StepSuccess);
  EXPECT_EQ(f.Dimm(0, 0).Ranks, 1);
  EXPECT_EQ(Val(f.Dimm(0, 0).CapacityMb), 8192u);
  EXPECT_EQ(DecodeDimmSpd(f.ctx(), 0, 0, 1), StepSuccess);
  const DimmOutputRecord& d = f.Dimm(0, 1);
  EXPECT_EQ(d.PartialArraySelfRefresh, 1);
  EXPECT_EQ(d.AutoSelfRefresh, 0) << "auto self-refresh is not allowed by the policy";
  EXPECT_EQ(d.ExtendedTemperatureRange, 1);
  EXPECT_EQ(d.DoubleRefresh, 1);
}

TEST(SpdDecode, DisabledDimmIsDecodedButLeftOutWithANeutralIdentity) {
  SpdFixture f;
  f.Put(0, 0, Ddr4DualRank());
  f.Disable(0, 0);
  EXPECT_EQ(DecodeDimmSpd(f.ctx(), 0, 0, 0), StepSuccess);
  EXPECT_EQ(Val(f.Dimm(0, 0).Status), StatusRejected);
  EXPECT_EQ(Val(f.Dimm(0, 0).CapacityMb), 16384u);
  // The fast-boot check takes 0 for a disabled slot; the saved CRC must agree.
  EXPECT_EQ(Val(f.Dimm(0, 0).ModuleIdCrc), 0);
  // Decoding the disabled slot by itself succeeded. It is the whole step that finds no slot
  // present and turns this into StepNoUsableDimm, with no rank bit set.
  EXPECT_EQ(ProcessSpdData(f.ctx()), StepNoUsableDimm);
  EXPECT_EQ(f.Channel(0).RankPresentMask, 0);
}

TEST(SpdDecode, ModuleIdentityCrcFollowsTheSerialNumber) {
  SpdFixture f;
  f.Put(0, 0, Ddr4DualRank());
  UINT32 length = 0;
  const UINT8* bytes = GetModuleIdBytes(f.ctx(), 0, 0, 0, &length);
  // The result points into the input image and is not a copy. Its nine bytes run from 320 to 328,
  // and byte 325, changed below, is the first of the serial number.
  EXPECT_EQ(bytes, f.Spd(0, 0) + 320);
  EXPECT_EQ(length, 9u);
  DecodeDimmSpd(f.ctx(), 0, 0, 0);
  // Copied out now, because the second decode overwrites the record.
  const UINT16 first = f.Dimm(0, 0).ModuleIdCrc;
  EXPECT_EQ(first, sim::SpdCrc16(f.Spd(0, 0) + 320, 9));
  f.Spd(0, 0)[325] ^= 0x01;
  DecodeDimmSpd(f.ctx(), 0, 0, 0);
  EXPECT_NE(Val(f.Dimm(0, 0).ModuleIdCrc), first);

  f.Put(0, 1, sim::Ddr3Udimm1600());
  EXPECT_EQ(GetModuleIdBytes(f.ctx(), 0, 0, 1, &length), f.Spd(0, 1) + 117);
  // Eleven bytes from 117 reach byte 127, so the DDR3 identity takes in the two stored CRC bytes
  // as well.
  EXPECT_EQ(length, 11u);
  // A null result must also reset the length: it still holds 11 from the call before and has to
  // become 0.
  EXPECT_EQ(GetModuleIdBytes(f.ctx(), 0, 1, 0, &length), nullptr);  // empty: byte 2 is 0
  EXPECT_EQ(length, 0u);
}

TEST(ProcessSpdData, SummarisesChannelsAndController) {
  SpdFixture f;
  f.Put(0, 0, Ddr4DualRank());
  f.Put(1, 1, sim::Ddr4Udimm2400SingleRank());
  EXPECT_EQ(ProcessSpdData(f.ctx()), StepSuccess);
  EXPECT_EQ(Val(f->Outputs.MemoryType), Ddr4);
  // A slot owns two bits of the mask. Both ranks of slot 0 give 0x3, and the single rank of slot 1
  // is bit 2, which gives 0x4.
  EXPECT_EQ(f.Channel(0).RankPresentMask, 0x3);
  EXPECT_EQ(f.Channel(1).RankPresentMask, 0x4);
  EXPECT_EQ(Val(f.Channel(0).DimmCount), 1u);
  EXPECT_EQ(Val(f.Channel(1).Status), StatusPresent);
  EXPECT_EQ(f->Outputs.Controller.PopulatedChannelCount, 2);
  EXPECT_EQ(Val(f->Outputs.Controller.Status), StatusPresent);
  EXPECT_EQ(f->Outputs.EccEnabled, 0);
}

// The frequency limits leave the controller's maximum rate and minimum clock period.
bool FrequencyLimitsRan(SpdFixture& f) {
  return f->Outputs.MaxDataRate != 0 && f->Outputs.MinTckFs != 0;
}

TEST(ProcessSpdData, StatusesOfTheWholeStep) {
  struct Case {
    const char* what;
    std::function<void(SpdFixture&)> setup;
    StepStatus status;
  };
  // A disabled DIMM is still decoded, so its type takes part in the comparison of types although
  // its ranks do not count. A registered module ends the step with its own status even when the
  // other channel holds a good DIMM.
  const std::vector<Case> cases = {
      {"nothing in any slot", [](SpdFixture&) {}, StepNoUsableDimm},
      {"DDR3 then DDR4",
       [](SpdFixture& f) {
         f.Put(0, 0, sim::Ddr3Udimm1600());
         f.Put(0, 1, Ddr4DualRank());
       },
       StepMixedMemoryTypes},
      {"only disabled DIMMs",
       [](SpdFixture& f) {
         f.Put(0, 0, Ddr4DualRank());
         f.Put(1, 0, Ddr4DualRank());
         f.Disable(0, 0);
         f.Disable(1, 0);
       },
       StepNoUsableDimm},
      {"a disabled DDR3 DIMM beside DDR4 still counts as a second type",
       [](SpdFixture& f) {
         f.Put(0, 0, Ddr4DualRank());
         f.Put(1, 0, sim::Ddr3Udimm1600());
         f.Disable(1, 0);
       },
       StepMixedMemoryTypes},
      {"a registered module beside a good DIMM",
       [](SpdFixture& f) {
         f.Put(0, 0, sim::Ddr3Udimm1600());
         f.Put(1, 0, sim::Ddr3Udimm1600());
         f.Spd(1, 0)[3] = 1;
       },
       StepModuleUnsupported},
      {"DDR3 with a command reference-voltage mode",
       [](SpdFixture& f) {
         f.Put(0, 0, sim::Ddr3Udimm1600());
         f->Inputs.Config.CommandVrefMode = 1;
       },
       StepBadRequest},
      {"DDR4 with a command reference-voltage mode",
       [](SpdFixture& f) {
         f.Put(0, 0, Ddr4DualRank());
         f->Inputs.Config.CommandVrefMode = 1;
       },
       StepSuccess},
      {"a slot in neither input state is not decoded",
       [](SpdFixture& f) {
         f.Put(0, 0, Ddr4DualRank());
         f->Inputs.Controller.Channels[0].Dimms[0].State = 7;
       },
       StepNoUsableDimm},
  };
  for (const Case& c : cases) {
    SpdFixture f;
    c.setup(f);
    EXPECT_EQ(ProcessSpdData(f.ctx()), c.status) << c.what;
  }
  // This repeats the first case on its own because the outputs have to be looked at after the
  // failure.
  SpdFixture empty;
  EXPECT_EQ(ProcessSpdData(empty.ctx()), StepNoUsableDimm);
  EXPECT_TRUE(FrequencyLimitsRan(empty)) << "the limits are applied before the empty check";
}

// The group map is valid as written, with entry 5 repeating entry 3 and entry 6 repeating entry 4.
// A test can thus spoil one thing at a time: the byte map through the argument, or a group entry
// afterwards.
void SetLpddrMaps(SpdFixture& f, unsigned ch, std::array<UINT8, 8> bytes) {
  ChannelInputRecord& c = f->Inputs.Controller.Channels[ch];
  for (unsigned i = 0; i < 8; ++i) c.ByteLaneMap[i] = bytes[i];
  const UINT8 groups[12] = {0x0F, 0xF0, 0, 0xCC, 0x33, 0xCC, 0x33, 0, 0, 0, 0, 0};
  for (unsigned i = 0; i < 12; ++i) c.LaneGroupMap[i] = groups[i];
}

TEST(ProcessSpdData, LpddrLaneMapsMustBePermutations) {
  for (bool good : {true, false}) {
    SpdFixture f;
    f.Put(0, 0, sim::Lpddr3MemoryDown1600());
    SetLpddrMaps(f, 0,
                 good ? std::array<UINT8, 8>{7, 6, 5, 4, 3, 2, 1, 0}
                      : std::array<UINT8, 8>{0, 1, 2, 3, 4, 5, 6, 6});
    // The bad map names lane 6 twice and leaves out lane 7. The memory type is expected in both
    // cases, so it has to be stored before the maps are refused.
    EXPECT_EQ(ProcessSpdData(f.ctx()), good ? StepSuccess : StepBadRequest);
    EXPECT_EQ(Val(f->Outputs.MemoryType), Lpddr3);
  }
  SpdFixture f;
  f.Put(0, 0, sim::Lpddr3MemoryDown1600());
  SetLpddrMaps(f, 0, {0, 1, 2, 3, 4, 5, 6, 7});
  f->Inputs.Controller.Channels[0].LaneGroupMap[6] = 0;  // must repeat entry 4
  EXPECT_EQ(ProcessSpdData(f.ctx()), StepBadRequest);
}

TEST(ProcessSpdData, OptionalProfileBitsMustAgree) {
  SpdFixture f;
  for (unsigned ch : {0u, 1u}) {
    f.Put(ch, 0, Ddr4DualRank());
    UINT8* s = f.Spd(ch, 0);
    s[384] = 0x0C;
    s[385] = 0x4A;
    s[386] = ch == 0 ? 0x1 : 0x3;
    s[387] = 0x20;
  }
  EXPECT_EQ(ProcessSpdData(f.ctx()), StepSuccess);
  EXPECT_EQ(f.Dimm(0, 0).OptionalProfiles, 1);
  EXPECT_EQ(f.Dimm(1, 0).OptionalProfiles, 3);
  EXPECT_EQ(f.Dimm(1, 0).OptionalProfileRevision, 0x20);
  // The common bits of 1 and 3 would be 1. The expected 0 shows that DIMMs have to report equal
  // profile bits, and a disagreement is not an error of the step.
  EXPECT_EQ(f->Outputs.ProfileMask, 0);
}

struct ErratumCase {
  const char* what;
  std::function<void(UINT8*)> edit;
  UINT8 a, b;
};

TEST(ProcessSpdData, DramMakerQuirks) {
  // The upper nibble of byte 4 is kept because it holds the bank groups, without which a DDR4 DIMM
  // is rejected. Byte 12 keeps its rank bits for the same kind of reason; only the die density and
  // device width are replaced.
  auto makerB = [](UINT8* s) {
    s[350] = 0x80;
    s[351] = 0x2C;
    s[4] = (s[4] & 0xF0) | 4;
    s[12] = (s[12] & ~7) | 1;
    s[344] = 0x41;
  };
  const std::vector<ErratumCase> cases = {
      {"maker A, module maker code, early date",
       [](UINT8* s) {
         // Bytes 323 and 324 are the year and week in decimal digits. Week 0x11 still counts as
         // early, and 0x12 in the next case lies just past the limit.
         s[320] = 0x80;
         s[321] = 0xAD;
         s[323] = 0x15;
         s[324] = 0x11;
       },
       1, 0},
      {"maker A, first good date",
       [](UINT8* s) {
         s[350] = 0x80;
         s[351] = 0xAD;
         s[323] = 0x15;
         s[324] = 0x12;
       },
       0, 0},
      {"maker B, 4 Gb x8 with the marker", makerB, 0, 1},
      {"maker B without the marker",
       [&](UINT8* s) {
         // Everything else still matches the quirk, so byte 344 alone decides the result.
         makerB(s);
         s[344] = 0x40;
       },
       0, 0},
  };
  for (const ErratumCase& c : cases) {
    SpdFixture f;
    f.Put(0, 0, Ddr4DualRank());
    c.edit(f.Spd(0, 0));
    EXPECT_EQ(ProcessSpdData(f.ctx()), StepSuccess) << c.what;
    EXPECT_EQ(f->Outputs.DramMakerErratumA, c.a) << c.what;
    EXPECT_EQ(f->Outputs.DramMakerErratumB, c.b) << c.what;
  }
  // Once the first quirk is found the second is not looked for.
  SpdFixture f;
  f.Put(0, 0, Ddr4DualRank());
  cases[0].edit(f.Spd(0, 0));
  f.Put(1, 0, Ddr4DualRank());
  // By itself this edit yields quirk B in the table above, so the 0 expected below can come only
  // from the search having stopped at the first quirk.
  makerB(f.Spd(1, 0));
  EXPECT_EQ(ProcessSpdData(f.ctx()), StepSuccess);
  EXPECT_EQ(f->Outputs.DramMakerErratumA, 1);
  EXPECT_EQ(f->Outputs.DramMakerErratumB, 0);
}
}  // namespace

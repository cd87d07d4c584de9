/*
 * The tests save a simulated memory controller into the context's Saved record, disturb the live
 * state and check what comes back. SaveMemoryContext copies the register lists and identity data
 * and seals the record with a CRC; RestoreControllerRegisters and RestoreMemoryOutputs go the
 * other way. IsSavedDataStale and ValidateFastBoot compare a record with the present machine, so
 * their tests save first and change an input or a saved word afterwards. With two passes,
 * PassIndex has to be set before a save or restore, since it selects the part of the record in
 * use.
 */
#include "memory/core/saved_data.h"

#include <gtest/gtest.h>

#include <set>

#include "memory/core/crc32.h"
#include "memory/core/mc_access.h"
#include "memory/core/spd_decode.h"
#include "tests/memory/bound_context.h"
#include "tests/memory/packed_value.h"

namespace {

using memtest::BoundContext;
using memtest::Val;

TEST(SavedLists, OrderAndSizes) {
  // Worked by hand from the range tables: whole registers first, then the lanes.
  EXPECT_EQ(SavedListAOffset(0), 0x1800u);
  EXPECT_EQ(SavedListAOffset(77), 0x58E4u);   // last of the 78 whole registers
  // From here a lane register takes 18 entries, nine lanes of channel 0 and then nine of channel
  // 1, so 78 + 18 = 96 starts the next one. Lanes lie 0x200 apart and channels 0x100.
  EXPECT_EQ(SavedListAOffset(78), 0x0008u);   // lane 0 of channel 0
  EXPECT_EQ(SavedListAOffset(79), 0x0208u);   // lane 1
  EXPECT_EQ(SavedListAOffset(87), 0x0108u);   // lane 0 of channel 1
  EXPECT_EQ(SavedListAOffset(96), 0x000Cu);   // the next lane register
  EXPECT_EQ(SavedListAOffset(312), 0x1000u);  // the common lane block
  EXPECT_EQ(SavedListAOffset(343), 0x1180u);
  EXPECT_EQ(SavedListBOffset(0), 0x0084u);
  EXPECT_EQ(SavedListBOffset(125), 0x59B8u);
  EXPECT_EQ(SavedListBOffset(126), 0x0000u);
  EXPECT_EQ(SavedListBOffset(127), 0x0200u);
  EXPECT_EQ(SavedListBOffset(381), 0x0F80u);
  std::set<uint32_t> seen;
  for (uint32_t i = 0; i < kSavedRegisterListACount; ++i) seen.insert(SavedListAOffset(i));
  for (uint32_t i = 0; i < kSavedRegisterListBCount; ++i) seen.insert(SavedListBOffset(i));
  // Equal sizes prove that no offset occurs twice, within a list or across both. FillListRegisters
  // depends on this: a second write to an offset would replace the value expected for the first
  // index.
  EXPECT_EQ(seen.size(), size_t{kSavedRegisterListACount + kSavedRegisterListBCount});
}

struct SavedDataFixture : BoundContext {
  SavedDataFixture() {
    ctx->Inputs.MemoryConfigBlockPtr = memoryConfig;
    ctx->Inputs.FamilyIndex = 1;
    ctx->Inputs.ProcessorId = 0x306C3;
    ctx->Inputs.SteppingCode = 3;
    ctx->Outputs.MemoryType = Ddr4;
    ctx->Outputs.DataRate = 2133;
  }
  void Poke(uint32_t offset, uint32_t value) { mc().Poke(offset, 4, value); }
  uint32_t Peek(uint32_t offset) { return static_cast<uint32_t>(mc().Peek(offset, 4)); }
  // List A gets salt + i and list B salt + 0x1000 + i, so a wrong index or a swapped list shows up
  // in the value. A different salt tells new contents from old ones.
  void FillListRegisters(uint32_t salt) {
    for (uint32_t i = 0; i < kSavedRegisterListACount; ++i) Poke(SavedListAOffset(i), salt + i);
    for (uint32_t i = 0; i < kSavedRegisterListBCount; ++i)
      Poke(SavedListBOffset(i), salt + 0x1000 + i);
  }
  // Recomputes the checksum from kSavedDataCrcStart to the end of the record. The stored Crc32 has
  // to lie ahead of that start, as it cannot cover itself.
  UINT32 SavedCrc() {
    return ComputeCrc32(reinterpret_cast<const UINT8*>(&ctx->Saved) + kSavedDataCrcStart,
                        kSavedDataSize - kSavedDataCrcStart);
  }
};

TEST(SaveAndRestore, ControllerRegistersComeBackAndTheRecordIsSealed) {
  SavedDataFixture f;
  // The list values avoid the handshake bits of 0x5060 and 0x5F08 on purpose: plain
  // storage registers.
  f.FillListRegisters(0x100);
  ASSERT_EQ(SaveMemoryContext(f.get()), StepSuccess);
  EXPECT_EQ(Val(f->Saved.Size), kSavedDataSize);
  EXPECT_EQ(Val(f->Saved.Crc32), f.SavedCrc());
  EXPECT_EQ(Val(f->Saved.RegisterListA[0]), 0x100u);
  EXPECT_EQ(Val(f->Saved.RegisterListB[381]), 0x100u + 0x1000 + 381);
  EXPECT_EQ(Val(f->Saved.PolicyCrc32), ComputeCrc32(f.memoryConfig, 256));
  EXPECT_EQ(Val(f->Saved.DataRate), 2133u);
  EXPECT_EQ(f->Saved.VersionStamp[0], 0x03);

  // Salt 0 overwrites the saved values in the controller, so only the restore can bring 0x100 + i
  // back. The trace is cleared next so that it holds just the restore's accesses.
  f.FillListRegisters(0);
  f.machine().ClearTrace();
  ASSERT_EQ(RestoreControllerRegisters(f.get()), StepSuccess);
  // Each register of the lists is written once, in list order, with its saved value
  // (some are not plain storage in the controller, so the writes are what counts).
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  for (const auto& r : f.machine().Trace()) {
    // The window ends below 0x5F08, whose writes belong to the compensation update checked at the
    // end.
    if (r.kind == sim::AccessKind::MmioWrite && r.address >= f.McBase() &&
        r.address < f.McBase() + 0x5F00) {
      writes.emplace_back(static_cast<uint32_t>(r.address - f.McBase()),
                          static_cast<uint32_t>(r.value));
    }
  }
  ASSERT_EQ(writes.size(), size_t{kSavedRegisterListACount + kSavedRegisterListBCount});
  for (uint32_t i = 0; i < kSavedRegisterListACount; ++i)
    ASSERT_EQ(writes[i], std::make_pair(SavedListAOffset(i), 0x100u + i)) << i;
  for (uint32_t i = 0; i < kSavedRegisterListBCount; ++i)
    ASSERT_EQ(writes[kSavedRegisterListACount + i],
              std::make_pair(SavedListBOffset(i), 0x100u + 0x1000 + i))
        << i;
  // The turnaround registers of both channels land in the shadow's images 3-6 too.
  const RegisterShadow& shadow = *f.shadow;
  // Image n belongs to 0x4000 + 4 x n, and channel 1 lies 0x400 higher: its image 4 is 0x4010 +
  // 0x400 = 0x4410.
  EXPECT_EQ(Val(shadow.ChannelBlocks[0].TimingImages[3]), f.Peek(0x400C));
  EXPECT_EQ(Val(shadow.ChannelBlocks[0].TimingImages[6]), f.Peek(0x4018));
  EXPECT_EQ(Val(shadow.ChannelBlocks[1].TimingImages[4]), f.Peek(0x4410));
  // A compensation update follows the restore.
  EXPECT_GE(f.McAccesses(sim::AccessKind::MmioWrite, 0x5F08), 1u);
}

TEST(SaveAndRestore, TwoPassesKeepFirstPassListAndAddTheSecond) {
  SavedDataFixture f;
  f->Inputs.Config.PassMode = TwoPasses;
  f->Outputs.HalfRatio = 1;
  // Of the fields checked here, pass 0 fills list B and the half-ratio flag, while list A stays
  // zero until pass 1.
  f.shadow->PassIndex = 0;
  f.FillListRegisters(0x10000);
  ASSERT_EQ(SaveMemoryContext(f.get()), StepSuccess);
  for (uint32_t i = 0; i < kSavedRegisterListACount; ++i)
    ASSERT_EQ(Val(f->Saved.RegisterListA[i]), 0u);
  EXPECT_EQ(Val(f->Saved.RegisterListB[0]), 0x10000u + 0x1000);
  EXPECT_EQ(Val(f->Saved.HalfRatioFirstPass), 1);

  f.shadow->PassIndex = 1;
  // The flag and the registers now differ from pass 0, so a second save that overwrote the
  // first-pass fields would be noticed. This pass's list B goes to RegisterListB2 instead.
  f->Outputs.HalfRatio = 0;
  f.FillListRegisters(0x20000);
  ASSERT_EQ(SaveMemoryContext(f.get()), StepSuccess);
  EXPECT_EQ(Val(f->Saved.RegisterListB[0]), 0x10000u + 0x1000);  // pass 0's, kept
  EXPECT_EQ(Val(f->Saved.RegisterListB2[0]), 0x20000u + 0x1000);
  EXPECT_EQ(Val(f->Saved.RegisterListA[5]), 0x20000u + 5);
  EXPECT_EQ(Val(f->Saved.HalfRatioFirstPass), 1);
  EXPECT_EQ(Val(f->Saved.Crc32), f.SavedCrc());
}

TEST(SaveAndRestore, FirstPassRestoreRunsAtTheFirstPassRate) {
  SavedDataFixture f;
  f->Inputs.Config.PassMode = TwoPasses;
  // The record is filled by hand and not sealed; RestoreMemoryOutputs is expected to succeed on it
  // as it stands.
  f->Saved.MemoryType = Ddr4;
  f->Saved.DataRate = 2133;
  f->Saved.HalfRatioFirstPass = 1;
  f.shadow->PassIndex = 0;
  ASSERT_EQ(RestoreMemoryOutputs(f.get()), StepSuccess);
  EXPECT_EQ(Val(f->Outputs.DataRate), 1333u);
  // Two transfers per clock at 1333.3 MT/s make a period of 2 / 1333.3 us, which is 1.5 ns.
  EXPECT_EQ(Val(f->Outputs.TckFs), 1500000u);
  EXPECT_EQ(Val(f->Outputs.HalfRatio), 1);
  f.shadow->PassIndex = 1;
  ASSERT_EQ(RestoreMemoryOutputs(f.get()), StepSuccess);
  EXPECT_EQ(Val(f->Outputs.DataRate), 2133u);
}

TEST(SaveAndRestore, IdentityBytesReturnToTheSpdImageInTheSavedLayout) {
  SavedDataFixture f;
  ChannelOutputRecord& c = f->Outputs.Controller.Channels[0];
  c.Dimms[0].Status = StatusPresent;
  c.Dimms[0].MemoryType = Ddr4;
  UINT8* spd = f->Inputs.Controller.Channels[0].Dimms[0].SpdImage;
  spd[2] = 0x0C;
  spd[13] = 0x03;
  for (unsigned i = 0; i < 29; ++i) spd[320 + i] = static_cast<UINT8>(0xA0 + i);
  ASSERT_EQ(SaveMemoryContext(f.get()), StepSuccess);
  EXPECT_EQ(f->Saved.Controller.Channels[0].DimmIdentity[0].DramType, 0x0C);
  EXPECT_EQ(f->Saved.Controller.Channels[0].DimmIdentity[0].BusWidth, 0x03);
  // A warm boot does not read the SMBus SPD: the image is zero until the restore.
  std::memset(spd, 0, kSpdImageBytes);
  ASSERT_EQ(RestoreMemoryOutputs(f.get()), StepSuccess);
  for (unsigned i = 0; i < 29; ++i) EXPECT_EQ(spd[320 + i], 0xA0 + i) << i;
  // Byte 117 is where a DDR3 image keeps its identity. It must stay zero: the DDR4 layout has to
  // be chosen even though byte 2 of the wiped image no longer names the type.
  EXPECT_EQ(spd[117], 0);
}

TEST(Staleness, ComparesStampIdentityAndPolicyExceptOnS3) {
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so a case can act on nothing
    // but the fixture handed to it.
    void (*change)(SavedDataFixture&);
    UINT32 warm, s3;
  } cases[] = {
      {"unchanged", [](SavedDataFixture&) {}, 0, 0},
      {"other processor", [](SavedDataFixture& f) { f->Inputs.ProcessorId ^= 1; }, 1, 1},
      {"other stepping", [](SavedDataFixture& f) { f->Inputs.SteppingCode += 1; }, 1, 1},
      {"other family stamp", [](SavedDataFixture& f) { f->Inputs.FamilyIndex = 0; }, 1, 1},
      {"policy byte 0x80", [](SavedDataFixture& f) {
         reinterpret_cast<UINT8*>(f.memoryConfig)[0x80] ^= 0xFF; }, 1, 0},
  };
  for (const Case& c : cases) {
    // A fresh fixture keeps the changes of one case out of the next. The same record is then
    // judged for both boot kinds, and a changed policy makes it stale for the warm boot only.
    SavedDataFixture f;
    ASSERT_EQ(SaveMemoryContext(f.get()), StepSuccess);
    c.change(f);
    EXPECT_EQ(IsSavedDataStale(f.get(), f.memoryConfig, WarmBoot), c.warm) << c.name;
    EXPECT_EQ(IsSavedDataStale(f.get(), f.memoryConfig, S3Resume), c.s3) << c.name;
  }
}

TEST(VersionStamp, ByFamily) {
  SavedDataFixture f;
  UINT8 stamp[4];
  f->Inputs.FamilyIndex = 0;
  GetVersionStamp(f.get(), stamp);
  EXPECT_EQ(std::vector<UINT8>(stamp, stamp + 4), (std::vector<UINT8>{2, 0, 0, 6}));
  f->Inputs.FamilyIndex = 1;
  GetVersionStamp(f.get(), stamp);
  EXPECT_EQ(std::vector<UINT8>(stamp, stamp + 4), (std::vector<UINT8>{3, 7, 6, 1}));
  f->Inputs.FamilyIndex = 2;
  GetVersionStamp(f.get(), stamp);
  // The exact bytes for family 2 are left open. They only have to differ from the other two, or a
  // record of one family would pass for another's.
  EXPECT_NE(std::vector<UINT8>(stamp, stamp + 4), (std::vector<UINT8>{2, 0, 0, 6}));
  EXPECT_NE(std::vector<UINT8>(stamp, stamp + 4), (std::vector<UINT8>{3, 7, 6, 1}));
  GetVersionStamp(f.get(), nullptr);  // nothing to fill
}

TEST(FastBootCheck, Cases) {
  struct Case {
    const char* name;
    bool dimm;      // slot 0 of channel 0 holds a DIMM with an identity
    bool disabled;  // the policy disables that slot
    void (*change)(SavedDataFixture&);
    StepStatus expected;
  } cases[] = {
      {"empty slots, zero images", false, false, [](SavedDataFixture&) {}, StepSuccess},
      {"same DIMM", true, false, [](SavedDataFixture&) {}, StepSuccess},
      {"serial changed", true, false,
       [](SavedDataFixture& f) { f->Inputs.Controller.Channels[0].Dimms[0].SpdImage[325] ^= 1; },
       StepRestartFullBoot},
      {"DIMM moved to channel 1", true, false,
       [](SavedDataFixture& f) {
         UINT8* from = f->Inputs.Controller.Channels[0].Dimms[0].SpdImage;
         // The module is still in the machine, but the identities are compared slot by slot, so
         // both the emptied slot and the newly filled one differ from the record.
         std::memcpy(f->Inputs.Controller.Channels[1].Dimms[0].SpdImage, from, kSpdImageBytes);
         std::memset(from, 0, kSpdImageBytes);
       },
       StepRestartFullBoot},
      {"capability word B", false, false, [](SavedDataFixture& f) { f->Saved.CapabilityB ^= 1; },
       StepRestartFullBoot},
      {"capability word A", false, false, [](SavedDataFixture& f) { f->Saved.CapabilityA ^= 8; },
       StepRestartFullBoot},
      // Decoding records a disabled slot's identity as 0; the check counts it as 0.
      {"disabled slot", true, true, [](SavedDataFixture&) {}, StepSuccess},
  };
  for (const Case& c : cases) {
    SavedDataFixture f;
    if (c.dimm) {
      UINT8* spd = f->Inputs.Controller.Channels[0].Dimms[0].SpdImage;
      spd[2] = 0x0C;
      for (unsigned i = 0; i < 9; ++i) spd[320 + i] = static_cast<UINT8>(0x30 + i);
      UINT16 crc = 0;
      ComputeCrc16(spd + 320, 9, &crc);
      // Zero stands for an empty or disabled slot, so an identity that hashed to 0 would make
      // these cases meaningless.
      ASSERT_NE(crc, 0);
      DimmOutputRecord& dimm = f->Outputs.Controller.Channels[0].Dimms[0];
      // The record is written as decoding would leave it, since no decode runs here. The image
      // keeps its identity bytes even for the disabled slot, so the check must go by the slot's
      // state to arrive at 0.
      dimm.Status = c.disabled ? StatusRejected : StatusPresent;
      dimm.ModuleIdCrc = c.disabled ? 0 : crc;
      if (c.disabled) f->Inputs.Controller.Channels[0].Dimms[0].State = DimmDisabled;
    }
    ASSERT_EQ(SaveMemoryContext(f.get()), StepSuccess);
    c.change(f);
    // Cleared after the save, so a 1 can come only from a ValidateFastBoot call that succeeded. A
    // refusal has to end with 0.
    f->Outputs.ReplayModeRegisters = 0;
    EXPECT_EQ(ValidateFastBoot(f.get()), c.expected) << c.name;
    EXPECT_EQ(Val(f->Outputs.ReplayModeRegisters), c.expected == StepSuccess ? 1 : 0) << c.name;
  }
}

}  // namespace

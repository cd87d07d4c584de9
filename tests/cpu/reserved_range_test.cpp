// The reserved-range register pair on simulated processors: masks worked out by
// hand for several address widths, the lock, and ranges a base and mask cannot hold.
#include "cpu/reserved_range.h"

#include <gtest/gtest.h>

#include "sim/harness.h"

namespace {

using sim::AccessKind;
using sim::AccessRecord;

class ReservedRange : public ::testing::Test {
 protected:
  void Start(const sim::ProcessorSettings& processor) {
    sim::Board board = sim::DefaultBoard();
    board.processor = processor;
    harness_ = std::make_unique<sim::Harness>(board);
    harness_->Prepare();
    harness_->machine().ClearTrace();
  }
  sim::ProcessorModel& cpu() { return *harness_->platform().processor; }
  size_t PairWrites() {
    return harness_->machine().Count([](const AccessRecord& r) {
      return r.kind == AccessKind::MsrWrite && (r.address == 0x2F4 || r.address == 0x2F5);
    });
  }
  std::unique_ptr<sim::Harness> harness_;
};

sim::ProcessorSettings Cpu(uint32_t maxExtendedLeaf, uint8_t addressBits) {
  sim::ProcessorSettings p;
  p.maxExtendedLeaf = maxExtendedLeaf;
  p.physicalAddressBits = addressBits;
  return p;
}

TEST_F(ReservedRange, MaskCoversTheAddressWidthAbove4Gb) {
  struct Case {
    sim::ProcessorSettings cpu;
    uint32_t base, size;
    uint64_t mask;
  } cases[] = {
      {Cpu(0x80000008, 39), 0x7F800000, 8u << 20, 0x0000007F'FF800C00},
      {Cpu(0x80000008, 46), 0x80000000, 0x80000000, 0x00003FFF'80000C00},
      {Cpu(0x80000008, 36), 0x00100000, 1u << 20, 0x0000000F'FFF00C00},
      // No address-size leaf: 36 bits.
      {Cpu(0x80000000, 46), 0x7F800000, 8u << 20, 0x0000000F'FF800C00},
      // A maximum between 0x80000001 and 0x80000007 does not make leaf 0x80000008
      // exist: the processor would answer it with another leaf's data.
      {Cpu(0x80000004, 46), 0x7F800000, 8u << 20, 0x0000000F'FF800C00},
  };
  for (const auto& c : cases) {
    Start(c.cpu);
    ProgramReservedRangeMsrs(c.base, c.size);
    EXPECT_EQ(cpu().ReservedRangeBase(), c.base);
    EXPECT_EQ(cpu().ReservedRangeMask(), c.mask) << std::hex << c.cpu.maxExtendedLeaf;
  }
}

TEST_F(ReservedRange, SizeZeroAndRangesNoMaskCanHoldOnlyLock) {
  struct Case {
    uint32_t base, size;
  } cases[] = {
      {0x7F800000, 0},
      {0x7D000000, 48u << 20},  // not a power of two
      {0x7F900000, 8u << 20},   // base not aligned to the size
  };
  for (const auto& c : cases) {
    sim::ProcessorSettings p;
    p.reservedRangeBasePreset = 0x12345000;
    Start(p);
    ProgramReservedRangeMsrs(c.base, c.size);
    EXPECT_EQ(cpu().ReservedRangeMask(), 0x400u) << c.size;
    EXPECT_EQ(cpu().ReservedRangeBase(), 0x12345000u) << "the base stays as it was";
    EXPECT_EQ(PairWrites(), 1u);
  }
}

TEST_F(ReservedRange, ALockedPairIsLeftUntouched) {
  for (uint32_t size : {0u, 8u << 20}) {
    sim::ProcessorSettings p;
    p.reservedRangeBasePreset = 0x40000000;
    p.reservedRangeMaskPreset = 0x7F'FF000C00;
    p.faultOnLockedReservedRangeWrite = true;  // a write would end the boot
    Start(p);
    ProgramReservedRangeMsrs(0x7F800000, size);
    EXPECT_EQ(PairWrites(), 0u);
    EXPECT_EQ(cpu().ReservedRangeBase(), 0x40000000u);
    EXPECT_EQ(cpu().ReservedRangeMask(), 0x7F'FF000C00u);
  }
}

TEST_F(ReservedRange, TheLockHoldsAgainstASecondProgramming) {
  Start(Cpu(0x80000008, 39));
  ProgramReservedRangeMsrs(0x7F800000, 8u << 20);
  ProgramReservedRangeMsrs(0x40000000, 1u << 20);
  EXPECT_EQ(cpu().ReservedRangeBase(), 0x7F800000u);
  EXPECT_EQ(cpu().ReservedRangeMask(), 0x7F'FF800C00u);
  EXPECT_EQ(cpu().ignoredReservedRangeWrites, 0u) << "the lock is read before writing";
}

TEST_F(ReservedRange, AProcessorWithoutThePairIsNotTouched) {
  sim::ProcessorSettings p;
  p.reservedRangeSupported = false;  // an access to 0x2F4/0x2F5 would raise #GP
  Start(p);
  EXPECT_FALSE(IsReservedRangeSupported());
  ProgramReservedRangeMsrs(0x7F800000, 8u << 20);
  ProgramReservedRangeMsrs(0x7F800000, 0);
  EXPECT_EQ(harness_->machine().Count([](const AccessRecord& r) {
    return (r.kind == AccessKind::MsrRead || r.kind == AccessKind::MsrWrite) &&
           (r.address == 0x2F4 || r.address == 0x2F5);
  }),
            0u);
}

}  // namespace

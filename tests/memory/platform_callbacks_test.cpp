/*
 * Checks the binding between a platform's callback block and the memory module's function table in
 * both directions: platform operations go from the block into the table, and the module's own
 * services go back into the block. A BoundContext arrives with this binding done, so the tests
 * read its block and table or call straight through them to a simulated board. One test instead
 * runs SetupPlatformCallbacks itself on a hand-built block, to watch the copy. Function addresses
 * are held in 32-bit fields throughout, so the comparisons and calls need the code to be loaded
 * below 4 GiB.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "cpu/reserved_range.h"
#include "frame/stages_not_built.h"
#include "memory/core/mem_utils.h"
#include "memory/training/command_timing.h"
#include "memory/training/margin_param.h"
#include "memory/training/vref_setters.h"
#include "memory/translate/address_translation.h"
#include "tests/memory/bound_context.h"
#include "tests/memory/packed_value.h"

namespace {

using memtest::Val;

using memtest::BoundContext;

// Reads a slot by byte offset, so loops can step through the table without naming its members. The
// memcpy avoids reading a function pointer member through an integer type.
UINT32 SlotValue(const PlatformCallbackTable& table, UINT32 slotOffset) {
  UINT32 v;
  std::memcpy(&v, reinterpret_cast<const UINT8*>(&table) + slotOffset, 4);
  return v;
}

TEST(PlatformCallbacks, EveryPlatformSlotMirrorsTheBlockAndTheModuleFillsItsOwnTwo) {
  BoundContext b;
  for (UINT32 slot = 0; slot < kPlatformOperationBytes; slot += 4) {
    const UINT32 inBlock =
        ConfigBlockRead32(b.callbackBlock, kMemoryCallbackOperationsOffset + slot);
    EXPECT_EQ(SlotValue(*b.table, slot), inBlock) << sim::MemoryOperationName(slot);
    EXPECT_EQ(inBlock, sim::MemoryOperationPointer(slot)) << sim::MemoryOperationName(slot);
    // Two empty slots would pass the equality checks above, so zero is ruled out separately.
    EXPECT_NE(inBlock, 0u);
  }
  // Slot 0x2C is the value at block offset 0x48.
  EXPECT_EQ(SlotValue(*b.table, 0x2C), ConfigBlockRead32(b.callbackBlock, 0x48));
  // These two entries hold the module's own functions and are compared with them directly, not
  // with a block value.
  EXPECT_EQ(b.table->ProgramReservedRange, &ProgramReservedRangeMsrs);
  EXPECT_EQ(b.table->RunSecureLaunchMemoryHook, &CallSecureLaunchMemoryHook);
  EXPECT_EQ(Val(b->Inputs.Config.PciIndexPort), 0xCF8);
  EXPECT_EQ(Val(b->Inputs.Config.PciDataPort), 0xCFC);
}

// The block's own CopyMem fills the table: the table cannot be used before it is filled.
struct CopyRecord {
  VOID* destination = nullptr;
  const VOID* source = nullptr;
  UINT32 length = 0;
  int calls = 0;
};
CopyRecord gCopy;
void EFIAPI RecordingCopyMem(VOID* destination, const VOID* source, UINT32 length) {
  // The right side is evaluated before the assignment, so the old call count is still readable and
  // carries over into the new record.
  gCopy = {destination, source, length, gCopy.calls + 1};
  std::memcpy(destination, source, length);
}

TEST(PlatformCallbacks, TableIsCopiedByTheBlocksOwnCopyRoutine) {
  BoundContext b;
  // Aligned for 32-bit access through the header. The size leaves room past the nine exports,
  // which end at 0xF0.
  alignas(4) UINT8 block[0x120] = {};
  auto* header = reinterpret_cast<ConfigBlockHeader*>(block);
  for (UINT32 slot = 0; slot < kPlatformOperationBytes; slot += 4) {
    // Each slot gets a value that names its own offset, such as 0xA500002C for slot 0x2C, so a
    // shifted or swapped copy shows up.
    ConfigBlockWrite32(header, kMemoryCallbackOperationsOffset + slot, 0xA5000000u | slot);
  }
  // Has to follow the loop, which also fills slot 0x58. In the other order the routine's address
  // would be replaced by 0xA5000058 and setup would call that.
  ConfigBlockWrite32(header, kMemoryCallbackCopyMemOffset,
                     static_cast<UINT32>(reinterpret_cast<uintptr_t>(&RecordingCopyMem)));
  PlatformCallbackTable table{};
  // Redirects the context from its already bound table to the blank one; this must precede the
  // setup call.
  b->Inputs.CallbackTablePtr = &table;
  gCopy = {};
  SetupPlatformCallbacks(b.get(), b.memoryConfig, header);
  EXPECT_EQ(gCopy.calls, 1);
  EXPECT_EQ(gCopy.destination, &table);
  EXPECT_EQ(gCopy.source, block + kMemoryCallbackOperationsOffset);
  // 176 bytes are 44 four-byte slots. Starting at 0x1C they end at 0xCC, exactly where the
  // exported services begin.
  EXPECT_EQ(gCopy.length, 176u);
  for (UINT32 slot = 0; slot < kPlatformOperationBytes; slot += 4) {
    if (slot == 0x58) continue;  // the copy routine itself
    EXPECT_EQ(SlotValue(table, slot), 0xA5000000u | slot);
  }
}

template <typename F>
UINT32 Address(F* f) {
  return static_cast<UINT32>(reinterpret_cast<uintptr_t>(f));
}

TEST(PlatformCallbacks, NineServicesAreWrittenIntoTheBlockInOrder) {
  BoundContext b;
  const UINT32 expected[kModuleServiceExportCount] = {
      Address(&SystemAddressToDimmAddress), Address(&DimmAddressToSystemAddress),
      Address(&IsChannelPresent),           Address(&ReturnSuccessStub),
      Address(&SetMarginParamOffset),       Address(&SignExtendField),
      Address(&SetCommandGroupTiming),      Address(&SetVrefOffset),
      Address(&ApplyThermalPolicy),
  };
  for (UINT32 i = 0; i < kModuleServiceExportCount; ++i) {
    EXPECT_EQ(ConfigBlockRead32(b.callbackBlock, 0xCC + 4 * i), expected[i]) << "export " << i;
  }
  // Offsets 0xCC-0xEC are the last ones written: what follows is the platform's.
  EXPECT_EQ(ConfigBlockRead32(b.callbackBlock, 0xF0), 0u);
}

TEST(PlatformCallbacks, PublishedServicesWorkThroughTheirPointers) {
  BoundContext b;
  auto stub = reinterpret_cast<MEMORY_SVC_RETURN_SUCCESS>(
      static_cast<uintptr_t>(ConfigBlockRead32(b.callbackBlock, kExportReturnSuccessStubOffset)));
  EXPECT_EQ(stub(), 0u);
  // The result is zero whatever the argument list, with none or with three.
  EXPECT_EQ(stub(0xFFFFFFFFu, 7u, b.get()), 0u);

  auto present = reinterpret_cast<MEMORY_SVC_IS_CHANNEL_PRESENT>(
      static_cast<uintptr_t>(ConfigBlockRead32(b.callbackBlock, kExportIsChannelPresentOffset)));
  b->Outputs.Controller.Channels[1].Status = StatusPresent;
  b->Outputs.Controller.Channels[0].Status = StatusNotPresent;
  EXPECT_EQ(present(&b->Outputs, 1), 1);
  EXPECT_EQ(present(&b->Outputs, 0), 0);
  // No status is set for index 2 here, and it must still read as not present.
  EXPECT_EQ(present(&b->Outputs, 2), 0);

  auto extend = reinterpret_cast<MEMORY_SVC_SIGN_EXTEND_FIELD>(
      static_cast<uintptr_t>(ConfigBlockRead32(b.callbackBlock, kExportSignExtendFieldOffset)));
  // 0x0E in 4 bits is 1110, or -2; widened to 8 bits, -2 is 0xFE.
  EXPECT_EQ(extend(0x0E, 4, 8), 0xFE);
}

// Flattens the ranges to raw memory, so field order, width and any padding are compared as well as
// the values.
std::vector<UINT8> Bytes(const std::vector<SpdReadRange>& ranges) {
  std::vector<UINT8> out(ranges.size() * sizeof(SpdReadRange));
  std::memcpy(out.data(), ranges.data(), out.size());
  return out;
}

TEST(PlatformCallbacks, SpdReaderGetsTheThreeRangeListsByteExact) {
  BoundContext b;
  UINT8 image[kSpdImageBytes] = {};
  ReadSpdImage(b.get(), FastBoot, 0xA2, image);
  // Exactly one recorded read also shows that binding the context reads no SPD by itself.
  ASSERT_EQ(b.ops().spdReads.size(), 1u);
  const auto& read = b.ops().spdReads[0];
  EXPECT_EQ(read.bootPath, 3u);
  EXPECT_EQ(read.address, 0xA2u);
  EXPECT_EQ(read.ddr3Bytes, 96u);
  EXPECT_EQ(read.ddr4Bytes, 104u);
  EXPECT_EQ(read.lpddr3Bytes, 104u);
  const auto ddr3 = Bytes(read.ddr3);
  const auto ddr4 = Bytes(read.ddr4);
  const auto lpddr3 = Bytes(read.lpddr3);
  // Each entry takes 8 bytes and opens with two little-endian 16-bit offsets, first and last byte.
  // 96 bytes therefore make 12 DDR3 entries, and 104 make 13 for each of the other two.
  EXPECT_EQ(std::vector<UINT8>(ddr3.begin(), ddr3.begin() + 8),
            (std::vector<UINT8>{0x00, 0x00, 0x01, 0x00, 0x01, 0, 0, 0}));
  EXPECT_EQ(std::vector<UINT8>(ddr3.begin() + 8, ddr3.begin() + 16),
            (std::vector<UINT8>{0x02, 0x00, 0x02, 0x00, 0x09, 0, 0, 0}));
  EXPECT_EQ(std::vector<UINT8>(ddr3.begin() + 32, ddr3.begin() + 40),
            (std::vector<UINT8>{0x75, 0x00, 0x7F, 0x00, 0x09, 0, 0, 0}));
  EXPECT_EQ(std::vector<UINT8>(ddr3.end() - 8, ddr3.end()),
            (std::vector<UINT8>{0xDC, 0x00, 0xFA, 0x00, 0x01, 0, 0, 0}));
  EXPECT_EQ(std::vector<UINT8>(ddr4.begin() + 32, ddr4.begin() + 40),
            (std::vector<UINT8>{0x40, 0x01, 0x48, 0x01, 0x09, 0, 0, 0}));
  // 0x1B8 to 0x1DE is 440 to 478 with both ends included: the next test finds byte 478 delivered,
  // but 439 and 479 untouched.
  EXPECT_EQ(std::vector<UINT8>(ddr4.end() - 8, ddr4.end()),
            (std::vector<UINT8>{0xB8, 0x01, 0xDE, 0x01, 0x01, 0, 0, 0}));
  EXPECT_EQ(std::vector<UINT8>(lpddr3.begin() + 16, lpddr3.begin() + 24),
            (std::vector<UINT8>{0x03, 0x00, 0x20, 0x00, 0x01, 0, 0, 0}));
  EXPECT_EQ(std::vector<UINT8>(lpddr3.begin() + 48, lpddr3.begin() + 56),
            (std::vector<UINT8>{0x1F, 0x00, 0x79, 0x00, 0x01, 0, 0, 0}));
}

TEST(PlatformCallbacks, BoardSpdReaderDeliversOnlyTheListedBytesAtTheirOffsets) {
  sim::Board board = sim::DefaultBoard();
  // The fill is nonzero and the image starts at zero, so a delivered byte can be told from a
  // skipped one.
  std::vector<uint8_t> eeprom(512, 0x5A);
  eeprom[2] = 0x0C;  // DDR4 layout
  board.memoryCallbacks.spdImages[0xA0] = eeprom;
  sim::LeaveSlotEmpty(board, 1, 0);  // SMBus address 0xA4
  BoundContext b(board);
  UINT8 image[kSpdImageBytes] = {};
  ReadSpdImage(b.get(), FullBoot, 0xA0, image);
  EXPECT_EQ(image[2], 0x0C);
  for (unsigned at : {0u, 40u, 41u, 131u, 255u, 320u, 348u, 389u, 431u, 478u}) {
    EXPECT_EQ(image[at], 0x5A) << "byte " << at;
  }
  // 256-319, 390-392, 432-439 and 479-511 lie in no DDR4 range.
  for (unsigned at : {256u, 319u, 390u, 392u, 432u, 439u, 479u, 511u}) {
    EXPECT_EQ(image[at], 0x00) << "byte " << at;
  }
  // A slot without an EEPROM leaves the image as it was.
  UINT8 empty[kSpdImageBytes] = {};
  ReadSpdImage(b.get(), FullBoot, 0xA4, empty);
  EXPECT_EQ(std::count(empty, empty + kSpdImageBytes, 0), static_cast<long>(kSpdImageBytes));
  // One call per ReadSpdImage, counting the one that found no EEPROM.
  EXPECT_EQ(b.ops().CallsAt(0x78), 2u);
}

TEST(PlatformCallbacks, SlotsTheModuleNeverUsesEndTheBootWhenCalled) {
  BoundContext b;
  // Caught by hand because the reason and the text are checked too; the text has to name the slot
  // that was called.
  try {
    b.table->IoRead16(0x80);
    FAIL() << "IoRead16 returned";
  } catch (const sim::BootEnded& e) {
    EXPECT_EQ(e.reason, sim::BootEnded::Reason::Fault);
    EXPECT_NE(e.detail.find("IoRead16"), std::string::npos) << e.detail;
  }
  EXPECT_THROW(b.table->SpareSlot42(), sim::BootEnded);
  EXPECT_THROW(b.table->MmioWrite16(0, 0), sim::BootEnded);
}

TEST(PlatformCallbacks, BoardOperationsReachTheMachine) {
  BoundContext b;
  PlatformCallbackTable& t = *b.table;
  // Enable bit 0x80000000, device 31 << 11 = 0xF800, function 2 << 8 = 0x200, register 0xA0. The
  // Express form below shifts device by 15 and function by 12 instead.
  EXPECT_EQ(t.GetPciCfgAddress(0, 31, 2, 0xA0), 0x8000FAA0u);
  EXPECT_EQ(t.GetPciExpressOffset(0, 31, 2, 0xA2), 0x000FA0A2u);
  t.ReportCheckpoint(b.get(), 0xDD24);
  EXPECT_EQ(b.harness.platform().progress->codes.back().value, 0xDD24);
  // 64-bit operands are passed as low half, then high half: 0x180000000 * 6 = 0x900000000.
  EXPECT_EQ(t.MultU64x32(0x80000000u, 1, 6), 0x900000000ull);
  UINT64 rest = 0;
  EXPECT_EQ(t.DivU64x64Remainder(10, 1, 3, 0, &rest), 0x10000000Aull / 3);
  EXPECT_EQ(rest, 0x10000000Aull % 3);
  EXPECT_EQ(t.LShiftU64(1, 0, 40), 1ull << 40);
  EXPECT_EQ(t.RShiftU64(0, 1, 4), 1ull << 28);
  // Status starts at 1, so the zero expected below must have been written by a mailbox call.
  UINT32 data = 0, status = 1;
  t.MailboxWrite(1, 0x2A, 0x1234, &status);
  t.MailboxRead(1, 0x29, &data, &status);
  EXPECT_EQ(data, 0x1234u);
  EXPECT_EQ(status, 0u);
  b.ops().vetoedSwitches.insert(71);
  EXPECT_NE(t.ShouldSkipStep(b.get(), 71, 0), 0u);
  EXPECT_EQ(t.ShouldSkipStep(b.get(), 72, 0), 0u);
  EXPECT_EQ(b.ops().CallsAt(0x94), 1u);
  // ShouldSkipStep is the one operation this test calls twice, once per step number.
  EXPECT_EQ(b.ops().CallsAt(0x90), 2u);
}

}  // namespace

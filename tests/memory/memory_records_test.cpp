/*
 * Pins the byte layout of the packed records that leave the program or cross a boot. The tests
 * fill a record, copy it out with memcpy and compare bytes at fixed offsets, then carry the saved
 * section through a blob into a second context. A changed member size or order therefore fails
 * here, before it can misread data stored by an earlier boot.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "memory/core/memory_context.h"
#include "tests/memory/packed_value.h"

namespace {

using memtest::Val;

TEST(MemoryRecords, DimmOutputRecordSerialisesToItsStoredBytes) {
  DimmOutputRecord record{};
  record.Status = StatusPresent;
  record.Timings[0].TckFs = 937500;
  record.Columns = 1024;
  record.ModuleIdCrc = 0xBEEF;
  record.ModeRegisters[1].MR0 = 0x1234;
  record.MemoryType = Ddr3;
  std::vector<UINT8> bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  EXPECT_EQ(std::vector<UINT8>(bytes.begin(), bytes.begin() + 4),
            (std::vector<UINT8>{0x02, 0x00, 0x00, 0x00}));
  // 937500 is 0x0E4E1C, stored low byte first.
  EXPECT_EQ(std::vector<UINT8>(bytes.begin() + 4, bytes.begin() + 8),
            (std::vector<UINT8>{0x1C, 0x4E, 0x0E, 0x00}));
  EXPECT_EQ(std::vector<UINT8>(bytes.begin() + 197, bytes.begin() + 201),
            (std::vector<UINT8>{0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(std::vector<UINT8>(bytes.begin() + 217, bytes.begin() + 219),
            (std::vector<UINT8>{0x00, 0x04}));
  EXPECT_EQ(std::vector<UINT8>(bytes.begin() + 219, bytes.begin() + 221),
            (std::vector<UINT8>{0xEF, 0xBE}));
  EXPECT_EQ(std::vector<UINT8>(bytes.begin() + 267, bytes.begin() + 269),
            (std::vector<UINT8>{0x34, 0x12}));
  // Only the ten bytes of the six fields set above may be non-zero, so a field that landed
  // elsewhere as well would show.
  size_t nonZero = 0;
  for (UINT8 b : bytes) nonZero += b != 0;
  EXPECT_EQ(nonZero, 1u + 3u + 1u + 1u + 2u + 2u);
}

TEST(MemoryRecords, DimmRecordInSavedDataComesBackWholeNextBoot) {
  auto first = std::make_unique<MemoryInitContext>();
  DimmOutputRecord& saved = first->Saved.Controller.Channels[1].Dimms[0];
  saved.Status = StatusPresent;
  saved.Timings[3].tWTR_S = 0x0A0B;
  saved.CapacityMb = 8192;
  saved.Rows = 65536;
  saved.ModeRegisters[0].VrefDqPerDevice[8] = 0x33;
  // The saved section leaves as a blob and is handed back on the next boot.
  std::vector<UINT8> blob(kSavedDataSize);
  std::memcpy(blob.data(), &first->Saved, kSavedDataSize);
  auto next = std::make_unique<MemoryInitContext>();
  std::memcpy(&next->Saved, blob.data(), kSavedDataSize);
  DimmOutputRecord back{};
  std::memcpy(&back, &next->Saved.Controller.Channels[1].Dimms[0], sizeof back);
  EXPECT_EQ(Val(back.Status), StatusPresent);
  EXPECT_EQ(Val(back.Timings[3].tWTR_S), 0x0A0B);
  EXPECT_EQ(Val(back.CapacityMb), 8192u);
  EXPECT_EQ(Val(back.Rows), 65536u);
  EXPECT_EQ(Val(back.ModeRegisters[0].VrefDqPerDevice[8]), 0x33);
  // Where the record sits in the blob: controller 0x1178, channel 1 at 5 + 843, DIMMs at 177.
  const size_t at = 0x1178 + 5 + 843 + 177;
  EXPECT_EQ(blob[at + 209], 0x00);
  EXPECT_EQ(blob[at + 210], 0x20);  // 8192 = 0x2000 at CapacityMb (209)
}

TEST(MemoryRecords, ContextIsSignedAndSizedAsTheRunStampsIt) {
  auto ctx = std::make_unique<MemoryInitContext>();
  ctx->Signature = kMemoryInitContextSignature;
  EXPECT_EQ(std::memcmp(&ctx->Signature, "YEMD", 4), 0);
  // The sizes are part of the stored format: adding a member changes them and must be a deliberate
  // step.
  EXPECT_EQ(sizeof(MemoryInitContext), 24291u);
  EXPECT_EQ(sizeof(MemoryOutputs), 14877u);
  EXPECT_EQ(sizeof(RegisterShadow), 271u);
  EXPECT_EQ(sizeof(SavedData), 6247u);
  // A clear of the outputs' stated size stops at the register-shadow pointer.
  RegisterShadow shadow{};
  ctx->RegisterShadowPtr = &shadow;
  // The pointer must survive this clear, since the steps reach the register shadow through it;
  // clearing a larger size would set it to null.
  std::memset(&ctx->Outputs, 0, kMemoryOutputsSize);
  EXPECT_EQ(Val(ctx->RegisterShadowPtr), &shadow);
}

}  // namespace

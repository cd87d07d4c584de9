// Real soldered-down LPDDR3 SPD images handed to the module through the memory-down
// path of the LPDDR3 board, decoded by the memory-initialization run.
#include <gtest/gtest.h>

#include <filesystem>

#include "memory/core/step_status.h"
#include "memory_run_trace.h"
#include "sim/board.h"
#include "sim/harness.h"
#include "sim/spd_builder.h"

namespace {

constexpr uint32_t kSpdDecodingRow = 3;

// The status the run's SPD-decoding row ended with, or -1 when it did not run.
long SpdRowStatus(const sim::Harness& harness) {
  for (const auto& e : harness.memoryRunEvents()) {
    if (e.kind == MemoryRunEventRow && e.a == kSpdDecodingRow && e.b == StepRowRan) return e.c;
  }
  return -1;
}

long BootWithMemoryDown(const std::filesystem::path& image) {
  sim::Board board;
  EXPECT_TRUE(sim::FindBoard("lpddr3", board));
  for (unsigned ch = 0; ch < 2; ++ch) {
    sim::PlaceMemoryDown(board, ch, 0, sim::LoadSpdFile(image.string()),
                         "soldered-down " + image.filename().string());
  }
  sim::Harness harness(board);
  harness.Boot();
  return SpdRowStatus(harness);
}

TEST(Lpddr3MemoryDown, RealImagesAreDecodedOrRefusedAsTheirBytesSay) {
  const std::filesystem::path dir = std::filesystem::path(SPD_TESTDATA_DIR) / "lpddr3";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no SPD test data at " << dir;
  // A 64-bit bus of x32 devices in the DDR3 layout: a usable memory-down population.
  EXPECT_EQ(BootWithMemoryDown(dir / "MT52L256M32D1PF-107.bin"), long{StepSuccess});
  // A 32-bit primary bus, which the controller cannot run: no usable DIMM.
  EXPECT_EQ(BootWithMemoryDown(dir / "NT6CL256T32CQ.bin"), long{StepNoUsableDimm});
}

}  // namespace

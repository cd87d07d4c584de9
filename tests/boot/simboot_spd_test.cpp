// simboot with the user's own SPD files: the decoded DIMMs and timings are printed,
// malformed files are named with their fault and still decoded as the module would.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/boot/run_simboot.h"

namespace {

using boottest::RunSimboot;

TEST(SimbootSpd, PrintsDecodedDimmsAndNamesMalformedFiles) {
  const std::filesystem::path dir = SPD_TESTDATA_DIR;
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no SPD test data at " << dir;
  const std::filesystem::path bad =
      std::filesystem::temp_directory_path() / "simboot_spd_test_bad_crc.bin";
  {
    std::ifstream in(dir / "ddr4/K4A8G165WC-BCTD.bin", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes[126] = static_cast<char>(bytes[126] ^ 0xFF);
    std::ofstream(bad, std::ios::binary) << bytes;
  }
  std::string out;
  const std::string args = "--spd 0.0=" + (dir / "ddr4/AQD-D4U32N32-SBW.bin").string() +
                           " --spd 1.1=" + bad.string() +
                           " --spd 1.0=" + (dir / "ddr4/M386AAK40B40-CWD70.bin").string();
  ASSERT_EQ(RunSimboot(args, out), 0) << out;
  std::filesystem::remove(bad);
  EXPECT_NE(out.find("warning: SPD file " + bad.string() +
                     " (channel 1 DIMM 1): bad CRC over "
                     "bytes 0-125"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("channel 0 DIMM 0: present; SPD type 0x0C (DDR4), module type 2 (UDIMM)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("2 rank(s), x8, 16384 Mb dies, 32768 MB"), std::string::npos) << out;
  EXPECT_NE(out.find("channel 1 DIMM 0: not present; SPD type 0x0C (DDR4), module type 4 "
                     "(LRDIMM): refused"),
            std::string::npos)
      << out;
  // A module read over SMBus whose CRC does not match is refused and its slot left
  // empty; the others go on. The default board's own DDR4-2400 DIMM in channel 0
  // DIMM 1 is the slowest, so all run at 2400 MT/s.
  EXPECT_NE(out.find("channel 1 DIMM 1 (id 0x91, SMBus 0xA6, SPD CRC mismatch, refused): not "
                     "present (no SPD)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("channel 1 DIMM 1: present"), std::string::npos) << out;
  EXPECT_NE(out.find("profile 0 (standard), 2400 MT/s, 1200 mV: tCK 833333 fs, "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("profile 1 (user), 2400 MT/s, 1200 mV: tCK 833333 fs, 1N, CL 17"),
            std::string::npos)
      << out;

  std::string usage;
  EXPECT_EQ(RunSimboot("--spd 2.0=x.bin", usage), 2);
  EXPECT_NE(usage.find("expected CHANNEL.DIMM=FILE"), std::string::npos) << usage;
}

}  // namespace

namespace {

// Inputs simboot cannot read end the run with one line naming the file and exit 2.
TEST(SimbootInputs, UnreadableSpdFilesGetOneLineAndExitTwo) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  const std::string missing = dir + "/simboot_no_such_spd.bin";
  struct Case {
    std::string path;
    const char* reason;
  };
  for (const Case& c : {Case{dir, "not a regular file"}, Case{missing, "no such file"}}) {
    std::string out;
    EXPECT_EQ(RunSimboot("--spd 0.0=" + c.path, out), 2) << out;
    EXPECT_EQ(out, "simboot: cannot read SPD file " + c.path + ": " + c.reason + "\n");
  }
}

// Scripts see a failed boot: a lone S3 resume has no saved data and installs no memory.
TEST(SimbootInputs, ExitsOneWhenTheLastBootInstalledNoMemory) {
  std::string out;
  EXPECT_EQ(RunSimboot("--boots s3", out), 1) << out;
  EXPECT_NE(out.find("the last boot ended without permanent memory"), std::string::npos) << out;
  std::string cold;
  EXPECT_EQ(RunSimboot("--boots s3,cold", cold), 0) << cold;
  std::string help;
  EXPECT_EQ(RunSimboot("--help", help), 0);
  EXPECT_NE(help.find("Exit status"), std::string::npos) << help;
}

// Every stage and every step-table row is built: a default boot reaches no placeholder,
// and the console marks none.
TEST(SimbootConsole, ADefaultBootReachesNoPlaceholder) {
  std::string out;
  ASSERT_EQ(RunSimboot("", out), 0) << out;
  EXPECT_EQ(out.find("not built"), std::string::npos) << out;
  EXPECT_EQ(out.find("placeholders reached"), std::string::npos) << out;
  EXPECT_NE(out.find("progress 0xDD20 ProcessSpdData"), std::string::npos) << out;
  EXPECT_NE(out.find("progress 0x0A00 host bridge: start"), std::string::npos) << out;
  EXPECT_NE(out.find("ran, status 0 (StepSuccess)"), std::string::npos) << out;
  EXPECT_NE(out.find("; GTT 0xAFF00000, 1 MB; SMRAM "), std::string::npos) << out;
}

}  // namespace

namespace {

// A user SPD places its module as a preset does: the DRAM devices behind the slot are
// fitted to it (a two-rank image gives two initialized ranks), and a second module on
// the one-DIMM board's channel 0 makes the topology two DIMMs per channel, so the mode
// registers find their termination values.
TEST(SimbootSpd, AUserSpdFitsTheDramDevicesBehindItsSlot) {
  const std::filesystem::path dir = SPD_TESTDATA_DIR;
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no SPD test data at " << dir;
  std::string out;
  ASSERT_EQ(RunSimboot("--board one-dimm --spd 0.1=" +
                           (dir / "ddr4/AQD-D4U32N32-SBW.bin").string(),
                       out),
            0)
      << out;
  EXPECT_NE(out.find("DRAM devices after the boot (DDR4): every rank initialized"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  channel 0 rank 3: initialized"), std::string::npos) << out;
  EXPECT_EQ(out.find("ResetDramAndWriteModeRegisters   ran, status 1"), std::string::npos) << out;
}

}  // namespace

namespace {

// A failing SPD step still shows what it decided for each slot it reached and why it
// stopped: a DDR3 registered module stops it at once with 30.
TEST(SimbootSpd, AFailedSpdStepShowsEachSlotAndWhyItStopped) {
  const std::filesystem::path dir = SPD_TESTDATA_DIR;
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no SPD test data at " << dir;
  std::string out;
  EXPECT_EQ(RunSimboot("--spd 0.0=" + (dir / "ddr3/M393B4G70BM0-CMA09.bin").string(), out), 1)
      << out;
  EXPECT_NE(out.find("  channel 0 DIMM 0: not present; SPD type 0x0B (DDR3), module type 1 "
                     "(RDIMM): refused, registered modules stop the SPD step"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  channel 0 DIMM 1: not examined (the step ended before this slot)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("the SPD step stopped with status 30 (StepModuleUnsupported): a "
                     "registered module (module type 1) stops the step at once (channel 0 "
                     "DIMM 0)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ProcessSpdData                   ran, status 30 (StepModuleUnsupported)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("progress 0xDDA0 ProcessSpdData (failed)"), std::string::npos) << out;
}

}  // namespace

namespace {

// The module's pointers are the temporary RAM's, the same in every run, and the
// closing line of a boot gives the peak stack.
TEST(SimbootConsole, PointersLieInTheTemporaryRamAndTheClosingLineGivesThePeakStack) {
  std::string first, second;
  ASSERT_EQ(RunSimboot("", first), 0) << first;
  ASSERT_EQ(RunSimboot("", second), 0) << second;
  EXPECT_NE(first.find("launch record armed at 0xFEF0"), std::string::npos) << first;
  EXPECT_NE(first.find(" peak stack "), std::string::npos) << first;
  EXPECT_EQ(first, second) << "two runs of one case print the same";
}

}  // namespace

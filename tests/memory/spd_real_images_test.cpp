// Real SPD EEPROM dumps through the decoder: the modules it accepts decode to what
// their bytes say (worked from each image's bytes), the others are refused as the
// decoder refuses them.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/memory/packed_value.h"
#include "tests/memory/spd_fixture.h"

namespace {

using memtest::SpdFixture;
using memtest::Val;

struct RealImage {
  const char* file;
  StepStatus decode;
  UINT32 status;
  UINT32 type;
  UINT32 capacityMb;
  UINT8 ranks, width, bankGroups, banks;
  UINT32 rows;
  UINT16 columns;
  UINT32 rate;  // standard profile with no silicon limit
  UINT16 cl;
};

const RealImage kImages[] = {
    // x16, one rank of 4 Gb: 64 x 512 / 16 = 2048 MB; 1.25 ns, tAA 13.125 ns -> CL 11.
    {"ddr3/EDJ4216EFBG.bin", StepSuccess, StatusPresent, Ddr3, 2048, 1, 16, 1, 8, 32768, 1024, 1600,
     11},
    {"ddr3/H5TC8G63CMR-PBA.bin", StepSuccess, StatusPresent, Ddr3, 4096, 2, 16, 1, 8, 32768, 1024,
     1600, 11},
    {"ddr3/M393B4G70BM0-CMA09.bin", StepModuleUnsupported, StatusNotPresent, 0, 0, 0, 0, 0, 0, 0, 0,
     0, 0},  // registered
    {"ddr3/MT36KSZF2G72LDZ-1G6E2A7.bin", StepNoUsableDimm, StatusNotPresent, 0, 0, 0, 0, 0, 0, 0, 0,
     0, 0},  // load-reduced
    {"ddr4/36ASF8G72PZ-3G2E1.bin", StepModuleUnsupported, StatusNotPresent, 0, 0, 0, 0, 0, 0, 0, 0,
     0, 0},  // registered
    // x8, two ranks of 16 Gb: 32768 MB, the largest accepted; 625 ps, tAA 13.75 ns:
    // (13750000 + 625000 - 15625 - 1) / 625000 = 22.
    {"ddr4/AQD-D4U32N32-SBW.bin", StepSuccess, StatusPresent, Ddr4, 32768, 2, 8, 4, 4, 131072, 1024,
     3200, 22},
    {"ddr4/AQD-SD4U16GN32-SE1.bin", StepSuccess, StatusPresent, Ddr4, 16384, 2, 8, 4, 4, 65536,
     1024, 3200, 22},
    // x16, one rank of 8 Gb, two bank groups; 750 ps: CL (13750000 + 731249) / 750000 = 19.
    {"ddr4/K4A8G165WC-BCTD.bin", StepSuccess, StatusPresent, Ddr4, 4096, 1, 16, 2, 4, 65536, 1024,
     2667, 19},
    {"ddr4/M386AAK40B40-CWD70.bin", StepNoUsableDimm, StatusNotPresent, 0, 0, 0, 0, 0, 0, 0, 0, 0,
     0},  // load-reduced
    {"ddr4/MT40A1G16KD-062EE.bin", StepSuccess, StatusPresent, Ddr4, 8192, 1, 16, 2, 4, 131072,
     1024, 3200, 22},
    // LPDDR3 in the DDR3 layout, two ranks x16 of 4 Gb; 1.071 ns is the 1867 row, and
    // tAA 14.994 ns: (14994000 + 1071429 - 26785 - 1) / 1071429 = 14.
    {"lpddr3/K4E6E304EE-EGCF.bin", StepSuccess, StatusPresent, Lpddr3, 4096, 2, 16, 1, 8, 16384,
     2048, 1867, 14},
    {"lpddr3/MT52L256M32D1PF-107.bin", StepSuccess, StatusPresent, Lpddr3, 2048, 1, 32, 1, 8, 32768,
     1024, 1867, 14},
    // LPDDR3 in the DDR4 layout with a 32-bit primary bus: rejected there, before the
    // ranks are decoded.
    {"lpddr3/NT6CL256T32CQ.bin", StepNoUsableDimm, StatusRejected, Lpddr3, 0, 0, 32, 0, 0, 0, 0, 0,
     0},
};

TEST(RealSpdImages, DecodeOrRefuseAsTheirBytesSay) {
  const std::filesystem::path dir = SPD_TESTDATA_DIR;
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no SPD test data at " << dir;
  for (const RealImage& r : kImages) {
    SCOPED_TRACE(r.file);
    SpdFixture f;
    f.Put(0, 0, sim::LoadSpdFile((dir / r.file).string()));
    f.ValidLpddrMaps();
    EXPECT_EQ(DecodeDimmSpd(f.ctx(), 0, 0, 0), r.decode);
    const DimmOutputRecord& d = f.Dimm(0, 0);
    EXPECT_EQ(Val(d.Status), r.status);
    if (r.status == StatusNotPresent) continue;
    EXPECT_EQ(Val(d.MemoryType), r.type);
    EXPECT_EQ(Val(d.CapacityMb), r.capacityMb);
    EXPECT_EQ(d.Ranks, r.ranks);
    EXPECT_EQ(d.DeviceWidth, r.width);
    if (r.status != StatusPresent) continue;
    EXPECT_EQ(d.BankGroups, r.bankGroups);
    EXPECT_EQ(d.BanksPerGroup, r.banks);
    EXPECT_EQ(Val(d.Rows), r.rows);
    EXPECT_EQ(Val(d.Columns), r.columns);
    // Maker, location, date and serial (and for the DDR3 layout the SPD checksum).
    const bool ddr3Layout = f.Spd(0, 0)[2] != 0x0C && f.Spd(0, 0)[2] != 0x0F;
    EXPECT_EQ(Val(d.ModuleIdCrc), ddr3Layout ? sim::SpdCrc16(f.Spd(0, 0) + 117, 11)
                                             : sim::SpdCrc16(f.Spd(0, 0) + 320, 9));

    ASSERT_EQ(ProcessSpdData(f.ctx()), StepSuccess);
    ASSERT_TRUE(f.Timings());
    EXPECT_EQ(Val(f->Outputs.DataRate), r.rate);
    EXPECT_EQ(Val(f.Channel(0).Timings[0].CL), r.cl);
  }
}

TEST(RealSpdImages, ARegisteredModuleEndsTheStepBesideAGoodOne) {
  const std::filesystem::path dir = SPD_TESTDATA_DIR;
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no SPD test data at " << dir;
  SpdFixture f;
  f.Put(0, 0, sim::LoadSpdFile((dir / "ddr4/AQD-D4U32N32-SBW.bin").string()));
  f.Put(1, 0, sim::LoadSpdFile((dir / "ddr4/36ASF8G72PZ-3G2E1.bin").string()));
  EXPECT_EQ(ProcessSpdData(f.ctx()), StepModuleUnsupported);
  // A load-reduced module is only left out.
  f.Put(1, 0, sim::LoadSpdFile((dir / "ddr4/M386AAK40B40-CWD70.bin").string()));
  EXPECT_EQ(ProcessSpdData(f.ctx()), StepSuccess);
  EXPECT_EQ(f->Outputs.Controller.PopulatedChannelCount, 1);
}

}  // namespace

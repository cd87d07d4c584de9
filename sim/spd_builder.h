// Builds the 512-byte contents of a DIMM's SPD EEPROM (or of a soldered-down part's
// SPD image) from a few parameters, in the JEDEC byte layouts: DDR4 (key byte 0x0C),
// DDR3 (0x0B) and LPDDR3 (0x0F, the layout LPDDR parts share with DDR4). Times are
// given in picoseconds and stored as medium-timebase counts (125 ps) with a signed
// fine correction (1 ps), rounded up as the standard wants, so decoding n x MTB +
// f x FTB gives the time back exactly. The CRC fields are filled over the ranges the
// standard gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class SpdDramType { Ddr4, Ddr3, Lpddr3 };

// Module type codes (SPD byte 3 bits 3:0).
constexpr uint8_t kSpdModuleRdimm = 0x01;
constexpr uint8_t kSpdModuleUdimm = 0x02;
constexpr uint8_t kSpdModuleSoDimm = 0x03;
constexpr uint8_t kSpdModuleDdr3SoUdimm72 = 0x08;
constexpr uint8_t kSpdModuleDdr4SoUdimm72 = 0x09;
constexpr uint8_t kSpdModuleSolderedDown = 0x0E;

constexpr size_t kSpdEepromBytes = 512;

struct SpdParams {
  SpdDramType type = SpdDramType::Ddr4;
  // LPDDR3 only: describe the part in the DDR3 layout (key byte 0xF1) instead.
  bool ddr3Layout = false;
  bool threeQuarterDensity = false;  // LPDDR3 in the DDR3 layout only
  uint8_t moduleType = kSpdModuleUdimm;
  unsigned ranks = 1;              // 1..8 (the EEPROM field holds ranks - 1)
  unsigned deviceWidth = 8;        // 4, 8, 16 or 32
  unsigned dieDensityMbit = 8192;  // 256 .. 32768, or 12/24 Gb style sizes the code table has
  // Addressing; 0 lets the builder pick the JEDEC organisation for density and width.
  unsigned rowBits = 0;
  unsigned columnBits = 0;
  unsigned bankGroups = 0;  // DDR4 only: 0 = 4 for x4/x8, 2 for x16
  bool ecc = false;         // 8-bit bus extension
  bool thermalSensor = false;
  bool addressMirror = false;      // rank 1 wired mirrored
  uint8_t maxActivateCode = 0x08;  // unlimited
  uint8_t rawCard = 0x01;          // reference raw card B
  // Supported CAS latencies and the timings, in ps.
  std::vector<unsigned> casLatencies;
  uint32_t tCKminPs = 0;
  uint32_t tCKmaxPs = 0;
  uint32_t tAAminPs = 0;
  uint32_t tRCDminPs = 0;
  uint32_t tRPminPs = 0;  // LPDDR3: tRPpb
  uint32_t tRPabPs = 0;   // LPDDR3 only
  uint32_t tRASminPs = 0;
  uint32_t tRCminPs = 0;
  uint32_t tRFC1Ps = 0;  // DDR3: tRFC; LPDDR3: tRFCab
  uint32_t tRFC2Ps = 0;  // DDR4; LPDDR3: tRFCpb
  uint32_t tRFC4Ps = 0;  // DDR4
  uint32_t tFAWPs = 0;
  uint32_t tRRDPs = 0;   // DDR3 (tRRD) and DDR4 (tRRD_S)
  uint32_t tRRDLPs = 0;  // DDR4
  uint32_t tCCDLPs = 0;  // DDR4
  uint32_t tWRPs = 0;
  uint32_t tWTRPs = 0;   // DDR3 (tWTR) and DDR4 (tWTR_S)
  uint32_t tWTRLPs = 0;  // DDR4
  uint32_t tRTPPs = 0;   // DDR3
  // Identity (manufacturing block).
  uint16_t moduleMakerId = 0x7F7F;  // continuation code, bank 1 placeholder
  uint16_t dramMakerId = 0x7F7F;
  uint8_t location = 0x01;
  uint8_t yearBcd = 0x20;
  uint8_t weekBcd = 0x10;
  uint32_t serialNumber = 0x00000001;
  std::string partNumber = "SIM-DIMM";
};

// The image; throws std::invalid_argument for parameters the layout cannot hold.
std::vector<uint8_t> BuildSpdImage(const SpdParams& params);

// CRC-16 as SPD EEPROMs use it: polynomial 0x1021, initial 0, MSB first.
uint16_t SpdCrc16(const uint8_t* bytes, size_t length);

// The EEPROM's bytes from a file (at most 512; shorter files are zero-padded);
// throws std::runtime_error when the file cannot be read.
std::vector<uint8_t> LoadSpdFile(const std::string& path);

// Presets.
SpdParams Ddr4Udimm2400Params(unsigned ranks);  // DDR4-2400 17-17-17, 8 Gb x8
SpdParams Ddr3Udimm1600Params();                // DDR3-1600 11-11-11, 4 Gb x8, 1.35 V
SpdParams Lpddr3MemoryDown1600Params();         // LPDDR3-1600, 8 Gb x32, soldered down
std::vector<uint8_t> Ddr4Udimm2400SingleRank();
std::vector<uint8_t> Ddr4Udimm2400DualRank();
std::vector<uint8_t> Ddr3Udimm1600();
std::vector<uint8_t> Lpddr3MemoryDown1600();

}  // namespace sim

/*
 * Turns a set of DRAM module parameters into the bytes of its SPD EEPROM, checksums included. The
 * DRAM type picks one of two layouts; LPDDR3 can use either. Both first derive the row, column and
 * bank bits, then write into a zeroed image, converting picosecond times to timebase counts, and
 * compute each CRC once the bytes it covers are in place. Parameters that an encoding cannot hold
 * end in an exception rather than a truncated field. Ready-made parameter sets and a loader for
 * image files complete it.
 */
#include "sim/spd_builder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim {

namespace {

// Both layouts announce this timebase in the image (byte 17 of one, bytes 10 and 11 of the other),
// so a change here must change those bytes too, or readers would scale the times wrongly.
constexpr uint32_t kMediumTimebasePs = 125;

// Key bytes (byte 2).
constexpr uint8_t kKeyDdr3 = 0x0B;
constexpr uint8_t kKeyDdr4 = 0x0C;
constexpr uint8_t kKeyLpddr3 = 0x0F;
constexpr uint8_t kKeyLpddr3Ddr3Layout = 0xF1;

// Die capacity by density code (byte 4 bits 3:0), in Mbit.
constexpr std::array<unsigned, 13> kDensityMbitByCode = {
    256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 12288, 24576, 3072, 6144, 18432};

// Being noreturn, it lets functions such as WidthCode end in a refusal without a return value.
[[noreturn]] void Refuse(const std::string& what) {
  throw std::invalid_argument("SPD builder: " + what);
}

class Image {
 public:
  // Starts as zeros at the full EEPROM size, so a field that a layout does not write reads as 0.
  Image() : bytes_(kSpdEepromBytes, 0) {}
  void Put8(size_t at, unsigned v) {
    if (v > 0xFF)
      Refuse("value " + std::to_string(v) + " too large for byte " + std::to_string(at));
    bytes_.at(at) = static_cast<uint8_t>(v);
  }
  void Put16(size_t at, unsigned v) {
    if (v > 0xFFFF) Refuse("value too large for bytes " + std::to_string(at));
    Put8(at, v & 0xFF);
    Put8(at + 1, v >> 8);
  }
  void Or8(size_t at, unsigned v) { Put8(at, bytes_.at(at) | v); }
  // A time as medium-timebase count (rounded up) at `coarse` and the negative fine
  // correction at `fine`.
  void PutTime(size_t coarse, size_t fine, uint32_t ps) {
    // The count must fit one byte, so times above 31875 ps (255 x 125) are refused here; longer
    // ones need the split or 16-bit fields.
    Put8(coarse, Count(ps));
    PutFine(fine, ps);
  }
  // The signed fine correction that goes with Count(ps).
  void PutFine(size_t at, uint32_t ps) {
    // The count is rounded up, so the correction lies between -124 and 0 and fits a signed byte.
    // For 833 ps the count is 7 (875 ps) and the correction -42, stored as 0xD6.
    const int correction = static_cast<int>(ps) - static_cast<int>(Count(ps) * kMediumTimebasePs);
    bytes_.at(at) = static_cast<uint8_t>(static_cast<int8_t>(correction));
  }
  // A time as medium-timebase count only, rounded up.
  static uint32_t Count(uint32_t ps) { return (ps + kMediumTimebasePs - 1) / kMediumTimebasePs; }
  void PutText(size_t at, size_t length, const std::string& text) {
    // Short text is padded with spaces, and text beyond the field's length is dropped without an
    // error.
    for (size_t i = 0; i < length; ++i) Put8(at + i, i < text.size() ? text[i] : ' ');
  }
  void PutCrc(size_t first, size_t last, size_t at) {
    // Both ends of the range are inclusive. Later writes inside the range would leave the stored
    // CRC stale, so call this after them.
    Put16(at, SpdCrc16(bytes_.data() + first, last - first + 1));
  }
  // Moves the bytes out, so this is the last use of an image.
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

unsigned DensityCode(unsigned mbit) {
  // The position in the table is the code: 8192 Mb is entry 5.
  auto it = std::find(kDensityMbitByCode.begin(), kDensityMbitByCode.end(), mbit);
  if (it == kDensityMbitByCode.end()) Refuse("no density code for " + std::to_string(mbit) + " Mb");
  return static_cast<unsigned>(it - kDensityMbitByCode.begin());
}

unsigned WidthCode(unsigned width) {
  switch (width) {
    case 4:
      return 0;
    case 8:
      return 1;
    case 16:
      return 2;
    case 32:
      return 3;
  }
  Refuse("device width " + std::to_string(width));
}

struct Organisation {
  unsigned rowBits, columnBits, bankAddressBits, bankGroupBits;
};

Organisation Organise(const SpdParams& p) {
  Organisation o{};
  if (p.type == SpdDramType::Ddr4) {
    // Zero bank groups means the default for the width: 2 for x16 devices, 4 for the others.
    const unsigned groups = p.bankGroups ? p.bankGroups : (p.deviceWidth == 16 ? 2 : 4);
    if (groups != 1 && groups != 2 && groups != 4) Refuse("bank groups");
    o.bankGroupBits = std::countr_zero(groups);
    o.bankAddressBits = 2;
  } else {
    o.bankGroupBits = 0;
    o.bankAddressBits = 3;
  }
  o.columnBits = p.columnBits ? p.columnBits
                 : (p.deviceWidth == 4 || (p.type == SpdDramType::Lpddr3 && p.deviceWidth == 16))
                     ? 11
                     : 10;
  if (p.rowBits) {
    o.rowBits = p.rowBits;
  } else {
    // Row bits follow from the capacity that the other address bits leave over. An 8192 Mb x8 DDR4
    // die has 2^33 bits; 10 column, 2 bank and 2 group bits times 8 data bits make 2^17 per row
    // address, which leaves 2^16 rows, so 16 row bits.
    const uint64_t bits = uint64_t{p.dieDensityMbit} << 20;
    const uint64_t perRow =
        (uint64_t{1} << (o.columnBits + o.bankAddressBits + o.bankGroupBits)) * p.deviceWidth;
    const uint64_t rows = bits / perRow;
    // Only a power-of-two row count can be derived. A 12288 Mb x8 DDR4 die with default columns
    // gives 98304 rows and is refused unless the caller sets rowBits.
    if (rows * perRow != bits || !std::has_single_bit(rows)) {
      Refuse("density needs explicit row bits");
    }
    o.rowBits = std::countr_zero(rows);
  }
  // AddressingByte subtracts 12 and 9 from these unsigned values and packs them into 3-bit fields;
  // these bounds keep the subtractions from wrapping and the fields from overlapping.
  if (o.rowBits < 12 || o.rowBits > 18) Refuse("row bits");
  if (o.columnBits < 9 || o.columnBits > 12) Refuse("column bits");
  return o;
}

unsigned OrganisationByte(const SpdParams& p) {
  // Ranks are stored minus one in bits 5:3, so zero would wrap. Two ranks of x8 devices give 0x09.
  if (p.ranks < 1 || p.ranks > 8) Refuse("ranks");
  return WidthCode(p.deviceWidth) | (p.ranks - 1) << 3;
}

unsigned BusWidthByte(const SpdParams& p) {
  return 0x03 | (p.ecc ? 1u << 3 : 0u);
}

unsigned AddressingByte(const Organisation& o) {
  // 16 row bits and 10 column bits give 1 | 4 << 3 = 0x21.
  return (o.columnBits - 9) | (o.rowBits - 12) << 3;
}

// Supported-CAS-latency mask; `bitOf` maps a latency to its bit or -1.
template <typename BitOf>
uint32_t CasMask(const SpdParams& p, BitOf bitOf) {
  // Order and duplicates in the list do not matter, since bits are only ORed in; an empty list
  // gives 0. For DDR4, latencies 10 to 18 set bits 3 to 11, which is 0xFF8.
  uint32_t mask = 0;
  for (unsigned cl : p.casLatencies) {
    const int bit = bitOf(cl);
    if (bit < 0) Refuse("CAS latency " + std::to_string(cl));
    mask |= 1u << bit;
  }
  return mask;
}

int Ddr4CasBit(unsigned cl) {
  return cl >= 7 && cl <= 24 ? static_cast<int>(cl - 7) : -1;
}
int Ddr3CasBit(unsigned cl) {
  // The highest latency lands on bit 14, so the DDR3 mask fits the two bytes its layout has for
  // it.
  return cl >= 4 && cl <= 18 ? static_cast<int>(cl - 4) : -1;
}
int Lpddr3CasBit(unsigned cl) {
  // The LPDDR3 bits are not evenly spaced: 3 and 6 take bits 0 and 1, 8 to 11 take bits 2 to 5,
  // and from 12 on only even latencies have a bit, 12 at bit 6 up to 40 at bit 20.
  if (cl == 3) return 0;
  if (cl == 6) return 1;
  if (cl >= 8 && cl <= 11) return static_cast<int>(cl - 6);
  if (cl >= 12 && cl <= 40 && cl % 2 == 0) return static_cast<int>(cl / 2);
  return -1;
}

void PutModuleIdentity(Image& img, const SpdParams& p, size_t maker, size_t location, size_t date,
                       size_t serial) {
  // The layouts place these fields differently, hence the offsets as arguments; multi-byte numbers
  // go low byte first.
  img.Put8(maker, p.moduleMakerId & 0xFF);
  img.Put8(maker + 1, p.moduleMakerId >> 8);
  img.Put8(location, p.location);
  img.Put8(date, p.yearBcd);
  img.Put8(date + 1, p.weekBcd);
  for (unsigned i = 0; i < 4; ++i) img.Put8(serial + i, (p.serialNumber >> (8 * i)) & 0xFF);
}

// DDR4 and LPDDR3 share this layout; the timing rows differ.
std::vector<uint8_t> BuildDdr4Layout(const SpdParams& p) {
  const bool lp = p.type == SpdDramType::Lpddr3;
  const Organisation o = Organise(p);
  Image img;
  img.Put8(0, 0x23);  // 384 bytes used of 512
  img.Put8(1, lp ? 0x10 : 0x11);
  img.Put8(2, lp ? kKeyLpddr3 : kKeyDdr4);
  img.Put8(3, p.moduleType & 0x0F);
  // Bank address bits are stored minus 2. An 8192 Mb die gives 0x85 for DDR4 with 4 groups of 4
  // banks, and 0x15 for LPDDR3 with 8 banks.
  img.Put8(4, DensityCode(p.dieDensityMbit) | (o.bankAddressBits - 2) << 4 | o.bankGroupBits << 6);
  img.Put8(5, AddressingByte(o));
  img.Put8(7, p.maxActivateCode & 0x0F);
  img.Put8(11, lp ? 0x01 : 0x03);  // 1.2 V operable (and endurant for DDR4)
  img.Put8(12, OrganisationByte(p));
  img.Put8(13, BusWidthByte(p));
  img.Put8(14, p.thermalSensor ? 0x80 : 0x00);
  img.Put8(17, 0x00);  // 125 ps medium, 1 ps fine timebase
  img.PutTime(18, 125, p.tCKminPs);
  img.PutTime(19, 124, p.tCKmaxPs);
  const uint32_t cas = CasMask(p, lp ? Lpddr3CasBit : Ddr4CasBit);
  for (unsigned i = 0; i < 4; ++i) img.Put8(20 + i, (cas >> (8 * i)) & 0xFF);
  img.PutTime(24, 123, p.tAAminPs);
  if (lp) {
    // The LPDDR3 rows from here on sit one byte later than in DDR4, and tRPab comes before tRPmin.
    // tRAS, tRC, tFAW and tWR are not stored in this branch.
    img.PutTime(26, 122, p.tRCDminPs);
    img.PutTime(27, 121, p.tRPabPs);
    img.PutTime(28, 120, p.tRPminPs);
    img.Put16(29, Image::Count(p.tRFC1Ps));
    img.Put16(31, Image::Count(p.tRFC2Ps));
  } else {
    img.PutTime(25, 122, p.tRCDminPs);
    img.PutTime(26, 121, p.tRPminPs);
    const uint32_t tras = Image::Count(p.tRASminPs);
    const uint32_t trcCount = Image::Count(p.tRCminPs);
    if (tras > 0xFFF || trcCount > 0xFFF) Refuse("tRAS/tRC");
    // Two 12-bit counts share this byte for their high nibbles, tRAS low and tRC high. 32000 ps is
    // 256 (0x100) and 46160 ps is 370 (0x172), so bytes 27 to 29 become 0x11, 0x00 and 0x72.
    img.Put8(27, (tras >> 8) | (trcCount >> 8) << 4);
    img.Put8(28, tras & 0xFF);
    img.Put8(29, trcCount & 0xFF);
    img.PutFine(120, p.tRCminPs);
    // Refresh times need 16 bits: 350000 ps is a count of 2800, stored as 0xF0, 0x0A. They have no
    // fine correction, so rounding up is final.
    img.Put16(30, Image::Count(p.tRFC1Ps));
    img.Put16(32, Image::Count(p.tRFC2Ps));
    img.Put16(34, Image::Count(p.tRFC4Ps));
    const uint32_t tfaw = Image::Count(p.tFAWPs);
    if (tfaw > 0xFFF) Refuse("tFAW");
    img.Put8(36, tfaw >> 8);
    img.Put8(37, tfaw & 0xFF);
    img.PutTime(38, 119, p.tRRDPs);
    img.PutTime(39, 118, p.tRRDLPs);
    img.PutTime(40, 117, p.tCCDLPs);
    const uint32_t twr = Image::Count(p.tWRPs);
    const uint32_t twtrs = Image::Count(p.tWTRPs);
    const uint32_t twtrl = Image::Count(p.tWTRLPs);
    if (twr > 0xFFF || twtrs > 0xFFF || twtrl > 0xFFF) Refuse("tWR/tWTR");
    img.Put8(41, twr >> 8);
    img.Put8(42, twr & 0xFF);
    img.Put8(43, (twtrs >> 8) | (twtrl >> 8) << 4);
    img.Put8(44, twtrs & 0xFF);
    img.Put8(45, twtrl & 0xFF);
  }
  // The fine corrections at bytes 117 to 125 are inside this range, so the timing rows must be
  // complete by now.
  img.PutCrc(0, 125, 126);

  // Module block: nominal height, thickness, reference raw card, address mapping.
  img.Put8(128, 0x0F);
  img.Put8(129, 0x11);
  img.Put8(130, p.rawCard);
  img.Put8(131, p.addressMirror && !lp ? 0x01 : 0x00);
  img.PutCrc(128, 253, 254);

  // The identity bytes lie outside both CRC ranges, so a new serial number or part number leaves
  // the checksums valid.
  PutModuleIdentity(img, p, 320, 322, 323, 325);
  img.PutText(329, 20, p.partNumber);
  img.Put8(350, p.dramMakerId & 0xFF);
  img.Put8(351, p.dramMakerId >> 8);
  return img.Take();
}

// The key tells plain DDR3 from LPDDR3 in the DDR3 layout; it also decides whether the
// three-quarter-density bit and tRPab are written.
std::vector<uint8_t> BuildDdr3Layout(const SpdParams& p, uint8_t key) {
  const Organisation o = Organise(p);
  Image img;
  img.Put8(0, 0x92);  // CRC over bytes 0-116, 256 bytes, 176 used
  img.Put8(1, 0x13);
  img.Put8(2, key);
  img.Put8(3, p.moduleType & 0x0F);
  // 8 banks; bit 7 marks an LPDDR3 part of three-quarter density.
  img.Put8(4,
           DensityCode(p.dieDensityMbit) | (key != kKeyDdr3 && p.threeQuarterDensity ? 0x80 : 0));
  img.Put8(5, AddressingByte(o));
  img.Put8(6, 0x02);  // 1.5 V and 1.35 V operable
  img.Put8(7, OrganisationByte(p));
  img.Put8(8, BusWidthByte(p));
  img.Put8(9, 0x11);  // fine timebase 1 ps
  img.Put8(10, 1);    // medium timebase 1/8 ns
  img.Put8(11, 8);
  img.PutTime(12, 34, p.tCKminPs);
  const uint32_t cas = CasMask(p, Ddr3CasBit);
  img.Put16(14, cas);
  img.PutTime(16, 35, p.tAAminPs);
  // tWR, tRRD, tWTR and tRTP get a one-byte count without a fine correction, so a value that is
  // not a multiple of 125 ps reads back slightly longer.
  img.Put8(17, Image::Count(p.tWRPs));
  img.PutTime(18, 36, p.tRCDminPs);
  img.Put8(19, Image::Count(p.tRRDPs));
  img.PutTime(20, 37, p.tRPminPs);
  const uint32_t tras = Image::Count(p.tRASminPs);
  const uint32_t trc = Image::Count(p.tRCminPs);
  if (tras > 0xFFF || trc > 0xFFF) Refuse("tRAS/tRC");
  // Same nibble split as in the DDR4 layout: 35000 ps is 0x118 and 48750 ps is 0x186, giving 0x11,
  // 0x18 and 0x86.
  img.Put8(21, (tras >> 8) | (trc >> 8) << 4);
  img.Put8(22, tras & 0xFF);
  img.Put8(23, trc & 0xFF);
  img.PutFine(38, p.tRCminPs);
  img.Put16(24, Image::Count(p.tRFC1Ps));
  img.Put8(26, Image::Count(p.tWTRPs));
  img.Put8(27, Image::Count(p.tRTPPs));
  const uint32_t tfaw = Image::Count(p.tFAWPs);
  if (tfaw > 0xFFF) Refuse("tFAW");
  img.Put8(28, tfaw >> 8);
  img.Put8(29, tfaw & 0xFF);
  img.Put8(30, 0x83);  // RZQ/6, RZQ/7, DLL-off mode
  img.Put8(31, p.thermalSensor ? 0x08 : 0x00);
  img.Put8(32, p.thermalSensor ? 0x80 : 0x00);
  if (key != kKeyDdr3) img.PutTime(39, 40, p.tRPabPs);
  img.Put8(41, p.maxActivateCode & 0x0F);
  img.Put8(60, 0x0F);
  img.Put8(61, 0x11);
  img.Put8(62, p.rawCard);
  img.Put8(63, p.addressMirror ? 0x01 : 0x00);
  PutModuleIdentity(img, p, 117, 119, 120, 122);
  // The identity fills bytes 117 to 125, between the covered range and the CRC itself, so modules
  // that differ only in serial number share one CRC.
  img.PutCrc(0, 116, 126);
  img.PutText(128, 18, p.partNumber);
  img.Put8(148, p.dramMakerId & 0xFF);
  img.Put8(149, p.dramMakerId >> 8);
  return img.Take();
}

}  // namespace

uint16_t SpdCrc16(const uint8_t* bytes, size_t length) {
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    // Each byte enters at the top of the register and leaves most significant bit first, with
    // polynomial 0x1021 and a start value of 0. The single byte 0x01 yields 0x1021, and an empty
    // range yields 0.
    crc ^= static_cast<uint16_t>(bytes[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::vector<uint8_t> BuildSpdImage(const SpdParams& params) {
  switch (params.type) {
    case SpdDramType::Ddr4:
      return BuildDdr4Layout(params);
    case SpdDramType::Lpddr3:
      return params.ddr3Layout ? BuildDdr3Layout(params, kKeyLpddr3Ddr3Layout)
                               : BuildDdr4Layout(params);
    case SpdDramType::Ddr3:
      return BuildDdr3Layout(params, kKeyDdr3);
  }
  // Reached only when the type holds a value outside the three enumerators.
  Refuse("DRAM type");
}

std::vector<uint8_t> LoadSpdFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read SPD file " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // A shorter file is padded with zeros and a longer one cut to the EEPROM size; the contents,
  // CRCs included, are taken as they are.
  bytes.resize(kSpdEepromBytes, 0);
  return bytes;
}

SpdParams Ddr4Udimm2400Params(unsigned ranks) {
  SpdParams p;
  p.type = SpdDramType::Ddr4;
  p.moduleType = kSpdModuleUdimm;
  p.ranks = ranks;
  p.deviceWidth = 8;
  p.dieDensityMbit = 8192;
  // Address mirroring goes with the second rank, so a single-rank module leaves it off.
  p.addressMirror = ranks > 1;
  p.casLatencies = {10, 11, 12, 13, 14, 15, 16, 17, 18};
  p.tCKminPs = 833;
  p.tCKmaxPs = 1600;
  p.tAAminPs = 14160;
  p.tRCDminPs = 14160;
  p.tRPminPs = 14160;
  p.tRASminPs = 32000;
  // Equals tRASmin plus tRPmin (32000 + 14160); keep the sum when changing either.
  p.tRCminPs = 46160;
  p.tRFC1Ps = 350000;
  p.tRFC2Ps = 260000;
  p.tRFC4Ps = 160000;
  p.tFAWPs = 21000;
  p.tRRDPs = 3300;
  p.tRRDLPs = 4900;
  p.tCCDLPs = 5000;
  p.tWRPs = 15000;
  p.tWTRPs = 2500;
  p.tWTRLPs = 7500;
  p.partNumber = ranks > 1 ? "SIM-D4U2400-16G" : "SIM-D4U2400-8G";
  return p;
}

SpdParams Ddr3Udimm1600Params() {
  SpdParams p;
  p.type = SpdDramType::Ddr3;
  p.moduleType = kSpdModuleUdimm;
  p.ranks = 1;
  p.deviceWidth = 8;
  p.dieDensityMbit = 4096;
  p.casLatencies = {5, 6, 7, 8, 9, 10, 11};
  p.tCKminPs = 1250;
  p.tAAminPs = 13750;
  p.tRCDminPs = 13750;
  p.tRPminPs = 13750;
  p.tRASminPs = 35000;
  p.tRCminPs = 48750;
  p.tRFC1Ps = 260000;
  p.tFAWPs = 30000;
  p.tRRDPs = 6000;
  p.tWRPs = 15000;
  p.tWTRPs = 7500;
  p.tRTPPs = 7500;
  p.partNumber = "SIM-D3U1600-4G";
  return p;
}

SpdParams Lpddr3MemoryDown1600Params() {
  SpdParams p;
  p.type = SpdDramType::Lpddr3;
  p.moduleType = kSpdModuleSolderedDown;
  p.ranks = 1;
  p.deviceWidth = 32;
  p.dieDensityMbit = 8192;
  p.casLatencies = {6, 8, 9, 10, 11, 12};
  p.tCKminPs = 1250;
  p.tCKmaxPs = 10000;
  p.tAAminPs = 15000;
  p.tRCDminPs = 18000;
  p.tRPminPs = 18000;
  p.tRPabPs = 21000;
  // This tRAS, and tFAW and tWR below, reach the image only when ddr3Layout is set, since the
  // other layout has no LPDDR3 rows for them.
  p.tRASminPs = 42000;
  p.tRFC1Ps = 210000;
  p.tRFC2Ps = 90000;
  p.tFAWPs = 50000;
  p.tWRPs = 15000;
  p.partNumber = "SIM-LP3-1600-2G";
  return p;
}

std::vector<uint8_t> Ddr4Udimm2400SingleRank() {
  return BuildSpdImage(Ddr4Udimm2400Params(1));
}
// Differs from the single-rank image in byte 12 (0x09 instead of 0x01), the mirror bit in byte
// 131, the part number and both CRCs.
std::vector<uint8_t> Ddr4Udimm2400DualRank() {
  return BuildSpdImage(Ddr4Udimm2400Params(2));
}
std::vector<uint8_t> Ddr3Udimm1600() {
  return BuildSpdImage(Ddr3Udimm1600Params());
}
std::vector<uint8_t> Lpddr3MemoryDown1600() {
  return BuildSpdImage(Lpddr3MemoryDown1600Params());
}

}  // namespace sim

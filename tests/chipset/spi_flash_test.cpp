/*
 * Drives the SPI flash PPI on a simulated board and checks its effects from outside: the cycles
 * the controller logged, the flash bytes, the traced register accesses and the registers left
 * behind. Start boots a board, fetches the PPI and empties the cycle log and the trace, so a test
 * sees just what its own calls did. A test that needs other hardware calls Start again, which
 * replaces the harness; references taken from the earlier one must not be used afterwards.
 * Simulator switches such as failCycle or neverCompletes are set after Start, because they belong
 * to that harness.
 */
#include "chipset/spi_flash.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <vector>

#include "pi/ppi_guids.h"
#include "sim/describe.h"
#include "sim/harness.h"

namespace {

using sim::AccessKind;
using sim::AccessRecord;
using sim::PlatformStep;
using Cycle = sim::SpiController::Cycle;

// Register block of the SPI controller. The tests look at the control dword at +4 and at the
// 64-byte data window from +0x10 up to, but not including, +0x50.
constexpr uint32_t kBar = 0xFE010000;
// The SPI function's configuration address 0xF00FD000 plus 0xDC, so a trace filter on this address
// and config().Peek(0xDC, 1) look at the same register. Bit 0 is the write enable.
constexpr uint64_t kWriteControl = 0xF00FD0DC;
constexpr uint16_t kAcpiBase = 0x1800;

// The part of a logged cycle that tests compare as a whole. Types in use: 0 read, 2 write, 3 erase
// 4 KB, 4 erase 64 KB, 5 SFDP, 6 JEDEC ID, 7 write status, 8 read status. Addresses are flash
// addresses, with the region base already added.
struct Expected {
  uint32_t type, address, bytes;
};

// The module as the PEI core dispatched it: the SPI PPI its entry installed.
class SpiFlash : public ::testing::Test {
 protected:
  // The optional function changes the default board before the harness is built from it, which is
  // why hardware variants are passed in here and not set later.
  void Start(const std::function<void(sim::Board&)>& adjust = {}) {
    sim::Board board = sim::DefaultBoard();
    if (adjust) adjust(board);
    harness_ = std::make_unique<sim::Harness>(board);
    // Runs ahead of the module. Bit 0 is the power management hold, set so that tests can see it
    // cleared during a cycle and put back. Bit 8 is there to show that the restore covers the
    // whole dword and not just the hold bit.
    harness_->beforeBoot = [](sim::Harness& h) { h.platform().acpi->Poke(0x30, 4, 0x00000101); };
    const sim::BootResult r = harness_->Boot(
        {.order = {PlatformStep::SetBootModeAndInstallMasterBootModePpi,
                   PlatformStep::DispatchModule}});
    ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
    VOID* interface = nullptr;
    ASSERT_EQ(harness_->core().LocatePpi(&kSpiFlashPpiGuid, 0, nullptr, &interface), EFI_SUCCESS);
    ppi_ = static_cast<SpiFlashPpi*>(interface);
    // Drops what the boot itself recorded, so that counts and cycle lists begin with the test's
    // first call.
    spi().cycles.clear();
    machine().ClearTrace();
  }
  void SetUp() override { Start(); }
  static void TwoComponents(sim::Board& b) {
    b.spiFlash.components = 2;
    b.spiFlash.density0 = 5;  // 16 MB
    b.spiFlash.density1 = 3;  // 4 MB
  }

  sim::Machine& machine() { return harness_->machine(); }
  sim::SpiController& spi() { return *harness_->platform().spi; }
  sim::SpiConfigFunction& config() { return *harness_->platform().spiController; }
  const SpiFlashInstance& instance() const {
    // The PPI lies 8 bytes into the instance, so stepping back 8 bytes from the interface pointer
    // reaches the signature. A change of the fields ahead of the PPI must be matched here.
    return *reinterpret_cast<const SpiFlashInstance*>(reinterpret_cast<const UINT8*>(ppi_) - 8);
  }
  std::vector<Expected> Cycles() const {
    std::vector<Expected> out;
    for (const Cycle& c : harness_->platform().spi->cycles) out.push_back({c.type, c.address, c.bytes});
    return out;
  }
  uint8_t PmHold() { return static_cast<uint8_t>(harness_->platform().acpi->Peek(0x30, 4) & 1); }
  // Since 37 is odd, the bytes repeat only after 256 positions, so data copied from a shifted
  // offset does not compare equal. Seed 3 gives 3, 40, 77 and so on, modulo 256.
  std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 37 * i);
    return v;
  }

  std::unique_ptr<sim::Harness> harness_;
  SpiFlashPpi* ppi_ = nullptr;
};

// Comparing two vectors of Expected needs this operator, and the stream operator below lets a
// failed EXPECT_EQ print readable cycles.
bool operator==(const Expected& a, const Expected& b) {
  return a.type == b.type && a.address == b.address && a.bytes == b.bytes;
}
std::ostream& operator<<(std::ostream& os, const Expected& e) {
  return os << "{type " << e.type << ", " << sim::Hex(e.address) << ", " << e.bytes << "}";
}

TEST_F(SpiFlash, InstanceHoldsTheGeometryOfTheDescriptor) {
  EXPECT_EQ(instance().Signature, 0x4950534Fu);  // "OSPI"
  EXPECT_EQ(ppi_->Revision, 1u);
  EXPECT_EQ(instance().PmIoBase, kAcpiBase);
  EXPECT_EQ(instance().SpiConfigAddress, 0xF00FD000u);
  EXPECT_EQ(instance().ComponentCountField, 0);
  // With one component this size stays zero and the total alone carries the 8 MB. The
  // two-component boot below fills in both.
  EXPECT_EQ(instance().Component0Size, 0u);
  EXPECT_EQ(instance().TotalFlashSize, 0x800000u);
  // Bits 23:16 of the dword hold the base in 16-byte units, 0x10 << 4 = 0x100. Bits 31:24 hold the
  // length in dwords, 0x10 * 4 = 64 bytes.
  EXPECT_EQ(instance().HubStrapBase, 0x100);  // descriptor dword 0x10100000
  EXPECT_EQ(instance().HubStrapLength, 64);
  EXPECT_EQ(instance().ProcessorStrapBase, 0x200);
  EXPECT_EQ(instance().ProcessorStrapLength, 16);
  EXPECT_EQ(instance().ComponentCapability[0], 1u << 29);

  Start(TwoComponents);
  EXPECT_EQ(instance().ComponentCountField, 1);
  EXPECT_EQ(instance().Component0Size, 0x1000000u);
  // 16 MB + 4 MB: 0x1000000 + 0x400000 = 0x1400000.
  EXPECT_EQ(instance().TotalFlashSize, 0x1400000u);
  // Nonzero start values, so that the base of 0 expected below must have been stored by the call.
  // Region 6 stands for the whole flash across both components.
  UINT32 base = 1, size = 1;
  EXPECT_EQ(ppi_->GetRegion(ppi_, 6, &base, &size), EFI_SUCCESS);
  EXPECT_EQ(base, 0u);
  EXPECT_EQ(size, 0x1400000u);
}

TEST_F(SpiFlash, RegionBounds) {
  // A region register holds the base in its low half and the inclusive limit in its high half,
  // both in 4 KB units. 0x07FF0001 gives base 0x1000 and last byte 0x7FFFFF, so the size is
  // 0x7FFFFF - 0x1000 + 1 = 0x7FF000. Equal fields therefore mean one 4 KB block, not an empty
  // region: zero in both is a region of 0x1000 bytes at address 0.
  struct Case {
    uint32_t reg;
    EFI_STATUS status;
    uint32_t base, size;
  } cases[] = {
      {0x07FF0001, EFI_SUCCESS, 0x1000, 0x7FF000},
      {0x00000000, EFI_SUCCESS, 0, 0x1000},
      {0x00007FFF, EFI_DEVICE_ERROR, 0, 0},
      {0x00010005, EFI_DEVICE_ERROR, 0, 0},  // limit below base: not in use
      {0x7FFF7FFF, EFI_SUCCESS, 0x7FFF000, 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::Hex(c.reg, 8));
    // Region registers start at 0x54, one dword each, so this is region 3. Changing it after the
    // boot works because GetRegion reads the register on each call and does not keep the bounds
    // from its entry.
    spi().Poke(0x54 + 4 * 3, 4, c.reg);
    UINT32 base = 0, size = 0;
    EXPECT_EQ(ppi_->GetRegion(ppi_, 3, &base, &size), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(base, c.base);
      EXPECT_EQ(size, c.size);
    }
  }
  UINT32 base = 0, size = 0;
  // Region 6 is the last number accepted. A null pointer for either result is refused even though
  // the region itself is valid.
  EXPECT_EQ(ppi_->GetRegion(ppi_, 7, &base, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ppi_->GetRegion(ppi_, 1, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ppi_->GetRegion(ppi_, 1, &base, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SpiFlash, ReadsStayWithinPagesAndMoveAtMostSixtyFourBytes) {
  std::vector<uint8_t>& flash = spi().Flash();
  const std::vector<uint8_t> data = Pattern(0x200, 3);
  std::copy(data.begin(), data.end(), flash.begin());
  std::vector<uint8_t> buffer(100 + 4, 0xEE);
  ASSERT_EQ(ppi_->Read(ppi_, 0, 0xF0, 100, buffer.data()), EFI_SUCCESS);
  // The first piece ends at the page boundary: 0x100 - 0xF0 = 16. Of the 84 bytes left, 64 fill
  // the data window, and the remaining 20 go as 16 that can move in dwords and a tail of 4.
  EXPECT_EQ(Cycles(), (std::vector<Expected>{{0, 0xF0, 16}, {0, 0x100, 64}, {0, 0x140, 16},
                                             {0, 0x150, 4}}));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 100, data.begin() + 0xF0));
  EXPECT_EQ(buffer[100], 0xEE);  // nothing past the length
  // The 16-byte pieces move as dwords, the 4-byte tail byte by byte.
  EXPECT_EQ(machine().Count([](const AccessRecord& r) {
              return r.kind == AccessKind::MmioRead && r.width == 1 && r.address >= kBar + 0x10 &&
                     r.address < kBar + 0x50;
            }),
            4u);
  // A read in a region with a base goes to base + offset.
  spi().cycles.clear();
  // Region 1 begins at 0x400000 on this board, so offset 0x10 becomes 0x400010.
  ASSERT_EQ(ppi_->Read(ppi_, 1, 0x10, 8, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(Cycles(), (std::vector<Expected>{{0, 0x400010, 8}}));
}

TEST_F(SpiFlash, WritesCopyWordsOrBytesAndProgramTheFlash) {
  const std::vector<uint8_t> seven = Pattern(7, 1), sixteen = Pattern(16, 9);
  ASSERT_EQ(ppi_->Write(ppi_, 1, 0x20, 7, seven.data()), EFI_SUCCESS);
  // Counts data window writes of one width since the trace was last cleared. It captures the width
  // but reads the trace when called, so it can be reused after each write.
  auto windowWrites = [&](unsigned width) {
    return machine().Count([width](const AccessRecord& r) {
      return r.kind == AccessKind::MmioWrite && r.width == width && r.address >= kBar + 0x10 &&
             r.address < kBar + 0x50;
    });
  };
  EXPECT_EQ(windowWrites(1), 7u);
  EXPECT_EQ(windowWrites(4), 0u);
  // Clears the trace but leaves the cycle log alone, so the cycle list further down covers both
  // writes.
  machine().ClearTrace();
  ASSERT_EQ(ppi_->Write(ppi_, 1, 0x100, 16, sixteen.data()), EFI_SUCCESS);
  EXPECT_EQ(windowWrites(1), 0u);
  EXPECT_EQ(windowWrites(4), 4u);
  EXPECT_EQ(Cycles(), (std::vector<Expected>{{2, 0x400020, 7}, {2, 0x400100, 16}}));
  const std::vector<uint8_t>& flash = spi().Flash();
  EXPECT_TRUE(std::equal(seven.begin(), seven.end(), flash.begin() + 0x400020));
  EXPECT_TRUE(std::equal(sixteen.begin(), sixteen.end(), flash.begin() + 0x400100));
  // The byte right after the seven written at 0x400020 is still erased.
  EXPECT_EQ(flash[0x400027], 0xFF);
}

TEST_F(SpiFlash, EraseSelectsSixtyFourKilobyteCyclesWhereTheComponentAllows) {
  // Bit 29 of a capability word says that the component can erase 64 KB at once. Type 4 needs that
  // bit and a start on a 64 KB boundary: 0x20000 bytes take 2 cycles of 64 KB or 32 of 4 KB. The
  // start decides for the whole request: from 0x11000 the range contains the aligned block at
  // 0x20000, yet all 32 cycles are 4 KB. Address 0x1000000 is the first byte of component 1 behind
  // a 16 MB component 0.
  struct Case {
    const char* what;
    bool twoComponents;
    uint32_t cap0, cap1;
    uint32_t offset, length;
    EFI_STATUS status;
    uint32_t type;  // of every cycle
    unsigned cycles;
  } cases[] = {
      {"aligned 64K pair", false, 1u << 29, 0, 0x10000, 0x20000, EFI_SUCCESS, 4, 2},
      {"4K-aligned start", false, 1u << 29, 0, 0x11000, 0x20000, EFI_SUCCESS, 3, 32},
      {"misaligned", false, 1u << 29, 0, 0x10800, 0x1000, EFI_INVALID_PARAMETER, 0, 0},
      {"odd length", false, 1u << 29, 0, 0x10000, 0x1800, EFI_INVALID_PARAMETER, 0, 0},
      {"no 64K erase", false, 0, 1u << 29, 0x10000, 0x20000, EFI_SUCCESS, 3, 32},
      // One component: its own capability word decides, not the word of a second
      // component that is not there.
      {"single component", false, 1u << 29, 0, 0x0, 0x20000, EFI_SUCCESS, 4, 2},
      {"component 0 without", true, 0, 1u << 29, 0x0, 0x20000, EFI_SUCCESS, 3, 32},
      {"component 1 with", true, 0, 1u << 29, 0x1000000, 0x20000, EFI_SUCCESS, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start([&](sim::Board& b) {
      if (c.twoComponents) TwoComponents(b);
      b.spiFlash.capability0 = c.cap0;
      b.spiFlash.capability1 = c.cap1;
    });
    // Starting from zeros makes each erased byte stand out as 0xFF, so the count below shows that
    // exactly the requested length was erased.
    std::fill(spi().Flash().begin(), spi().Flash().end(), 0x00);
    // Region 6 starts at 0, so the offset in the table is also the flash address of the first
    // cycle.
    EXPECT_EQ(ppi_->Erase(ppi_, 6, c.offset, c.length), c.status);
    ASSERT_EQ(spi().cycles.size(), c.cycles);
    // Walks the log to show that the blocks follow one another without gap or overlap. A refused
    // request has no cycles, so its type 0 in the table is not compared.
    uint32_t next = c.offset;
    for (const Cycle& cycle : spi().cycles) {
      EXPECT_EQ(cycle.type, c.type);
      EXPECT_EQ(cycle.address, next);
      next += c.type == 4 ? 0x10000 : 0x1000;
    }
    if (c.status != EFI_SUCCESS) continue;
    const std::vector<uint8_t>& flash = spi().Flash();
    EXPECT_EQ(std::count(flash.begin(), flash.end(), 0xFF), static_cast<long>(c.length));
    EXPECT_EQ(flash[c.offset], 0xFF);
    EXPECT_EQ(flash[c.offset + c.length - 1], 0xFF);
    EXPECT_EQ(flash[c.offset + c.length], 0x00);
  }
}

TEST_F(SpiFlash, ComponentReadsAndStatus) {
  Start(TwoComponents);
  // The fourth byte is a guard: an identifier of three bytes must leave it at 0xEE.
  UINT8 id[4] = {0, 0, 0, 0xEE};
  ASSERT_EQ(ppi_->ReadJedecId(ppi_, 1, 3, id), EFI_SUCCESS);
  ASSERT_EQ(spi().cycles.size(), 1u);
  // The type field starts at bit 17 of the control dword: 6 << 17 = 0xC0000.
  EXPECT_EQ(spi().cycles[0].type, 6u);  // 0xC0000
  // The flash address selects the component: the first byte past the 16 MB of component 0 reaches
  // component 1.
  EXPECT_EQ(spi().cycles[0].address, 0x1000000u);
  // The byte count is stored less one, so three bytes appear as 2 in bits 29:24. Exactly one
  // control write may carry that count together with bit 16.
  EXPECT_EQ(static_cast<uint32_t>(machine().Count([](const AccessRecord& r) {
              return r.kind == AccessKind::MmioWrite && r.address == kBar + 4 &&
                     ((r.value >> 24) & 0x3F) == 2 && (r.value & (1u << 16)) != 0;
            })),
            1u);
  EXPECT_EQ(id[0], 0x5E);
  EXPECT_EQ(id[2], 0x16);  // component 1's identifier
  EXPECT_EQ(id[3], 0xEE);
  UINT8 sfdp[8] = {};
  ASSERT_EQ(ppi_->ReadSfdp(ppi_, 1, 0, 8, sfdp), EFI_SUCCESS);
  EXPECT_EQ(spi().cycles.back().type, 5u);
  EXPECT_EQ(spi().cycles.back().address, 0x1000000u);
  EXPECT_EQ(sfdp[4], 0x05);
  // Components count from 0, so index 2 is out of range with two of them, and index 1 becomes
  // invalid after the reboot with a single one.
  EXPECT_EQ(ppi_->ReadSfdp(ppi_, 2, 0, 8, sfdp), EFI_INVALID_PARAMETER);

  Start();
  spi().cycles.clear();
  EXPECT_EQ(ppi_->ReadSfdp(ppi_, 1, 0, 8, sfdp), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ppi_->ReadJedecId(ppi_, 1, 3, id), EFI_INVALID_PARAMETER);
  // One cycle carries an identifier or status: no more than the 64-byte window.
  std::vector<uint8_t> big(65);
  EXPECT_EQ(ppi_->ReadJedecId(ppi_, 0, 65, big.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ppi_->ReadStatus(ppi_, 65, big.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ppi_->WriteStatus(ppi_, 65, big.data()), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(spi().cycles.empty());

  const UINT8 status[2] = {0x9C, 0x02};
  ASSERT_EQ(ppi_->WriteStatus(ppi_, 2, status), EFI_SUCCESS);
  EXPECT_EQ(spi().WrittenStatus(), (std::vector<uint8_t>{0x9C, 0x02}));
  UINT8 back[2] = {};
  ASSERT_EQ(ppi_->ReadStatus(ppi_, 2, back), EFI_SUCCESS);
  EXPECT_EQ(back[0], 0x9C);
  // The status cycles use address 0 and carry both bytes at once, the write first and the read
  // after it.
  EXPECT_EQ(Cycles(), (std::vector<Expected>{{7, 0, 2}, {8, 0, 2}}));

  // With the configuration locked, a status write is turned down before the controller is started.
  Start([](sim::Board& b) { b.spiFlash.configLocked = true; });
  EXPECT_EQ(ppi_->WriteStatus(ppi_, 2, status), EFI_ACCESS_DENIED);
  EXPECT_TRUE(spi().cycles.empty());
}

TEST_F(SpiFlash, StrapAreas) {
  UINT8 buffer[66] = {};
  // Length 0 is a query: instead of strap data, the call stores the area's length in bytes as a
  // 16-bit little-endian number and starts no cycle. The buffer must still be valid, as the null
  // case below shows.
  ASSERT_EQ(ppi_->ReadHubStraps(ppi_, 0, 0, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0] | buffer[1] << 8, 64);
  EXPECT_TRUE(spi().cycles.empty());
  // 60 + 8 = 68 passes the 64-byte area. The next offset plus 1 wraps to 0 in 32 bits, so a plain
  // check of the sum would let it through.
  EXPECT_EQ(ppi_->ReadHubStraps(ppi_, 60, 8, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ppi_->ReadHubStraps(ppi_, 0xFFFFFFFF, 1, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ppi_->ReadHubStraps(ppi_, 0, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(spi().cycles.empty());
  ASSERT_EQ(ppi_->ReadHubStraps(ppi_, 60, 4, buffer), EFI_SUCCESS);
  // Strap base 0x100 plus 60 is 0x13C. The last four bytes of the area are still readable.
  EXPECT_EQ(Cycles(), (std::vector<Expected>{{0, 0x13C, 4}}));
  EXPECT_TRUE(std::equal(buffer, buffer + 4, spi().Flash().begin() + 0x13C));
  ASSERT_EQ(ppi_->ReadProcessorStraps(ppi_, 0, 16, buffer), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(buffer, buffer + 16, spi().Flash().begin() + 0x200));
  ASSERT_EQ(ppi_->ReadProcessorStraps(ppi_, 0, 0, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0] | buffer[1] << 8, 16);
  EXPECT_EQ(ppi_->ReadProcessorStraps(ppi_, 16, 1, buffer), EFI_INVALID_PARAMETER);
}

TEST_F(SpiFlash, ArgumentsOutsideTheRegionAreRefusedBeforeAnyCycle) {
  const std::vector<uint8_t> before = spi().Flash();
  std::vector<uint8_t> buffer(0x2000, 0);
  // 0xFFFFF000 + 0x2000 wraps to 0x1000, which would look like a valid end. Region 2 is 0x3FF000
  // bytes long and the second row runs 0x10 bytes past it. An offset beyond the end is refused
  // even with length 0. In the last row 0x7FFFF0 + 0x20 = 0x800010 exceeds the 8 MB flash.
  struct Case {
    const char* what;
    UINT32 region, offset, length;
  } cases[] = {
      {"sum wraps", 1, 0xFFFFF000, 0x2000},
      {"past the end", 2, 0x3FF000 - 0x10, 0x20},
      {"offset past the end", 1, 0x400001, 0},
      {"whole flash", 6, 0x7FFFF0, 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ppi_->Read(ppi_, c.region, c.offset, c.length, buffer.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ppi_->Write(ppi_, c.region, c.offset, c.length, buffer.data()),
              EFI_INVALID_PARAMETER);
    // Offset and length are multiples of 4 KB here, so alignment cannot be the cause of the
    // refusal and the range check has to be. Row two becomes 0x3FE000 + 0x2000 = 0x400000, past
    // 0x3FF000.
    EXPECT_EQ(ppi_->Erase(ppi_, c.region, c.offset & ~0xFFFu, 0x2000), EFI_INVALID_PARAMETER);
  }
  // An unused region is reported as a device error, unlike region number 7, which is a bad
  // argument.
  EXPECT_EQ(ppi_->Read(ppi_, 3, 0, 4, buffer.data()), EFI_DEVICE_ERROR);  // region not used
  EXPECT_EQ(ppi_->Read(ppi_, 7, 0, 4, buffer.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ppi_->Read(ppi_, 1, 0, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(spi().cycles.empty());
  EXPECT_EQ(spi().Flash(), before);
  EXPECT_EQ(PmHold(), 1);
}

TEST_F(SpiFlash, EveryCycleRunsWithThePowerManagementHoldClearAndWriteEnableSet) {
  const std::vector<uint8_t> data = Pattern(200, 5);
  ASSERT_EQ(ppi_->Write(ppi_, 1, 0x1F0, 200, data.data()), EFI_SUCCESS);
  std::vector<uint8_t> back(200);
  ASSERT_EQ(ppi_->Read(ppi_, 1, 0x1F0, 200, back.data()), EFI_SUCCESS);
  EXPECT_EQ(back, data);
  // From 0x1F0, 16 bytes reach the page end and the other 184 need at least three cycles of up to
  // 64, so each direction takes four or more.
  ASSERT_GE(spi().cycles.size(), 8u);
  for (const Cycle& c : spi().cycles) {
    // Each logged cycle carries the state of both bits at the time it ran. Reads must run with the
    // write enable clear, so it may not simply stay set after a write.
    EXPECT_FALSE(c.pmHoldBitSet);
    EXPECT_EQ(c.writeEnabled, c.type == 2);
  }
  EXPECT_EQ(harness_->platform().acpi->Peek(0x30, 4), 0x101u);  // restored whole
  EXPECT_EQ(config().Peek(0xDC, 1) & 1, 0u);
}

TEST_F(SpiFlash, WritesWhereTheHubDeniesThemAreRefused) {
  Start([](sim::Board& b) {
    b.spiFlash.writeDenied = true;
    b.spiFlash.writeControlPreset = 0x08;
  });
  const std::vector<uint8_t> before = spi().Flash();
  const UINT8 data[8] = {};
  EXPECT_EQ(ppi_->Write(ppi_, 1, 0, 8, data), EFI_ACCESS_DENIED);
  EXPECT_EQ(ppi_->Erase(ppi_, 1, 0, 0x1000), EFI_ACCESS_DENIED);
  EXPECT_TRUE(spi().cycles.empty());
  // The denial has to be recognized without trying: no write to the control register may even
  // attempt to set bit 0.
  EXPECT_EQ(machine().Count([](const AccessRecord& r) {
              return r.kind == AccessKind::MmioWrite && r.address == kWriteControl &&
                     (r.value & 1) != 0;
            }),
            0u);
  // The preset 0x08 plus bit 5, which goes with the denial; a board that allows writes reads back
  // plain 0x08.
  EXPECT_EQ(config().Peek(0xDC, 1), 0x28u);
  EXPECT_EQ(PmHold(), 1);
  EXPECT_EQ(spi().Flash(), before);
}

TEST_F(SpiFlash, AFailedWriteLeavesTheCyclesBeforeItAndNothingElse) {
  Start([](sim::Board& b) { b.spiFlash.writeControlPreset = 0x08; });  // read configuration 10b
  // Programming NOR flash can only clear bits, so the area has to be erased for the pattern to be
  // stored unchanged.
  std::fill(spi().Flash().begin() + 0x400000, spi().Flash().end(), 0xFF);
  const std::vector<uint8_t> before = spi().Flash();
  // Makes the second cycle fail. It still appears in the log, but its 64 bytes do not reach the
  // flash, and the third piece of the 192 bytes is not started.
  spi().failCycle = 2;
  const std::vector<uint8_t> data = Pattern(192, 11);
  EXPECT_EQ(ppi_->Write(ppi_, 1, 0x300, 192, data.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(Cycles(), (std::vector<Expected>{{2, 0x400300, 64}, {2, 0x400340, 64}}));
  std::vector<uint8_t> expected = before;
  std::copy(data.begin(), data.begin() + 64, expected.begin() + 0x400300);
  EXPECT_EQ(spi().Flash(), expected);
  EXPECT_EQ(config().Peek(0xDC, 1), 0x08u);  // write enable off, read configuration back
  EXPECT_EQ(PmHold(), 1);
}

TEST_F(SpiFlash, TheFlashsOwnProtectionEndsAWriteWithoutChangingAnything) {
  // Region 1 starts at 0x400000, so the write at offset 0x300 covers 0x400300 to 0x4004FF and
  // meets the protected range exactly at its second page.
  Start([](sim::Board& b) { b.spiFlash.protectedRanges = {{0x400400, 0x400FFF}}; });
  const std::vector<uint8_t> before = spi().Flash();
  const std::vector<uint8_t> data(0x200, 0x00);
  // The first page programs; the second lies in the protected range.
  EXPECT_EQ(ppi_->Write(ppi_, 1, 0x300, 0x200, data.data()), EFI_DEVICE_ERROR);
  std::vector<uint8_t> expected = before;
  std::fill(expected.begin() + 0x400300, expected.begin() + 0x400400, 0x00);
  EXPECT_EQ(spi().Flash(), expected);
  // This 64 KB block contains the protected range, so the erase fails as a whole. The zeros
  // programmed above stay, including those outside the range.
  EXPECT_EQ(ppi_->Erase(ppi_, 1, 0x0, 0x10000), EFI_DEVICE_ERROR);
  EXPECT_EQ(spi().Flash(), expected);
}

TEST_F(SpiFlash, ACycleThatNeverEndsIsADeviceErrorAfterTheBound) {
  spi().neverCompletes = true;
  std::vector<uint8_t> buffer(8);
  const std::vector<uint8_t> before = spi().Flash();
  // The simulator's clock counts picoseconds of virtual time, so the wait of about six seconds is
  // measured on that clock and divided by 1e12.
  const uint64_t t0 = machine().Clock().NowPs();
  EXPECT_EQ(ppi_->Write(ppi_, 1, 0, 8, buffer.data()), EFI_DEVICE_ERROR);
  const double seconds = (machine().Clock().NowPs() - t0) / 1e12;
  EXPECT_GT(seconds, 5.5);
  EXPECT_LT(seconds, 7.0);
  EXPECT_EQ(spi().Flash(), before);
  // The timeout path cleans up like a successful write: write enable off and the hold bit set
  // again.
  EXPECT_EQ(config().Peek(0xDC, 1) & 1, 0u);
  EXPECT_EQ(PmHold(), 1);
  // The controller is still busy: the next transaction does not start a cycle.
  spi().cycles.clear();
  EXPECT_EQ(ppi_->Read(ppi_, 1, 0, 8, buffer.data()), EFI_DEVICE_ERROR);
  EXPECT_TRUE(spi().cycles.empty());
}

TEST_F(SpiFlash, AStoppedPowerManagementTimerEndsTheWaitInsteadOfHangingIt) {
  spi().neverCompletes = true;
  // The wait is timed by the power management timer, so with that stopped the limit of several
  // seconds would not be reached. The standstill itself has to end the wait.
  harness_->platform().acpi->pmTimerFrozen = true;
  std::vector<uint8_t> buffer(8);
  const uint64_t t0 = machine().Clock().NowPs();
  EXPECT_EQ(ppi_->Read(ppi_, 1, 0, 8, buffer.data()), EFI_DEVICE_ERROR);
  EXPECT_LT(machine().Clock().NowPs() - t0, 10'000'000'000ull);  // well under 10 ms
}

TEST_F(SpiFlash, ACycleThatStartsLateIsWaitedFor) {
  // The controller does not show the cycle as running at once. Taking that early idle state for
  // completion would copy the data window before the flash bytes are in it.
  spi().lateStart = true;
  spi().busyPolls = 3;
  // The temporary vector lives until the end of this statement, so its iterator is valid for the
  // whole copy.
  std::copy_n(Pattern(16, 77).begin(), 16, spi().Flash().begin() + 0x400000);
  std::vector<uint8_t> buffer(16, 0);
  ASSERT_EQ(ppi_->Read(ppi_, 1, 0, 16, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(buffer, Pattern(16, 77));
}

TEST_F(SpiFlash, TransactionsUseTheAcpiBaseTheHubHasNow) {
  // The policy phase moves the ACPI I/O block after the PPI was installed.
  harness_->platform().powerManagement->Write(0x40, 2, 0x1C00);
  // Sets the hold bit again, so that the transaction has something to clear and restore at the new
  // base.
  harness_->platform().acpi->Poke(0x30, 4, 0x1);
  std::vector<uint8_t> buffer(8);
  machine().ClearTrace();
  ASSERT_EQ(ppi_->Read(ppi_, 1, 0, 8, buffer.data()), EFI_SUCCESS);
  // Offset 8 is the timer that bounds the wait and offset 0x30 the register with the hold bit,
  // written once to clear it and once to restore it. The zero counts at 0x1808 and 0x1830 show
  // that the base stored at installation is not used for the transaction.
  EXPECT_GT(machine().CountAccesses(AccessKind::IoRead, 0x1C08), 0u);
  EXPECT_EQ(machine().CountAccesses(AccessKind::IoRead, 0x1808), 0u);
  EXPECT_EQ(machine().CountAccesses(AccessKind::IoWrite, 0x1C30), 2u);
  EXPECT_EQ(machine().CountAccesses(AccessKind::IoWrite, 0x1830), 0u);
}

}  // namespace

/*
 * Turns each slot of the callback block into a free function whose address fits the block, and
 * routes its call to the one active MemoryPlatformOps. A slot function passes its own byte offset
 * to Ops, which counts the call and returns the active object, or to Trap, which ends the boot.
 * The work then goes to the simulated machine, to plain arithmetic, or to state the object keeps
 * for later inspection. SetActiveMemoryOps must run before a slot is called. Filling the block
 * with pointers and publishing the board's data buffers are separate steps, and neither makes an
 * object active.
 */
#include "sim/memory_operations.h"

#include <cstdio>
#include <cstring>

#include "config_block_guids.h"
#include "memory_input_blocks.h"

namespace sim {

namespace {

// Borrowed, not owned: plain function pointers carry no object, so the slot functions find theirs
// here. The object must outlive its time as the active one.
MemoryPlatformOps* gActive = nullptr;

// Indexed by slot offset / 4, so the order has to match OperationTable and the offsets the
// functions below pass. For example 0x88 / 4 = 34 gives GetDramVoltage.
constexpr const char* kOperationNames[kPlatformOperationCount] = {
    "IoRead8",           "IoRead16",           "IoRead32",         "IoWrite8",
    "IoWrite16",         "IoWrite32",          "MmioRead8",        "MmioRead16",
    "MmioRead32",        "MmioRead64",         "MmioWrite8",       "MmioWrite16",
    "MmioWrite32",       "MmioWrite64",        "SpareSlot14",      "SpareSlot15",
    "SpareSlot16",       "SpareSlot17",        "GetPciCfgAddress", "GetPciExpressOffset",
    "ReadPlatformBytes", "ReadTimeStamp",      "CopyMem",          "SetMem",
    "SetMem16",          "SetMem32",           "LShiftU64",        "RShiftU64",
    "MultU64x32",        "DivU64x64Remainder", "ReadSpd",          "GetRandom32",
    "MailboxRead",       "MailboxWrite",       "GetDramVoltage",   "SetDramVoltage",
    "ShouldSkipStep",    "ReportCheckpoint",   "SpareSlot38",      "SpareSlot39",
    "ReadMsr",           "WriteMsr",           "SpareSlot42",      "SetDramResetPin",
};

// Leaves by exception, so nothing after a call to it runs and the callers need no return value.
[[noreturn]] void Fault(const std::string& detail) {
  throw BootEnded(BootEnded::Reason::Fault, BootEnded::ResetKind::None, detail);
}

// Does no range check: the slot must be below 4 * kPlatformOperationCount.
std::string SlotLabel(uint32_t slot) {
  char text[64];
  std::snprintf(text, sizeof text, "%s (slot 0x%02X)", kOperationNames[slot / 4], slot);
  return text;
}

// Each working slot function calls this exactly once, even when it has no use for the object,
// because the call count and the check for an active board both happen here. With no board the
// fault comes before any count.
MemoryPlatformOps& Ops(uint32_t slot) {
  if (gActive == nullptr) Fault("memory callback " + SlotLabel(slot) + " called with no board");
  ++gActive->calls[slot / 4];
  return *gActive;
}

// Counts the call first when a board is active, so the tally still shows the forbidden call after
// the boot has ended.
[[noreturn]] void Trap(uint32_t slot) {
  if (gActive != nullptr) ++gActive->calls[slot / 4];
  Fault("memory callback " + SlotLabel(slot) + " called: the board leaves this slot unused");
}

// 64-bit arguments arrive as two 32-bit halves, low half first. Widening the high half before the
// shift keeps its bits: low 0x89ABCDEF and high 0x01234567 give 0x0123456789ABCDEF.
uint64_t Join(UINT32 low, UINT32 high) {
  return (static_cast<uint64_t>(high) << 32) | low;
}

// ---- the operations as the block holds them ----
UINT8 EFIAPI OpIoRead8(UINT16 port) {
  return static_cast<UINT8>(Ops(0x00).machine.IoRead(port, 1));
}
// The trap functions keep a full signature so that each matches its slot's calling convention.
// They need no return statement because Trap does not return.
UINT16 EFIAPI TrapIoRead16(UINT16) {
  Trap(0x04);
}
UINT32 EFIAPI OpIoRead32(UINT16 port) {
  return static_cast<UINT32>(Ops(0x08).machine.IoRead(port, 4));
}
void EFIAPI OpIoWrite8(UINT16 port, UINT8 value) {
  Ops(0x0C).machine.IoWrite(port, 1, value);
}
void EFIAPI TrapIoWrite16(UINT16, UINT16) {
  Trap(0x10);
}
void EFIAPI OpIoWrite32(UINT16 port, UINT32 value) {
  Ops(0x14).machine.IoWrite(port, 4, value);
}
UINT8 EFIAPI TrapMmioRead8(UINT32) {
  Trap(0x18);
}
UINT16 EFIAPI TrapMmioRead16(UINT32) {
  Trap(0x1C);
}
UINT32 EFIAPI OpMmioRead32(UINT32 address) {
  return static_cast<UINT32>(Ops(0x20).machine.MmioRead(address, 4));
}
UINT64 EFIAPI OpMmioRead64(UINT32 address) {
  return Ops(0x24).machine.MmioRead(address, 8);
}
void EFIAPI OpMmioWrite8(UINT32 address, UINT8 value) {
  Ops(0x28).machine.MmioWrite(address, 1, value);
}
void EFIAPI TrapMmioWrite16(UINT32, UINT16) {
  Trap(0x2C);
}
void EFIAPI OpMmioWrite32(UINT32 address, UINT32 value) {
  Ops(0x30).machine.MmioWrite(address, 4, value);
}
// Issued as one 8-byte access, so the machine sees a single write and not two halves.
void EFIAPI OpMmioWrite64(UINT32 address, UINT32 low, UINT32 high) {
  Ops(0x34).machine.MmioWrite(address, 8, Join(low, high));
}
void EFIAPI TrapSpare14() {
  Trap(0x38);
}
void EFIAPI TrapSpare15() {
  Trap(0x3C);
}
void EFIAPI TrapSpare16() {
  Trap(0x40);
}
void EFIAPI TrapSpare17() {
  Trap(0x44);
}
// Builds the value for port 0xCF8: enable bit 31, then bus, device, function and the register
// rounded down to a dword. 0:31.4 register 0x22 gives 0x8000FC20; the caller has to add the low
// two bits when it accesses 0xCFC.
UINT32 EFIAPI OpGetPciCfgAddress(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg) {
  Ops(0x48);
  return 0x80000000u | (bus << 16) | (device << 11) | (function << 8) | (reg & 0xFC);
}
// Gives only the offset inside the memory-mapped configuration window, with no base address added.
// 0:31.4 register 0x22 gives 0xFC022; the register is not masked, so it must stay below 0x1000 or
// it spills into the function bits.
UINT32 EFIAPI OpGetPciExpressOffset(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg) {
  Ops(0x4C);
  return (bus << 20) | (device << 15) | (function << 12) | reg;
}
void EFIAPI OpReadPlatformBytes(UINT8* b0, UINT8* b1, UINT8* b2, UINT8* b3, UINT8* b4, UINT8* b5) {
  const auto& bytes = Ops(0x50).settings.platformBytes;
  UINT8* out[6] = {b0, b1, b2, b3, b4, b5};
  for (int i = 0; i < 6; ++i) *out[i] = bytes[i];
}
UINT64 EFIAPI OpReadTimeStamp(VOID*) {
  return Ops(0x54).ReadTimeStamp();
}
// Uses memmove so that overlapping source and destination still copy correctly.
void EFIAPI OpCopyMem(VOID* destination, const VOID* source, UINT32 length) {
  Ops(0x58);
  std::memmove(destination, source, length);
}
void EFIAPI OpSetMem(VOID* destination, UINT32 length, UINT8 value) {
  Ops(0x5C);
  std::memset(destination, value, length);
}
// The count is in elements, not bytes: a count of 3 writes 6 bytes. Copying through memcpy lets
// the destination be unaligned.
void EFIAPI OpSetMem16(VOID* destination, UINT32 count, UINT16 value) {
  Ops(0x60);
  for (UINT32 i = 0; i < count; ++i)
    std::memcpy(static_cast<uint8_t*>(destination) + 2 * i, &value, 2);
}
void EFIAPI OpSetMem32(VOID* destination, UINT32 count, UINT32 value) {
  Ops(0x64);
  for (UINT32 i = 0; i < count; ++i)
    std::memcpy(static_cast<uint8_t*>(destination) + 4 * i, &value, 4);
}
// A shift by 64 or more is undefined in C++, so it is answered with 0 here and in OpRShiftU64.
UINT64 EFIAPI OpLShiftU64(UINT32 low, UINT32 high, UINT32 count) {
  Ops(0x68);
  return count >= 64 ? 0 : Join(low, high) << count;
}
UINT64 EFIAPI OpRShiftU64(UINT32 low, UINT32 high, UINT32 count) {
  Ops(0x6C);
  return count >= 64 ? 0 : Join(low, high) >> count;
}
// Keeps the low 64 bits of the product; a larger result wraps.
UINT64 EFIAPI OpMultU64x32(UINT32 low, UINT32 high, UINT32 multiplier) {
  Ops(0x70);
  return Join(low, high) * multiplier;
}
// The remainder pointer may be null. A zero divisor ends the simulated boot with a fault before
// the division could bring down the host process.
UINT64 EFIAPI OpDivU64x64Remainder(UINT32 nLow, UINT32 nHigh, UINT32 dLow, UINT32 dHigh,
                                   UINT64* remainder) {
  Ops(0x74);
  const uint64_t n = Join(nLow, nHigh);
  const uint64_t d = Join(dLow, dHigh);
  if (d == 0) Fault("memory callback DivU64x64Remainder: divide by zero");
  if (remainder != nullptr) *remainder = n % d;
  return n / d;
}
void EFIAPI OpReadSpd(UINT32 bootPath, UINT32 address, UINT8* buffer, const SpdReadRange* ddr3,
                      UINT32 ddr3Bytes, const SpdReadRange* ddr4, UINT32 ddr4Bytes,
                      const SpdReadRange* lpddr3, UINT32 lpddr3Bytes) {
  Ops(0x78).ReadSpd(bootPath, address, buffer, ddr3, ddr3Bytes, ddr4, ddr4Bytes, lpddr3,
                    lpddr3Bytes);
}
UINT32 EFIAPI OpGetRandom32(UINT32* value) {
  *value = Ops(0x7C).NextRandom();
  return 1;
}
// Logs the data it is about to return, so mailboxCalls holds the value seen at that moment even if
// a later write changes it.
void EFIAPI OpMailboxRead(UINT32 form, UINT32 command, UINT32* data, UINT32* status) {
  MemoryPlatformOps& ops = Ops(0x80);
  ops.mailboxCalls.push_back({false, form, command, ops.mailboxData});
  *data = ops.mailboxData;
  *status = ops.mailboxStatus;
}
// The call is logged whatever the outcome, but the stored word changes only while mailboxStatus is
// 0. A test can set a nonzero status to model a refused write, and a later read then still returns
// the old word.
void EFIAPI OpMailboxWrite(UINT32 form, UINT32 command, UINT32 data, UINT32* status) {
  MemoryPlatformOps& ops = Ops(0x84);
  ops.mailboxCalls.push_back({true, form, command, data});
  if (ops.mailboxStatus == 0) ops.mailboxData = data;
  *status = ops.mailboxStatus;
}
UINT32 EFIAPI OpGetDramVoltage(VOID*, UINT32) {
  return Ops(0x88).settings.dramSupplyMv;
}
// The new voltage is stored before the listener runs, so a GetDramVoltage call from then on
// returns it. Only this object's own copy of the settings changes.
void EFIAPI OpSetDramVoltage(VOID*, UINT32, UINT32 requestedMv) {
  MemoryPlatformOps& ops = Ops(0x8C);
  ops.requestedDramMv.push_back(requestedMv);
  ops.settings.dramSupplyMv = requestedMv;
  if (ops.onDramSupplyChange) ops.onDramSupplyChange(requestedMv);
}
// Every query is logged, also for switches that are not vetoed. A result of 1 means skip, and it
// depends only on membership in vetoedSwitches.
UINT32 EFIAPI OpShouldSkipStep(VOID*, UINT32 switchIndex, UINT32) {
  MemoryPlatformOps& ops = Ops(0x90);
  ops.skipQueries.push_back(switchIndex);
  return ops.vetoedSwitches.count(switchIndex) != 0 ? 1 : 0;
}
// The code is stored and the listener told before the ports are written, so a listener that throws
// ends the boot with the checkpoint recorded but not shown on the ports. The high byte goes out
// first: 0x1234 puts 0x12 on port 0x81 and then 0x34 on port 0x80.
void EFIAPI OpReportCheckpoint(VOID* context, UINT16 code) {
  MemoryPlatformOps& ops = Ops(0x94);
  ops.checkpoints.push_back(code);
  if (ops.onCheckpoint) ops.onCheckpoint(context, code);
  ops.machine.IoWrite(0x81, 1, code >> 8);
  ops.machine.IoWrite(0x80, 1, code & 0xFF);
}
void EFIAPI TrapSpare38() {
  Trap(0x98);
}
void EFIAPI TrapSpare39() {
  Trap(0x9C);
}
UINT64 EFIAPI OpReadMsr(UINT32 index) {
  return Ops(0xA0).machine.ReadMsr(index);
}
void EFIAPI OpWriteMsr(UINT32 index, UINT32 low, UINT32 high) {
  Ops(0xA4).machine.WriteMsr(index, Join(low, high));
}
void EFIAPI TrapSpare42() {
  Trap(0xA8);
}
// The level is recorded before the listener sees it, so the history includes a change whose
// listener ends the boot.
void EFIAPI OpSetDramResetPin(UINT32, UINT32 level) {
  MemoryPlatformOps& ops = Ops(0xAC);
  ops.dramResetLevels.push_back(level);
  if (ops.onDramResetPin) ops.onDramResetPin(level);
}

// The block has 32-bit pointer fields, so the value is a usable address only if the function lies
// below 4 GB, as it does in a 32-bit build.
template <typename F>
uint32_t Pointer(F* f) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f));
}

// Entry i belongs to slot offset 4 * i. Moving an entry without its name and the offset its
// function passes would make calls count and report under the wrong slot.
const std::array<uint32_t, kPlatformOperationCount>& OperationTable() {
  static const std::array<uint32_t, kPlatformOperationCount> table = {
      Pointer(OpIoRead8),           Pointer(TrapIoRead16),
      Pointer(OpIoRead32),          Pointer(OpIoWrite8),
      Pointer(TrapIoWrite16),       Pointer(OpIoWrite32),
      Pointer(TrapMmioRead8),       Pointer(TrapMmioRead16),
      Pointer(OpMmioRead32),        Pointer(OpMmioRead64),
      Pointer(OpMmioWrite8),        Pointer(TrapMmioWrite16),
      Pointer(OpMmioWrite32),       Pointer(OpMmioWrite64),
      Pointer(TrapSpare14),         Pointer(TrapSpare15),
      Pointer(TrapSpare16),         Pointer(TrapSpare17),
      Pointer(OpGetPciCfgAddress),  Pointer(OpGetPciExpressOffset),
      Pointer(OpReadPlatformBytes), Pointer(OpReadTimeStamp),
      Pointer(OpCopyMem),           Pointer(OpSetMem),
      Pointer(OpSetMem16),          Pointer(OpSetMem32),
      Pointer(OpLShiftU64),         Pointer(OpRShiftU64),
      Pointer(OpMultU64x32),        Pointer(OpDivU64x64Remainder),
      Pointer(OpReadSpd),           Pointer(OpGetRandom32),
      Pointer(OpMailboxRead),       Pointer(OpMailboxWrite),
      Pointer(OpGetDramVoltage),    Pointer(OpSetDramVoltage),
      Pointer(OpShouldSkipStep),    Pointer(OpReportCheckpoint),
      Pointer(TrapSpare38),         Pointer(TrapSpare39),
      Pointer(OpReadMsr),           Pointer(OpWriteMsr),
      Pointer(TrapSpare42),         Pointer(OpSetDramResetPin),
  };
  return table;
}

// The EEPROM layout an image uses, from its DRAM-type byte.
enum class SpdLayout { Ddr3, Ddr4, Lpddr3 };
// An image too short to hold byte 2 counts as type 0, and any type not listed falls through to
// Ddr4.
SpdLayout LayoutOf(const std::vector<uint8_t>& image) {
  const uint8_t type = image.size() > 2 ? image[2] : 0;
  if (type == 0x0B || type == 0xF1) return SpdLayout::Ddr3;
  if (type == 0x0F) return SpdLayout::Lpddr3;
  return SpdLayout::Ddr4;
}

// The platform's own SMBus access for SPD reads: byte transactions through the host
// controller's registers at the I/O base 0:31.4 holds, with a 10-microsecond stall
// between status polls.
class PlatformSmbus {
 public:
  explicit PlatformSmbus(Machine& m) : m_(m) {
    // The low five bits of the base register are not part of the address: 0xF041 gives base
    // 0xF040. The base is read once, so a later change of the register is not noticed by this
    // object.
    base_ = static_cast<uint16_t>(m_.PciConfigRead(0, 31, 4, 0x20, 4) & 0xFFE0);
  }
  // Counts attempts, so a retried transfer adds more than one.
  unsigned transactions = 0;

  // Page select of the SPD EEPROMs (a write to 0x36 or 0x37); NACK is normal on a
  // bus without paged EEPROMs.
  void SelectPage(unsigned page) {
    // A write has no data to return; the byte only satisfies Run's signature. The result is
    // dropped, so a refused page select does not stop the read.
    uint8_t ignored = 0;
    Run(page ? 0x37 : 0x36, false, 0x04, 0x00, ignored);
  }
  bool ReadByte(uint8_t address, uint8_t offset, uint8_t& out) {
    return Run(address, true, 0x08, offset, out);
  }

 private:
  static constexpr uint8_t kStatusDone = 0x02, kDeviceError = 0x04, kBusError = 0x08;
  // Runs one transfer and returns whether it completed; `out` is written only by a successful
  // read. Only a bus error is retried, up to three attempts in all. A device error, or a
  // controller that stays silent through all polls, fails at once.
  bool Run(uint8_t address, bool read, uint8_t protocol, uint8_t command, uint8_t& out) {
    // A base of zero means no I/O range is assigned, so no port is touched and no transaction is
    // counted.
    if (base_ == 0) return false;
    for (unsigned attempt = 0; attempt < 3; ++attempt) {
      ++transactions;
      // Status bits are cleared by writing ones. Without this a done or error bit left from an
      // earlier transfer would end the first poll at once.
      m_.IoWrite(base_ + 0x00, 1, 0xFF);
      m_.IoWrite(base_ + 0x0D, 1, 0x00);
      // The 7-bit address moves up by one and bit 0 gives the direction: reading 0x50 writes 0xA1.
      m_.IoWrite(base_ + 0x04, 1, static_cast<uint8_t>(address << 1 | (read ? 1 : 0)));
      m_.IoWrite(base_ + 0x03, 1, command);
      // Bit 0x40 starts the transfer, so this write must come after the address and command are in
      // place.
      m_.IoWrite(base_ + 0x02, 1, protocol | 0x40);
      uint8_t status = 0;
      for (unsigned poll = 0; poll < 1000; ++poll) {
        status = static_cast<uint8_t>(m_.IoRead(base_ + 0x00, 1));
        if (status & (kStatusDone | kDeviceError | kBusError)) break;
        // The stall moves only the virtual clock. 1000 polls bound the wait to about 10 ms of
        // virtual time plus the cost of the port reads.
        m_.Clock().AdvanceNs(10'000);
      }
      m_.IoWrite(base_ + 0x00, 1, 0xFF);
      if (status & kBusError) continue;  // the bus was lost: try again
      if ((status & kStatusDone) == 0) return false;
      if (read) out = static_cast<uint8_t>(m_.IoRead(base_ + 0x05, 1));
      return true;
    }
    return false;
  }
  Machine& m_;
  uint16_t base_ = 0;
};

constexpr uint32_t kSpdDramTypeByte = 2;

}  // namespace

// The generator in NextRandom would stay at zero forever if it started there, so a zero seed
// becomes 1. The mailbox word starts from the power-on setting.
MemoryPlatformOps::MemoryPlatformOps(Machine& m, const MemoryCallbackSettings& s)
    : machine(m),
      settings(s),
      mailboxData(s.mailboxMemorySettings),
      randomState(s.randomSeed == 0 ? 1 : s.randomSeed) {}

// Counts whole units of the boot's virtual clock, not processor ticks, and rounds down: at
// 2,500,000 ps with the default unit of 1,000,000 ps it returns 2.
uint64_t MemoryPlatformOps::ReadTimeStamp() {
  machine.ReadTimeStamp();  // the access itself takes time
  return machine.Clock().NowPs() / settings.timeStampUnitPs;
}

// A 32-bit xorshift step, so the same seed repeats the same sequence on every run. From state 1
// the first result is 0x42021.
uint32_t MemoryPlatformOps::NextRandom() {
  uint32_t x = randomState;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  randomState = x;
  return x;
}

// Reads the type byte, picks the matching range list and fetches its bytes one by one. A failure
// ends the read but keeps the bytes already delivered, and the attempt is logged in spdReads with
// busFault set.
void MemoryPlatformOps::ReadSpd(uint32_t bootPath, uint32_t address, uint8_t* buffer,
                                const SpdReadRange* ddr3, uint32_t ddr3Bytes,
                                const SpdReadRange* ddr4, uint32_t ddr4Bytes,
                                const SpdReadRange* lpddr3, uint32_t lpddr3Bytes) {
  SpdRead read{bootPath, address, {}, {}, {}, ddr3Bytes, ddr4Bytes, lpddr3Bytes, 0};
  // List lengths come in bytes, so they are divided down to entries. The copies let the log
  // outlive the caller's arrays.
  read.ddr3.assign(ddr3, ddr3 + ddr3Bytes / sizeof(SpdReadRange));
  read.ddr4.assign(ddr4, ddr4 + ddr4Bytes / sizeof(SpdReadRange));
  read.lpddr3.assign(lpddr3, lpddr3 + lpddr3Bytes / sizeof(SpdReadRange));
  // The DRAM type byte tells which of the module's range lists applies; each byte of
  // that list is one byte read on the bus, the upper half of the EEPROM behind its
  // page select.
  PlatformSmbus smbus(machine);
  // The caller passes the 8-bit form and the bus helper wants the 7-bit one: 0xA0 becomes 0x50.
  // Bits above the low eight are ignored.
  const uint8_t device = static_cast<uint8_t>((address & 0xFF) >> 1);
  unsigned page = 0;
  // The type byte lies in the lower half, and an earlier reader may have left the upper page
  // selected.
  smbus.SelectPage(page);
  uint8_t type = 0;
  if (smbus.ReadByte(device, kSpdDramTypeByte, type)) {
    const SpdLayout layout = LayoutOf({0, 0, type});
    const std::vector<SpdReadRange>& ranges = layout == SpdLayout::Ddr3   ? read.ddr3
                                              : layout == SpdLayout::Ddr4 ? read.ddr4
                                                                          : read.lpddr3;
    for (const SpdReadRange& r : ranges) {
      // Last is inclusive, and the image size caps a range that runs past the end.
      for (uint32_t b = r.First; b <= r.Last && b < kSpdImageBytes && !read.busFault; ++b) {
        // The page is switched only when it changes, since each select costs a bus transaction.
        // Byte 300 is page 1, offset 44.
        if (b / 256 != page) {
          page = b / 256;
          smbus.SelectPage(page);
        }
        uint8_t value = 0;
        if (!smbus.ReadByte(device, static_cast<uint8_t>(b & 0xFF), value)) {
          read.busFault = true;
          break;
        }
        // Indexed by the position in the EEPROM, so gaps between ranges leave the buffer's old
        // contents and the buffer must reach the highest offset requested.
        buffer[b] = value;
        ++read.bytesDelivered;
      }
      if (read.busFault) break;
    }
    // Page 0 is restored also after a fault, so the next reader finds the lower half.
    if (page != 0) smbus.SelectPage(0);
  } else {
    read.busFault = true;
  }
  read.transactions = smbus.transactions;
  spdReads.push_back(std::move(read));
}

void SetActiveMemoryOps(MemoryPlatformOps* ops) {
  gActive = ops;
}
MemoryPlatformOps* ActiveMemoryOps() {
  return gActive;
}

// The offset is divided by 4 and rounded down, and one past the table throws std::out_of_range.
uint32_t MemoryOperationPointer(uint32_t slotOffset) {
  return OperationTable().at(slotOffset / 4);
}
const char* MemoryOperationName(uint32_t slotOffset) {
  return kOperationNames[slotOffset / 4];
}

// Overwrites every operation slot, the trapping ones included, so an unused slot faults with its
// name when called.
void FillMemoryCallbackBlock(PolicyBlock& block) {
  for (uint32_t i = 0; i < kPlatformOperationCount; ++i) {
    block.Set32(kMemoryCallbackOperationsOffset + 4 * i, OperationTable()[i]);
  }
}

// The block receives raw addresses inside ops.settings, so `ops` must stay alive and these vectors
// must not be resized while the block is in use. Nothing is done if the policy has no such block.
void PublishMemoryCallbackData(MemoryPlatformOps& ops, PolicyBuilder& policy) {
  PolicyBlock* block = policy.Find(kMemoryCallbackConfigBlockGuid);
  if (block == nullptr) return;
  auto publish = [&](size_t offset, std::vector<uint8_t>& data) {
    // An empty vector has no storage to point at, so the pointer already in the block stays.
    if (data.empty()) return;
    block->Set32(offset, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data.data())));
  };
  MemoryCallbackSettings& s = ops.settings;
  publish(kMemoryCallbackSpdImagesPtrOffset, s.memoryDownSpd);
  publish(kMemoryCallbackLaneGroupMapsPtrOffset, s.laneGroupMaps);
  publish(kMemoryCallbackByteLaneMapsPtrOffset, s.byteLaneMaps);
  publish(kMemoryCallbackElectricalPtrOffset, s.electrical);
}

}  // namespace sim

/*
 * Exercises controller start, Execute and Notify of the SMBus2 PPI on a simulated host. A test
 * sets up a device reply or a fault, makes its calls, and judges them by the returned status and
 * buffer, by the host's list of started transactions, and by the recorded I/O accesses.
 * Transactions and trace begin empty after the fixture's default start, and later calls add to
 * them, so exact counts depend on the order of calls within a test. Operations that differ mainly
 * in data go through one parameterized table; retries, timeouts, I2C reads and host notifies have
 * tests of their own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "chipset/smbus_transaction.h"
#include "sim/describe.h"
#include "smbus_fixture.h"

namespace {

using namespace smbustest;
using Result = sim::SmbusTransaction::Result;
using sim::SmbusProtocol;

class SmbusInit : public SmbusFixture {
 protected:
  // Each test here chooses its own board and calls the init itself. ppi_ is null until a test
  // stores the located interface, so record() and Execute() cannot be used before that.
  void SetUp() override {}
};

TEST_F(SmbusInit, ProgramsTheControllerFromThePolicyAndInstallsThePpi) {
  struct Case {
    uint32_t barPreset;
    uint32_t flags;
    // Policy flag 0x08 shows up as 0x10 here: 0x19 with it, 0x09 without. The address-resolution
    // flag leaves this value alone, as the last case shows.
    uint8_t hostConfig;
  } cases[] = {
      {0x00000001, 0x08 | kSmbusConfigFlagArp, 0x19},
      {0x00000001, kSmbusConfigFlagArp, 0x09},
      // A base left by an earlier phase is replaced, not merged into the new one.
      {0x00001001, 0x08, 0x19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::Hex(c.barPreset));
    Start(
        [&](sim::Board& b) {
          b.smbus.ioBase = static_cast<uint16_t>(c.barPreset & 0xFFE0);
          b.smbus.decodeAtPowerOn = false;
          b.smbus.hostConfigAtPowerOn = 0;
          Block(b).Set32(kSmbusConfigFlagsOffset, c.flags).Set16(kSmbusConfigIoBaseOffset, kBase);
        },
        false);
    // Drops what the board's preparation recorded, so the single status write checked below comes
    // from the init.
    machine().ClearTrace();
    ASSERT_EQ(SmbusInitController(Policy()), EFI_SUCCESS);
    EXPECT_EQ(config().Peek(0x64, 4), 0x0A0A0000u);
    // Base 0xEFA0 with bit 0 set. Merging in the preset 0x1000 would give 0xFFA1 instead.
    EXPECT_EQ(config().Peek(0x20, 4), 0xEFA1u);
    EXPECT_EQ(config().Peek(0x04, 1) & 1, 1u);
    EXPECT_EQ(config().Peek(0x40, 1), c.hostConfig);
    EXPECT_EQ(WritesTo(0x00), (std::vector<uint8_t>{0xFF}));
    VOID* interface = nullptr;
    EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
    ASSERT_EQ(harness_->core().LocatePpi(&kSmbus2PpiGuid, 0, &descriptor, &interface), EFI_SUCCESS);
    EXPECT_EQ(descriptor->Flags, 0x80000010u);
    ppi_ = static_cast<EFI_PEI_SMBUS2_PPI*>(interface);
    EXPECT_EQ(record().Signature, 0x626D736Fu);  // "osmb"
    EXPECT_EQ(record().IoBase, kBase);
    EXPECT_EQ(record().ArpEnabled, (c.flags & kSmbusConfigFlagArp) ? 1 : 0);
    const EFI_GUID zero{};
    EXPECT_EQ(std::memcmp(&ppi_->Identifier, &zero, sizeof zero), 0);
    // The controller now answers at its base.
    UINTN length = 1;
    UINT8 byte = 0;
    EXPECT_EQ(Execute(0x50, 2, EfiSmbusReadByte, false, &length, &byte), EFI_SUCCESS);
    // SPD images are keyed by the shifted address, so device 0x50 is 0xA0; command 2 selects byte
    // 2.
    EXPECT_EQ(byte, harness_->board().memoryCallbacks.spdImages.at(0xA0)[2]);
  }
}

// Three kinds of failure, each with its own status: no block or no policy at all, a block of only
// 0x30 bytes, and a failed allocation.
TEST_F(SmbusInit, WithoutAUsableBlockTheControllerIsLeftAlone) {
  Start([](sim::Board& b) { b.policy.Remove(kSmbusConfigBlockGuid); }, false);
  machine().ClearTrace();
  EXPECT_EQ(SmbusInitController(Policy()), EFI_NOT_FOUND);
  EXPECT_EQ(SmbusInitController(nullptr), EFI_NOT_FOUND);
  Start(
      [](sim::Board& b) {
        b.policy.Remove(kSmbusConfigBlockGuid);
        b.policy.AddBlock(kSmbusConfigBlockGuid, 0x30);
      },
      false);
  machine().ClearTrace();
  EXPECT_EQ(SmbusInitController(Policy()), EFI_BAD_BUFFER_SIZE);
  EXPECT_TRUE(machine().Trace().empty());
  EXPECT_NE(harness_->core().LocatePpi(&kSmbus2PpiGuid, 0, nullptr, nullptr), EFI_SUCCESS);
  Start({}, false);
  harness_->core().FailAllocation(1);
  EXPECT_EQ(SmbusInitController(Policy()), EFI_OUT_OF_RESOURCES);
}

struct OpCase {
  const char* what;
  EFI_SMBUS_OPERATION op;
  // The caller's length going in; lengthOut is the value left there, which can change on failure
  // too: a 20-byte block for 16 bytes of room reports 20.
  UINTN lengthIn;
  bool pec;
  std::vector<uint8_t> bufferIn;
  std::vector<uint8_t> reply;  // the device's bytes
  EFI_STATUS status;
  int protocol;  // started protocol, -1: no start
  // Address 0x2C shifted left is 0x58; with bit 0 set it is 0x59, for reads and process calls. Not
  // compared when nothing is started.
  uint8_t addressByte;
  UINTN lengthOut;
  // Only as many bytes as listed are compared. A trailing 0xEE is the fill value and shows that
  // the driver stopped writing there.
  std::vector<uint8_t> bufferOut;  // the caller's buffer afterwards (first bytes)
  std::vector<uint8_t> dataOut;    // what the device received
};

class SmbusOperations : public SmbusFixture, public ::testing::WithParamInterface<OpCase> {};

TEST_P(SmbusOperations, FollowTheOperationTable) {
  const OpCase& c = GetParam();
  device_->reply = c.reply;
  // Forty bytes leave room past the longest block of 32, and the fill exposes stray writes.
  std::vector<uint8_t> buffer(40, 0xEE);
  std::copy(c.bufferIn.begin(), c.bufferIn.end(), buffer.begin());
  UINTN length = c.lengthIn;
  // Command has bits above the low byte set; only 0xA7 may reach the device.
  EXPECT_EQ(Execute(kDevice, 0x1234A7, c.op, c.pec, &length, buffer.data()), c.status);
  EXPECT_EQ(length, c.lengthOut);
  EXPECT_TRUE(std::equal(c.bufferOut.begin(), c.bufferOut.end(), buffer.begin()))
      << "buffer starts " << sim::Hex(buffer[0], 2) << " " << sim::Hex(buffer[1], 2);
  // Holds for refused requests as well, even though they start nothing.
  EXPECT_TRUE(EndsWithEndWrites());
  if (c.protocol < 0) {
    EXPECT_EQ(host().Starts(), 0u);
    return;
  }
  ASSERT_EQ(host().transactions.size(), 1u);
  const sim::SmbusTransaction& t = host().transactions[0];
  EXPECT_EQ(static_cast<int>(t.protocol), c.protocol);
  EXPECT_EQ(WritesTo(0x04), (std::vector<uint8_t>{c.addressByte}));
  EXPECT_EQ(t.pec, c.pec);
  EXPECT_EQ(t.dataOut, c.dataOut);
  // A Send Byte has no command code: its data byte travels in that place, which is also why its
  // dataOut is empty.
  if (c.op != EfiSmbusSendByte) EXPECT_EQ(t.command, 0xA7);  // low byte of Command
}

const EFI_STATUS kOk = EFI_SUCCESS;
// Lengths are treated by operation. Writes of a byte or word ignore the incoming value, so 0 and 9
// come back as 1 and 2, while reads need enough room. Read Byte with a length above 1 is an I2C
// read, refused at 257 and with PEC. A block process call shares 32 bytes between both directions:
// 2 sent and 30 returned fit, 2 and 31 do not.
INSTANTIATE_TEST_SUITE_P(
    Table, SmbusOperations,
    ::testing::Values(
        OpCase{"quick read", EfiSmbusQuickRead, 0, false, {}, {}, kOk, 0x00, 0x59, 0, {}, {}},
        OpCase{"quick write", EfiSmbusQuickWrite, 5, false, {}, {}, kOk, 0x00, 0x58, 5, {}, {}},
        OpCase{"quick write with PEC", EfiSmbusQuickWrite, 0, true, {}, {}, EFI_UNSUPPORTED, -1, 0,
               0, {}, {}},
        OpCase{"receive byte", EfiSmbusReceiveByte, 4, false, {}, {0x42}, kOk, 0x04, 0x59, 1,
               {0x42, 0xEE}, {}},
        OpCase{"receive byte with PEC", EfiSmbusReceiveByte, 1, true, {}, {0x42}, kOk, 0x04, 0x59,
               1, {0x42}, {}},
        OpCase{"receive byte, no room", EfiSmbusReceiveByte, 0, false, {}, {0x42},
               EFI_BUFFER_TOO_SMALL, -1, 0, 0, {0xEE}, {}},
        OpCase{"send byte", EfiSmbusSendByte, 1, false, {0x3C}, {}, kOk, 0x04, 0x58, 1, {0x3C}, {}},
        OpCase{"read byte", EfiSmbusReadByte, 1, true, {}, {0x99}, kOk, 0x08, 0x59, 1, {0x99}, {}},
        OpCase{"read byte, none", EfiSmbusReadByte, 0, false, {}, {0x99}, EFI_BUFFER_TOO_SMALL, -1,
               0, 0, {0xEE}, {}},
        OpCase{"I2C read too long", EfiSmbusReadByte, 257, false, {}, {}, EFI_INVALID_PARAMETER,
               -1, 0, 257, {0xEE}, {}},
        OpCase{"I2C read with PEC", EfiSmbusReadByte, 2, true, {}, {}, EFI_UNSUPPORTED, -1, 0, 2,
               {0xEE}, {}},
        OpCase{"write byte, length 0", EfiSmbusWriteByte, 0, false, {0x17}, {}, kOk, 0x08, 0x58, 1,
               {0x17}, {0x17}},
        OpCase{"read word", EfiSmbusReadWord, 2, false, {}, {0x34, 0x12}, kOk, 0x0C, 0x59, 2,
               {0x34, 0x12}, {}},
        OpCase{"read word, length 1", EfiSmbusReadWord, 1, false, {}, {0x34, 0x12},
               EFI_BUFFER_TOO_SMALL, -1, 0, 1, {0xEE}, {}},
        OpCase{"write word", EfiSmbusWriteWord, 9, false, {0x01, 0x02}, {}, kOk, 0x0C, 0x58, 2,
               {0x01, 0x02}, {0x01, 0x02}},
        OpCase{"process call", EfiSmbusProcessCall, 2, false, {0x0A, 0x0B}, {0x1A, 0x1B}, kOk, 0x10,
               0x59, 2, {0x1A, 0x1B}, {0x0A, 0x0B}},
        OpCase{"read block", EfiSmbusReadBlock, 16, false, {}, {1, 2, 3, 4, 5}, kOk, 0x14, 0x59, 5,
               {1, 2, 3, 4, 5, 0xEE}, {}},
        OpCase{"read block, device sends more", EfiSmbusReadBlock, 16, false, {},
               std::vector<uint8_t>(20, 0x55), EFI_BUFFER_TOO_SMALL, 0x14, 0x59, 20,
               std::vector<uint8_t>(40, 0xEE), {}},
        OpCase{"read block, length 33", EfiSmbusReadBlock, 33, false, {}, {}, EFI_INVALID_PARAMETER,
               -1, 0, 33, {0xEE}, {}},
        OpCase{"write block", EfiSmbusWriteBlock, 3, true, {7, 8, 9}, {}, kOk, 0x14, 0x58, 3,
               {7, 8, 9}, {7, 8, 9}},
        OpCase{"write block, length 0", EfiSmbusWriteBlock, 0, false, {}, {}, EFI_INVALID_PARAMETER,
               -1, 0, 0, {0xEE}, {}},
        OpCase{"block process call", EfiSmbusBWBRProcessCall, 2, false, {0x61, 0x62}, {0xA, 0xB, 0xC},
               kOk, 0x1C, 0x59, 3, {0xA, 0xB, 0xC, 0xEE}, {0x61, 0x62}},
        OpCase{"block process call, nothing back", EfiSmbusBWBRProcessCall, 2, false, {1, 2}, {},
               EFI_BUFFER_TOO_SMALL, 0x1C, 0x59, 2, {1, 2, 0xEE}, {1, 2}},
        OpCase{"block process call, over 32", EfiSmbusBWBRProcessCall, 2, false, {1, 2},
               std::vector<uint8_t>(31, 0x77), EFI_DEVICE_ERROR, 0x1C, 0x59, 2, {1, 2, 0xEE},
               {1, 2}},
        // 30 back for 2 written fills the 32 the bus carries.
        OpCase{"block process call, longest answer", EfiSmbusBWBRProcessCall, 2, false, {1, 2},
               std::vector<uint8_t>(30, 0x77), kOk, 0x1C, 0x59, 30,
               [] {
                 std::vector<uint8_t> v(30, 0x77);
                 v.push_back(0xEE);
                 return v;
               }(),
               {1, 2}},
        OpCase{"operation 12", static_cast<EFI_SMBUS_OPERATION>(12), 1, false, {}, {},
               EFI_INVALID_PARAMETER, -1, 0, 1, {0xEE}, {}}),
    [](const ::testing::TestParamInfo<OpCase>& info) {
      // Test names may hold only letters, digits and underscores and must be unique, so "read
      // byte, none" becomes read_byte__none; labels that differ only in which punctuation they use
      // would collide.
      std::string name = info.param.what;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST_F(SmbusFixture, StrayAddressBitsDoNotReachTheAddressByte) {
  UINTN length = 1;
  UINT8 byte = 0x11;
  // 0x2C | 0x80 is 0xAC, which shifted left is 0x158; the register must still see 0x58.
  EXPECT_EQ(Execute(kDevice | 0x80, 0, EfiSmbusWriteByte, false, &length, &byte), EFI_SUCCESS);
  EXPECT_EQ(Execute(kDevice | 0xFF00, 0, EfiSmbusReadByte, false, &length, &byte), EFI_SUCCESS);
  EXPECT_EQ(WritesTo(0x04), (std::vector<uint8_t>{0x58, 0x59}));
}

// Without a length or buffer pointer not even the end writes happen, unlike the refusals in the
// operation table.
TEST_F(SmbusFixture, MissingPointersAreRefusedBeforeAnyAccess) {
  UINTN length = 1;
  UINT8 byte = 0;
  EXPECT_EQ(Execute(kDevice, 0, EfiSmbusReadByte, false, nullptr, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Execute(kDevice, 0, EfiSmbusReadByte, false, &length, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(IoWrites().empty());
  // Quick commands carry no data.
  EXPECT_EQ(Execute(kDevice, 0, EfiSmbusQuickWrite, false, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(SmbusFixture, BusErrorsAreRetriedThreeAttemptsInAll) {
  // The first two starts fail and the third succeeds, which uses up the last attempt.
  host().busErrorStarts = 2;
  device_->reply = {0x5A};
  UINTN length = 1;
  UINT8 byte = 0;
  EXPECT_EQ(Execute(kDevice, 0, EfiSmbusReadByte, false, &length, &byte), EFI_SUCCESS);
  EXPECT_EQ(byte, 0x5A);
  EXPECT_EQ(host().Starts(), 3u);
  // 0x48 is the byte protocol 0x08 with the start bit 0x40; each attempt writes it again.
  EXPECT_EQ(WritesTo(0x02), (std::vector<uint8_t>{0x48, 0x48, 0x48}));
  // Each bus error is cleared: status 0x08, then 0xFF, then auxiliary status 1.
  const auto w = IoWrites();
  size_t sequences = 0;
  for (size_t i = 0; i + 2 < w.size(); ++i) {
    if (w[i] == std::pair<uint16_t, uint8_t>{0x00, 0x08} &&
        w[i + 1] == std::pair<uint16_t, uint8_t>{0x00, 0xFF} &&
        w[i + 2] == std::pair<uint16_t, uint8_t>{0x0C, 0x01}) {
      ++sequences;
    }
  }
  // One per failed attempt; the final success leaves its end writes without the leading 0x08.
  EXPECT_EQ(sequences, 2u);

  host().transactions.clear();
  host().busErrorAddresses = {kDevice};
  EXPECT_EQ(Execute(kDevice, 0, EfiSmbusReadByte, false, &length, &byte), EFI_DEVICE_ERROR);
  ASSERT_EQ(host().transactions.size(), 3u);
  for (const auto& t : host().transactions) EXPECT_EQ(t.result, Result::BusError);
}

// Starts() adds up over the calls, so its rise by one per failing call shows there was no second
// attempt.
TEST_F(SmbusFixture, DeviceAndPecErrorsAreNotRetried) {
  UINTN length = 1;
  UINT8 byte = 0;
  device_->nack = true;
  EXPECT_EQ(Execute(kDevice, 0, EfiSmbusReadByte, false, &length, &byte), EFI_DEVICE_ERROR);
  EXPECT_EQ(Execute(0x33, 0, EfiSmbusReadByte, false, &length, &byte), EFI_DEVICE_ERROR);  // nobody
  EXPECT_EQ(host().Starts(), 2u);
  device_->nack = false;
  device_->pecError = true;
  EXPECT_EQ(Execute(kDevice, 0, EfiSmbusReadByte, true, &length, &byte), EFI_CRC_ERROR);
  EXPECT_EQ(host().transactions.back().result, Result::PecError);
  EXPECT_EQ(host().Starts(), 3u);
  EXPECT_EQ(host().Peek(0x0C, 1), 0u);  // the end writes cleared the PEC error
  // Without PEC nothing checks the device's PEC byte.
  EXPECT_EQ(Execute(kDevice, 0, EfiSmbusReadByte, false, &length, &byte), EFI_SUCCESS);
}

TEST_F(SmbusFixture, ATransactionThatNeverEndsTimesOutAfterOneSecond) {
  host().neverCompletes = true;
  UINTN length = 2;
  UINT8 word[2] = {};
  // Simulated time in picoseconds, so the test does not wait a real second.
  const uint64_t t0 = machine().Clock().NowPs();
  EXPECT_EQ(Execute(kDevice, 0, EfiSmbusReadWord, true, &length, word), EFI_TIMEOUT);
  const double seconds = (machine().Clock().NowPs() - t0) / 1e12;
  EXPECT_GT(seconds, 1.0);
  EXPECT_LT(seconds, 1.5);
  // 100000 polls over one second means about 10 microseconds per poll.
  EXPECT_EQ(host().statusReads, 1u + 100000u);  // the idle check, then the polls
  EXPECT_EQ(host().Peek(0x0D, 1), 0u);  // the end writes took PEC off again
}

TEST_F(SmbusFixture, ABusyOrClaimedControllerFailsAtOnce) {
  UINTN length = 1;
  UINT8 byte = 0;
  // No write at all may follow: the usual 0xFF to the status register would release a claim held
  // by someone else.
  host().Poke(0x00, 1, 0x40);  // in use by another agent
  EXPECT_EQ(Execute(kDevice, 0, EfiSmbusReadByte, false, &length, &byte), EFI_TIMEOUT);
  EXPECT_TRUE(IoWrites().empty());
  EXPECT_EQ(host().Starts(), 0u);
  host().Poke(0x00, 1, 0x01);  // a transaction still running
  EXPECT_EQ(Execute(kDevice, 0, EfiSmbusReadByte, false, &length, &byte), EFI_TIMEOUT);
  // Only the status write, with none of the auxiliary ones that follow a normal end.
  EXPECT_EQ(IoWrites(), (std::vector<std::pair<uint16_t, uint8_t>>{{0x00, 0xFF}}));
  EXPECT_EQ(host().Starts(), 0u);
}

TEST_F(SmbusFixture, TheInUseSemaphoreIsReleasedByTheEndWrites) {
  host().inUseSemaphore = true;
  device_->reply = {0x21};
  UINTN length = 1;
  UINT8 byte = 0;
  // The second pass would find the controller in use and time out if the first had kept the claim.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Execute(kDevice, 0, EfiSmbusReadByte, false, &length, &byte), EFI_SUCCESS);
    EXPECT_EQ(host().Peek(0x00, 1) & 0x40, 0u);
  }
}

TEST_F(SmbusFixture, AnI2cReadHandsBackEachByteAndMarksTheLast) {
  const std::vector<uint8_t>& image = harness_->board().memoryCallbacks.spdImages.at(0xA2);
  UINT8 bytes[4] = {0, 0, 0, 0xEE};
  UINTN length = 3;
  ASSERT_EQ(Execute(0x51, 0x10, EfiSmbusReadByte, false, &length, bytes), EFI_SUCCESS);
  EXPECT_EQ(length, 3u);
  EXPECT_TRUE(std::equal(bytes, bytes + 3, image.begin() + 0x10));
  EXPECT_EQ(bytes[3], 0xEE);
  ASSERT_EQ(host().transactions.size(), 1u);
  EXPECT_EQ(host().transactions[0].protocol, SmbusProtocol::I2cRead);
  EXPECT_EQ(WritesTo(0x06), (std::vector<uint8_t>{0x10}));  // the offset goes in host data 1
  EXPECT_TRUE(WritesTo(0x03).empty());
  EXPECT_EQ(ReadsOf(0x07), 3u);
  // Set while the second byte was handed back, cleared with the third.
  EXPECT_EQ(host().lastByteMarks,
            (std::vector<std::pair<unsigned, bool>>{{2, true}, {3, false}}));
  const auto w = WritesTo(0x00);
  // Writing 0x80 to the status register hands a byte back, once for each of the three.
  EXPECT_EQ(std::count(w.begin(), w.end(), 0x80), 3);
  // No wait for a byte after the last one.
  const auto& trace = machine().Trace();
  // The inner search finds the first read of the data register and the outer one continues just
  // after it, so lastData is the index of the second read.
  const long lastData = machine().IndexOf([](const AccessRecord& r) {
    return r.kind == AccessKind::IoRead && r.address == kBase + 7;
  }, machine().IndexOf([](const AccessRecord& r) {
    return r.kind == AccessKind::IoRead && r.address == kBase + 7;
  }) + 1);
  size_t statusReadsAfter = 0;
  for (size_t i = static_cast<size_t>(lastData) + 1; i < trace.size(); ++i) {
    if (trace[i].kind == AccessKind::IoRead && trace[i].address == kBase) ++statusReadsAfter;
  }
  EXPECT_GE(statusReadsAfter, 1u);  // the wait for the third byte
  const long third = machine().IndexOf([](const AccessRecord& r) {
    return r.kind == AccessKind::IoRead && r.address == kBase + 7;
  }, static_cast<size_t>(lastData) + 1);
  ASSERT_GE(third, 0);
  // From the third data read on, the status register is only written; a further read would be a
  // wait for a byte that is not due.
  for (size_t i = static_cast<size_t>(third) + 1; i < trace.size(); ++i) {
    EXPECT_FALSE(trace[i].kind == AccessKind::IoRead && trace[i].address == kBase) << i;
  }
}

TEST_F(SmbusFixture, AnI2cByteThatDoesNotComeEndsTheReadAfterOneMillisecond) {
  // Two bytes arrive and the third does not, though four were asked for.
  host().i2cStallAfter = 2;
  UINT8 bytes[4] = {};
  UINTN length = 4;
  const uint64_t statusReadsBefore = host().statusReads;
  EXPECT_EQ(Execute(0x51, 0, EfiSmbusReadByte, false, &length, bytes), EFI_TIMEOUT);
  EXPECT_EQ(ReadsOf(0x07), 2u);
  // After the second byte: 100 polls for the third, none beyond.
  EXPECT_GE(host().statusReads - statusReadsBefore, 100u);
  // The extra 20 leave room for the idle check and the waits for the first two bytes.
  EXPECT_LT(host().statusReads - statusReadsBefore, 100u + 20u);
  EXPECT_TRUE(EndsWithEndWrites());
}

// Host notifies land here.
struct NotifyCall {
  const EFI_PEI_SMBUS2_PPI* ppi;
  uint32_t address;
  UINTN data;
  int which;
};
// A global because the callbacks get no context argument. It outlives a test, so each test that
// uses it clears it first.
std::vector<NotifyCall> gNotifyCalls;
EFI_STATUS EFIAPI NotifyOne(const EFI_PEI_SMBUS2_PPI* ppi, EFI_SMBUS_DEVICE_ADDRESS a, UINTN d) {
  gNotifyCalls.push_back({ppi, a.SmbusDeviceAddress, d, 1});
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NotifyTwo(const EFI_PEI_SMBUS2_PPI* ppi, EFI_SMBUS_DEVICE_ADDRESS a, UINTN d) {
  gNotifyCalls.push_back({ppi, a.SmbusDeviceAddress, d, 2});
  return EFI_SUCCESS;
}

TEST_F(SmbusFixture, HostNotifiesReachTheMatchingCallbackOnly) {
  gNotifyCalls.clear();
  // Bit 8 of the address and the data bits above the low 16 are stray: the notify from 0x2C with
  // 0x1234 still matches.
  ASSERT_EQ(ppi_->Notify(ppi_, {kDevice | 0x100}, 0xAB1234, &NotifyOne), EFI_SUCCESS);
  ASSERT_EQ(ppi_->Notify(ppi_, {kDevice}, 0x5678, &NotifyTwo), EFI_SUCCESS);
  EXPECT_TRUE(gNotifyCalls.empty());
  host().PostHostNotify(kDevice, 0x1234);
  UINTN length = 1;
  UINT8 byte = 0;
  // The read itself is unrelated; pending notifies are looked for as part of a transaction.
  EXPECT_EQ(Execute(kDevice, 0, EfiSmbusReadByte, false, &length, &byte), EFI_SUCCESS);
  ASSERT_EQ(gNotifyCalls.size(), 1u);
  EXPECT_EQ(gNotifyCalls[0].which, 1);
  EXPECT_EQ(gNotifyCalls[0].ppi, ppi_);
  EXPECT_EQ(gNotifyCalls[0].address, kDevice);
  EXPECT_EQ(gNotifyCalls[0].data, 0x1234u);
  EXPECT_EQ(host().Peek(0x10, 1) & 1, 0u);  // acknowledged
  EXPECT_EQ(WritesTo(0x10), (std::vector<uint8_t>{0x01}));
  // A notify that arrives between transactions is seen at the next registration.
  host().PostHostNotify(kDevice, 0x5678);
  // This registration is for another address; making it is enough to deliver the pending 0x5678 to
  // NotifyTwo.
  EXPECT_EQ(ppi_->Notify(ppi_, {0x40}, 0, &NotifyOne), EFI_SUCCESS);
  ASSERT_EQ(gNotifyCalls.size(), 2u);
  EXPECT_EQ(gNotifyCalls[1].which, 2);

  EXPECT_EQ(ppi_->Notify(ppi_, {0x41}, 0, nullptr), EFI_INVALID_PARAMETER);
  // Three registrations are held by now and the null callback did not count, so five more fill the
  // eight slots. Repeating the same address and data takes a new slot each time.
  for (int i = 3; i < 8; ++i) EXPECT_EQ(ppi_->Notify(ppi_, {0x41}, 0, &NotifyOne), EFI_SUCCESS);
  EXPECT_EQ(ppi_->Notify(ppi_, {0x41}, 0, &NotifyOne), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(record().NotifyCount, 8);
}

TEST_F(SmbusFixture, WithoutAddressResolutionTheNotifyAndMapServicesAreUnsupported) {
  // Zero flags switch address resolution off; plain transactions go on working.
  Start([](sim::Board& b) { Block(b).Set32(kSmbusConfigFlagsOffset, 0); });
  gNotifyCalls.clear();
  EXPECT_EQ(ppi_->Notify(ppi_, {kDevice}, 0x1234, &NotifyOne), EFI_UNSUPPORTED);
  EFI_SMBUS_DEVICE_ADDRESS address{0};
  EFI_SMBUS_UDID udid{};
  EXPECT_EQ(ppi_->ArpDevice(ppi_, 1, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(ppi_->ArpDevice(ppi_, 0, &udid, &address), EFI_UNSUPPORTED);
  UINTN length = 0;
  EFI_SMBUS_DEVICE_MAP* map = nullptr;
  EXPECT_EQ(ppi_->GetArpMap(ppi_, &length, &map), EFI_UNSUPPORTED);
  host().PostHostNotify(kDevice, 0x1234);
  UINT8 byte = 0;
  // GetArpMap was given 0, and a byte read with no room would be refused.
  length = 1;
  EXPECT_EQ(Execute(kDevice, 0, EfiSmbusReadByte, false, &length, &byte), EFI_SUCCESS);
  EXPECT_TRUE(gNotifyCalls.empty());
  EXPECT_EQ(host().Peek(0x10, 1) & 1, 1u);  // never looked at
  EXPECT_EQ(host().transactions.size(), 1u);  // no address-resolution traffic
}

}  // namespace

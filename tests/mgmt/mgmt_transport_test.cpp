// The message transport against the simulated controller: splitting for every
// buffer depth, reassembly, the caller's buffer bound, the handshakes, every deadline
// in virtual time, the filter, the status and mode words, and the retries.
#include <gtest/gtest.h>

#include <array>

#include "mgmt/hpet_deadline.h"
#include "sim/describe.h"
#include "tests/mgmt/mgmt_fixture.h"

namespace {

using mgmttest::AsDwords;
using mgmttest::kMs;
using mgmttest::kS;
using mgmttest::kUs;
using mgmttest::MessageBytes;
using sim::MgmtPacket;
using sim::MgmtReply;
using sim::mgmtreg::Header;

// A command of no built-in meaning: the controller takes it and does not answer.
constexpr uint32_t kPlainCommand = 0x00000142;

// The header counts bytes while the payload travels in dwords padded with zeros: five bytes give
// length 5 and two dwords. Empty input gives a header alone.
MgmtPacket Packet(const std::vector<uint8_t>& bytes, bool last) {
  return {Header(0, 7, static_cast<uint32_t>(bytes.size()), last), AsDwords(bytes)};
}
// Leaves the other members of the reply at their defaults; a test that needs a fault sets it on
// the result.
MgmtReply Reply(std::vector<MgmtPacket> packets) {
  MgmtReply r;
  r.packets = std::move(packets);
  return r;
}

// Sends go from host address 0 to controller address 7, matching the headers that Packet builds.
// The tests inject faults through the simulated window and read back what the controller received
// and how often the interface was reset.
class MgmtTransport : public mgmttest::MgmtFixture {
 protected:
  // Works on a dword copy of the bytes but passes the true byte count, so lengths that are no
  // multiple of four can be tested.
  EFI_STATUS Send(const std::vector<uint8_t>& bytes, unsigned f = 0) {
    std::vector<uint32_t> dwords = AsDwords(bytes);
    return MgmtMsgSend(f, dwords.data(), static_cast<UINT32>(bytes.size()), 0, 7);
  }
  // Needs at least one received message, as back() on an empty vector is undefined; callers first
  // assert that the send succeeded.
  std::vector<uint32_t> HeadersOfLast() { return Received().back().headers; }
};

// ---- splitting ----

TEST_F(MgmtTransport, AMessageFillingTheBufferGoesWholeOneByteMoreSplits) {
  for (unsigned depth : {2u, 3u, 8u, 32u, 128u}) {
    SCOPED_TRACE(::testing::Message() << "depth " << depth);
    board().mgmt.window.hostDepth = depth;
    PrepareReady();
    // Depth counts dwords and the header takes one of them: depth 2 carries 4 payload bytes, depth
    // 128 carries 508.
    const size_t whole = 4 * (depth - 1);
    const auto one = MessageBytes(whole, kPlainCommand);
    ASSERT_EQ(Send(one), EFI_SUCCESS);
    EXPECT_EQ(HeadersOfLast(),
              (std::vector<uint32_t>{Header(0, 7, static_cast<uint32_t>(whole), true)}));
    EXPECT_EQ(Received().back().bytes, one);
    // One byte more costs a second packet. At depth 2, five bytes go as 4 and 1, and only the
    // second header has the last-packet mark.
    const auto two = MessageBytes(whole + 1, kPlainCommand);
    ASSERT_EQ(Send(two), EFI_SUCCESS);
    EXPECT_EQ(HeadersOfLast(),
              (std::vector<uint32_t>{Header(0, 7, static_cast<uint32_t>(whole), false),
                                     Header(0, 7, 1, true)}));
    EXPECT_EQ(Received().back().bytes, two);
    EXPECT_EQ(window().hostBufferOverflows, 0u);
  }
}

// At depth 255 the buffer would hold 4 * 254 = 1016 payload bytes, yet 1000 bytes still split. The
// packet limit stays at 508 bytes for these depths, which leaves 492 for the second one.
TEST_F(MgmtTransport, DeepBuffersSplitAtWhatTheLengthFieldHolds) {
  for (unsigned depth : {129u, 200u, 255u}) {
    SCOPED_TRACE(::testing::Message() << "depth " << depth);
    board().mgmt.window.hostDepth = depth;
    PrepareReady();
    const auto bytes = MessageBytes(1000, kPlainCommand);
    ASSERT_EQ(Send(bytes), EFI_SUCCESS);
    EXPECT_EQ(HeadersOfLast(),
              (std::vector<uint32_t>{Header(0, 7, 508, false), Header(0, 7, 492, true)}));
    EXPECT_EQ(Received().back().bytes, bytes);
  }
}

// Depth 1 has room for a header and no payload, so splitting would make no progress; with depth 0,
// depth - 1 would wrap around in unsigned arithmetic. The send must refuse both before its first
// write.
TEST_F(MgmtTransport, BuffersThatCannotCarryAPacketAreRefused) {
  for (unsigned depth : {0u, 1u}) {
    SCOPED_TRACE(::testing::Message() << "depth " << depth);
    board().mgmt.window.hostDepth = depth;
    PrepareReady();
    EXPECT_EQ(Send(MessageBytes(8, kPlainCommand)), EFI_DEVICE_ERROR);
    EXPECT_EQ(HostBufferWrites(), 0u);
  }
}

TEST_F(MgmtTransport, ZeroLengthSendWritesNothing) {
  PrepareReady();
  // With length 0 the null buffer is accepted, as there is nothing to read from it; a null buffer
  // with a nonzero length is an invalid parameter.
  EXPECT_EQ(MgmtMsgSend(0, nullptr, 0, 0, 7), EFI_SUCCESS);
  EXPECT_EQ(HostBufferWrites(), 0u);
  EXPECT_TRUE(Received().empty());
}

TEST_F(MgmtTransport, TheLastDwordCarriesOnlyTheMessagesBytes) {
  PrepareReady();
  // Six bytes inside a larger buffer: what lies past them is not sent.
  std::array<uint32_t, 2> buffer = {kPlainCommand, 0xDDCC0102};
  ASSERT_EQ(MgmtMsgSend(0, buffer.data(), 6, 0, 7), EFI_SUCCESS);
  // The second dword 0xDDCC0102 must leave as 0x00000102: two of its bytes belong to the message,
  // and DD CC would otherwise carry the caller's neighbouring memory to the controller.
  const uint64_t lastWrite = machine()
                                 .Trace()[machine().IndexOf([](const sim::AccessRecord& r) {
                                   return r.kind == sim::AccessKind::MmioWrite &&
                                          r.address == 0xFE900000 && r.value == 0x00000102;
                                 })]
                                 .value;
  EXPECT_EQ(lastWrite, 0x00000102u);
  // Little-endian order: 0x00000142 gives 42 01 00 00, and the remaining two bytes are 02 01.
  EXPECT_EQ(Received().back().bytes, (std::vector<uint8_t>{0x42, 0x01, 0, 0, 0x02, 0x01}));
}

// ---- reassembly ----

TEST_F(MgmtTransport, ReceiveReassembly) {
  // The two parts start with different dwords, so a swapped or overwritten part shows in the
  // comparison with the joined 17 bytes.
  const auto twelve = MessageBytes(12), five = MessageBytes(5, 0x55443322);
  std::vector<uint8_t> seventeen = twelve;
  seventeen.insert(seventeen.end(), five.begin(), five.end());
  // capacity is what the caller offers and length what the call must leave in the same variable;
  // on failure that is 0, even if earlier packets had fitted.
  struct Case {
    const char* name;
    std::vector<MgmtPacket> packets;
    UINT32 capacity;
    EFI_STATUS status;
    UINT32 length;
  } cases[] = {
      {"two packets", {Packet(twelve, false), Packet(five, true)}, 20, EFI_SUCCESS, 17},
      {"capacity ends at a packet boundary",
       {Packet(twelve, false), Packet(five, true)},
       12,
       EFI_BUFFER_TOO_SMALL,
       0},
      {"first packet too large", {Packet(seventeen, true)}, 16, EFI_BUFFER_TOO_SMALL, 0},
      {"empty last packet alone", {Packet({}, true)}, 20, EFI_SUCCESS, 0},
      {"empty packet later",
       {Packet(MessageBytes(4), false), Packet({}, true)},
       20,
       EFI_NO_RESPONSE,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareReady();
    // Puts the reply in line without a request, since nothing is sent here; tests of a full
    // exchange add to window().replies instead.
    window().QueueReply(Reply(c.packets));
    std::array<uint32_t, 8> buffer{};
    // In and out parameter: the capacity goes in and the received byte count comes out, so it has
    // to be set again before another call.
    UINT32 length = c.capacity;
    EXPECT_EQ(MgmtMsgReadMessage(0, 1, buffer.data(), &length), c.status);
    EXPECT_EQ(length, c.length);
    // 17 is the one length here built from two packets: the second part must begin right after
    // byte 11.
    if (c.status == EFI_SUCCESS && c.length == 17) {
      EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(buffer.data()),
                                     reinterpret_cast<uint8_t*>(buffer.data()) + 17),
                seventeen);
    }
    if (c.status == EFI_BUFFER_TOO_SMALL) {
      // What was left of the message went with an interface reset: the next message
      // is read from its own first packet.
      EXPECT_EQ(window().resets, 1u);
      // Neither the controller's buffer nor the reply still to be delivered may hold a dword, or
      // the next read would take leftover payload for a header.
      EXPECT_EQ(window().controllerFill() + window().pendingReplyDwords(), 0u);
      window().QueueReply(Reply({Packet(five, true)}));
      length = 20;
      EXPECT_EQ(MgmtMsgReadMessage(0, 1, buffer.data(), &length), EFI_SUCCESS);
      EXPECT_EQ(length, 5u);
    }
  }
}

// The 8-byte packet really occupies 3 dwords, its header and two of payload, and the skew adds 40.
// A fill level above the depth cannot be true, so the receive gives up instead of reading by it.
TEST_F(MgmtTransport, InconsistentControllerPointersAreADeviceError) {
  PrepareReady();
  window().QueueReply(Reply({Packet(MessageBytes(8), true)}));
  window().controllerPointerSkew = 40;  // fill 43 in a 32-dword buffer
  std::array<uint32_t, 4> buffer{};
  UINT32 length = 16;
  EXPECT_EQ(MgmtMsgReceive(0, 1, buffer.data(), &length), EFI_DEVICE_ERROR);
  EXPECT_EQ(length, 0u);
}

// 200 bytes need 50 dwords besides the header, more than the 32 that can ever be present at once,
// so waiting for the payload would be pointless.
TEST_F(MgmtTransport, APacketLongerThanTheBufferIsADeviceErrorAndResetsTheStream) {
  PrepareReady();
  // 200 bytes claimed in a 32-dword buffer (at most 124 payload bytes fit).
  window().QueueReply(Reply({{Header(0, 7, 200, true), std::vector<uint32_t>(4, 0x11111111)}}));
  std::array<uint32_t, 64> buffer{};
  // Larger than the claimed 200 bytes, so the refusal comes from the controller's buffer depth and
  // not from the caller's capacity.
  UINT32 length = 256;
  EXPECT_EQ(MgmtMsgReceive(0, 1, buffer.data(), &length), EFI_DEVICE_ERROR);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(window().resets, 1u);
}

TEST_F(MgmtTransport, NonBlockingReceiveWithNothingWaitingIsNoResponseWithoutReset) {
  PrepareReady();
  // Makes sure retries are on; without that, the missing reset below would prove nothing about the
  // non-blocking case.
  ASSERT_TRUE(MgmtMsgIsRetryEnabled());
  std::array<uint32_t, 4> buffer{};
  UINT32 length = 16;
  // The second argument 0 asks for no waiting. An empty buffer is then an ordinary answer, not a
  // failure to recover from by a reset.
  EXPECT_EQ(MgmtMsgReceive(0, 0, buffer.data(), &length), EFI_NO_RESPONSE);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(window().resets, 0u);
}

TEST_F(MgmtTransport, ControllerDroppingReadyAfterAPacketIsADeviceError) {
  PrepareReady();
  MgmtReply reply = Reply({Packet(MessageBytes(8), false), Packet(MessageBytes(4), true)});
  // The controller withdraws its ready state between the packets. The 8 bytes already taken are
  // not reported, because the message is incomplete.
  reply.dropReadyAfterPackets = 1;
  window().QueueReply(reply);
  std::array<uint32_t, 4> buffer{};
  UINT32 length = 16;
  EXPECT_EQ(MgmtMsgReceive(0, 1, buffer.data(), &length), EFI_DEVICE_ERROR);
  EXPECT_EQ(length, 0u);
}

// ---- the caller's buffer ----

TEST_F(MgmtTransport, AReplyLargerThanTheBufferWritesNothingPastIt) {
  PrepareReady();
  // One attempt per case, so that a retry cannot change the buffer or the result being checked.
  SetFlags(mgmttest::kDefaultFlags | mgmttest::kFlagNoRetries);
  constexpr uint32_t kGuard = 0xAAAAAAAA;
  struct Case {
    const char* name;
    std::vector<MgmtPacket> packets;
    UINT32 capacity;
    EFI_STATUS status;
    UINT32 length;
  } cases[] = {
      {"one packet of 12 into 8",
       {Packet(MessageBytes(12, 0x1234), true)},
       8,
       EFI_BUFFER_TOO_SMALL,
       0},
      {"8 then 4 into 8",
       {Packet(MessageBytes(8, 0x1234), false), Packet(MessageBytes(4), true)},
       8,
       EFI_BUFFER_TOO_SMALL,
       0},
      {"6 into 6", {Packet(MessageBytes(6, 0x1234), true)}, 6, EFI_SUCCESS, 6},
      {"5 then 3 into 8, in order",
       {Packet(MessageBytes(5, 0x1234), false), Packet({0xE1, 0xE2, 0xE3}, true)},
       8,
       EFI_SUCCESS,
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This reply is the answer to the request sent below, not data waiting beforehand.
    window().replies.push_back(Reply(c.packets));
    // The buffer serves as request and reply area: 8 request bytes, then 8 guard bytes that no
    // outcome may change.
    std::array<uint32_t, 4> buffer = {kPlainCommand, 0x77665544, kGuard, kGuard};
    UINT32 length = c.capacity;
    EXPECT_EQ(MgmtMsgSendAndReceive(0, buffer.data(), 8, &length, 0, 7), c.status);
    EXPECT_EQ(length, c.length);
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
    for (unsigned i = c.capacity; i < 16; ++i) {
      // With capacity 6, bytes 6 and 7 lie past the limit but inside the old request, so they must
      // still be 0x66 and 0x77 from its second dword; from byte 8 on the guard value is expected.
      const uint8_t before = i < 8 ? static_cast<uint8_t>(0x77665544u >> (8 * (i - 4))) : 0xAA;
      EXPECT_EQ(bytes[i], before) << "byte " << i;
    }
    // The second packet starts at byte 5, in the middle of a dword. Storing it dword by dword
    // would leave a gap or overwrite first[4], so the eight bytes are compared one after another.
    if (c.length == 8) {
      const auto first = MessageBytes(5, 0x1234);
      EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8),
                (std::vector<uint8_t>{first[0], first[1], first[2], first[3], first[4], 0xE1, 0xE2,
                                      0xE3}));
    }
  }
}

// ---- handshakes ----

TEST_F(MgmtTransport, InitializeReadiesTheHostSideOnce) {
  // PrepareReady would not do here, as installing the PPI already readies the host side.
  Prepare();
  MgmtSetTemporaryBar(0, sim::kMgmtDefaultFunction0Bar);
  // The call must clear the two low bits and keep the others: 0xF3 becomes 0xF0.
  function(0).Poke(0xA0, 1, 0xF3);
  EXPECT_EQ(MgmtMsgInitialize(0), EFI_SUCCESS);
  EXPECT_TRUE(window().hostReady());
  EXPECT_EQ(function(0).Peek(0xA0, 1), 0xF0u);
  // From here the trace holds the second call alone; finding the host side ready, it must not
  // write to the 4 KB window again.
  machine().ClearTrace();
  EXPECT_EQ(MgmtMsgInitialize(0), EFI_SUCCESS);
  EXPECT_EQ(machine().Count([](const sim::AccessRecord& r) {
    return r.kind == sim::AccessKind::MmioWrite && r.address >= 0xFE900000 &&
           r.address < 0xFE901000;
  }),
            0u)
      << "the window is left alone";
}

TEST_F(MgmtTransport, InitializeRefusesAFailedOrRestrictedController) {
  // The rows are the error flag (0x20) beside state 5, state 0, and mode 2 with a normal state.
  // The last is reported as unsupported rather than as a device error.
  for (auto [status, result] : {std::pair<uint32_t, EFI_STATUS>{0x00000025, EFI_DEVICE_ERROR},
                                {0x00000000, EFI_DEVICE_ERROR},
                                {0x00020005, EFI_UNSUPPORTED}}) {
    board().mgmt.status = status;
    Prepare();
    MgmtSetTemporaryBar(0, sim::kMgmtDefaultFunction0Bar);
    EXPECT_EQ(MgmtMsgInitialize(0), result) << sim::Hex(status);
    EXPECT_FALSE(window().hostReady());
  }
  board().mgmt.functionPresent[1] = false;
  Prepare();
  // The board still has the status 0x00020005 from the loop, but for a function that is not there
  // the answer is EFI_DEVICE_ERROR, not EFI_UNSUPPORTED.
  EXPECT_EQ(MgmtMsgInitialize(1), EFI_DEVICE_ERROR);
}

TEST_F(MgmtTransport, AControllerAskingForResetWhileTheHostWaitsGetsTheHandshake) {
  PrepareReady();
  window().controllerReady = false;
  // The controller is not ready and asks for a reset after five polls. If the wait watched just
  // the ready bit, the two sides would wait for each other until the deadline.
  window().raiseResetAfterPolls = 5;
  EXPECT_EQ(MgmtMsgWaitControllerReady(0), EFI_SUCCESS);
  EXPECT_EQ(window().resets, 1u);
  EXPECT_TRUE(window().hostReady());
  EXPECT_FALSE(window().interruptStatus()) << "the final write clears the interrupt status";
}

// ---- deadlines in virtual time ----

TEST_F(MgmtTransport, ControllerNeverReadyTimesOutAfterFifteenSeconds) {
  PrepareReady();
  window().controllerReady = false;
  const uint64_t t0 = Now();
  EXPECT_EQ(MgmtMsgWaitControllerReady(0), EFI_TIMEOUT);
  EXPECT_GE(Now() - t0, 15 * kS);
  // The polls are 1 ms apart, so the end is noticed at most about one poll late.
  EXPECT_LT(Now() - t0, 15 * kS + 2 * kMs);
}

// Each pass blocks one step of the handshake: the host's ready bit does not clear, the controller
// does not become ready, or its interrupt does not come. Each wait must have its own end.
TEST_F(MgmtTransport, EachResetHandshakeStepTimesOutAfterFifteenSecondsWithoutDelays) {
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(::testing::Message() << "step " << step);
    PrepareReady();
    // The settings belong to the window that PrepareReady has just rebuilt, so the fault of one
    // step does not carry over to the next.
    auto& s = window().settings;
    if (step == 0) s.resetClearsHostReady = false;
    if (step == 1) s.resetReadyPolls = sim::kNeverPolls;
    if (step == 2) s.resetInterruptPolls = sim::kNeverPolls;
    // With two reads of 1 ms per pass, 15 s take about 7500 passes.
    machine().costs.mmioPs = 1 * kMs;  // so that 15 s of back-to-back reads stay few
    machine().ClearTrace();
    const uint64_t t0 = Now();
    EXPECT_EQ(MgmtMsgResetInterface(0), EFI_TIMEOUT);
    EXPECT_GE(Now() - t0, 15 * kS);
    // One pass is a counter read and a register read, 2 ms here; the steps before
    // the stuck one take a few passes.
    EXPECT_LT(Now() - t0, 15 * kS + 30 * kMs);
    // A delay would read the time stamp counter, so a count of zero shows that the handshake polls
    // without pausing.
    EXPECT_EQ(machine().CountAccesses(sim::AccessKind::TimeStamp, 0), 0u) << "no delays";
  }
}

TEST_F(MgmtTransport, PacketWaitsEndAfterFiveSecondsOrFifteenWithDeadlinesOff) {
  for (bool deadlines : {true, false}) {
    SCOPED_TRACE(deadlines ? "deadlines on" : "deadlines off");
    PrepareReady();
    // Replaces the whole Flags word, not single bits. Retries are off so that exactly one wait is
    // measured.
    SetFlags(mgmttest::kFlagNoRetries | (deadlines ? mgmttest::kFlagDeadlines : 0));
    std::array<uint32_t, 4> buffer{};
    UINT32 length = 16;
    const uint64_t t0 = Now();
    EXPECT_EQ(MgmtMsgReceive(0, 1, buffer.data(), &length), EFI_TIMEOUT);
    EXPECT_EQ(length, 0u);
    // Clearing the deadline flag lengthens the wait from 5 s to 15 s; it does not make it endless.
    const uint64_t wait = deadlines ? 5 * kS : 15 * kS;
    EXPECT_GE(Now() - t0, wait);
    EXPECT_LT(Now() - t0, wait + 5 * kMs);
  }
}

TEST_F(MgmtTransport, APayloadThatNeverFollowsItsHeaderTimesOut) {
  PrepareReady();
  SetFlags(mgmttest::kDefaultFlags | mgmttest::kFlagNoRetries);
  // The header promises 8 bytes and no payload dword follows. Waiting for the payload must have a
  // limit too, or a controller that stops halfway would hang the boot.
  window().QueueReply(Reply({{Header(0, 7, 8, true), {}}}));
  std::array<uint32_t, 4> buffer{};
  UINT32 length = 16;
  const uint64_t t0 = Now();
  EXPECT_EQ(MgmtMsgReceive(0, 1, buffer.data(), &length), EFI_TIMEOUT);
  EXPECT_EQ(length, 0u);
  EXPECT_GE(Now() - t0, 5 * kS);
  EXPECT_LT(Now() - t0, 5 * kS + 5 * kMs);
}

TEST_F(MgmtTransport, AFullHostBufferTimesOutTheSend) {
  board().mgmt.window.hostDepth = 4;
  PrepareReady();
  SetFlags(mgmttest::kDefaultFlags | mgmttest::kFlagNoRetries);
  window().hostBufferStalled = true;
  // The send succeeds although the controller takes nothing: it ends once the packet is in the
  // buffer and does not wait for it to be drained.
  ASSERT_EQ(Send(MessageBytes(12, kPlainCommand)), EFI_SUCCESS);  // header + 3 fill it
  const uint64_t t0 = Now();
  // Header and payload need two dwords and none is free, so the wait for room runs into its 5 s
  // deadline.
  EXPECT_EQ(Send(MessageBytes(4, kPlainCommand)), EFI_TIMEOUT);
  EXPECT_GE(Now() - t0, 5 * kS);
  EXPECT_LT(Now() - t0, 5 * kS + 5 * kMs);
  EXPECT_EQ(window().hostBufferOverflows, 0u) << "nothing written without room";
}

// A deadline measured with a counter that does not advance would never pass. The wait therefore
// also ends after a number of polls, and the caller sees the same EFI_TIMEOUT.
TEST_F(MgmtTransport, AStuckOrUndecodedCounterStillEndsTheWait) {
  for (int fault = 0; fault < 2; ++fault) {
    SCOPED_TRACE(fault == 0 ? "stuck" : "undecoded");
    PrepareReady();
    if (fault == 0) {
      harness.platform().hpet->Stop();
    } else {
      machine().ReleaseMmio(sim::HpetTimer::kBase);
    }
    window().controllerReady = false;
    const uint64_t t0 = Now();
    EXPECT_EQ(MgmtMsgWaitControllerReady(0), EFI_TIMEOUT);
    // kHpetStalledReads polls, 1 ms apart.
    EXPECT_GE(Now() - t0, 990 * kMs);
    EXPECT_LT(Now() - t0, 1100 * kMs);
  }
}

// 24,000,000 ticks make one second, so 15 s are 360,000,000 ticks. A deadline taken at the
// starting value ends near 336,000,000 after the wrap, below its own start; a plain comparison
// would call it expired at once.
TEST_F(MgmtTransport, TheDeadlineStartsAStoppedCounterAndSurvivesItsWrap) {
  board().hpetEnabledAtStart = false;
  board().hpetCounterStart = 0xFFFFFFFFull - 24'000'000ull;  // one second before the wrap
  PrepareReady();
  // The board began with the counter disabled, so the set-up in PrepareReady must have started it.
  EXPECT_TRUE(harness.platform().hpet->Enabled());
  window().controllerReady = false;
  const uint64_t t0 = Now();
  EXPECT_EQ(MgmtMsgWaitControllerReady(0), EFI_TIMEOUT);
  EXPECT_GE(Now() - t0, 15 * kS);
  EXPECT_LT(Now() - t0, 15 * kS + 2 * kMs);
}

// The window includes its start and excludes its end. The rows agree with the unsigned test c -
// start >= end - start: for start 0xFFFFFF00 and end 0x100 the length is 0x200, so 0x50 lies 0x150
// inside while 0x200 lies 0x300 away and has expired. An empty window has expired from the outset,
// and so has a counter just below the start.
TEST(HpetDeadline, WindowTable) {
  struct Case {
    UINT32 start, end, c;
    bool expired;
  } cases[] = {
      {5, 5, 5, true},
      {5, 5, 1000, true},
      {10, 20, 15, false},
      {10, 20, 10, false},
      {10, 20, 20, true},
      {10, 20, 9, true},
      {0xFFFFFF00, 0x100, 0x50, false},
      {0xFFFFFF00, 0x100, 0xFFFFFF80, false},
      {0xFFFFFF00, 0x100, 0x200, true},
      {0xFFFFFF00, 0x100, 0x100, true},
      {0xFFFFFF00, 0x100, 0xFFFFFF00, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HpetWindowExpired(c.start, c.end, c.c) != 0, c.expired)
        << sim::Hex(c.start) << " " << sim::Hex(c.end) << " " << sim::Hex(c.c);
  }
}

// ---- filter, status and mode ----

TEST_F(MgmtTransport, FilterWordsAndWhatTheyLetThrough) {
  PrepareReady();
  // One question to the filter: function, both addresses and the first dword of the message, with
  // the expected answer.
  struct Check {
    unsigned function;
    uint8_t host, controller;
    uint32_t first;
    bool allowed;
  };
  // status and ext go to registers 0x40 and 0x64 of function 0, and word is the policy derived
  // from them. In these rows 0x8000 lets 0x1F1 through, a word with bit 0 set admits 0x1F0, and
  // one with an empty low half refuses 0x1F0 but still passes 0x0CFF. Functions 1 and 4 pass where
  // function 0 is refused, and from host address 1 the limit lies between controller addresses
  // 0x1F and 0x20.
  struct Case {
    uint32_t status, ext, word;
    std::vector<Check> checks;
  } cases[] = {
      {0x00000005, 0, 0x00008000, {{0, 0, 7, 0x1F1, true}}},
      {0x00000002,
       0,
       0x030A0181,
       {{0, 0, 7, 0x1F0, true},
        {0, 0, 7, 0x1F1, false},
        {0, 0, 0, 0x1F1, true},
        {0, 1, 0x20, 0x1F1, true},
        {0, 1, 0x1F, 0x1F1, false},
        {0, 0, 7, 0x0CFF, true},
        {1, 0, 7, 0x1F1, true},
        {4, 0, 7, 0x1F1, true}}},
      {0x00030000, 1u << 9, 0x090F0000, {{0, 0, 7, 0x1F0, false}, {0, 0, 7, 0x0CFF, true}}},
      {0x000F0001, 0, 0x0A0C0061, {{0, 0, 7, 0x1234, true}}},
      {0x000F0003, 0, 0x0A0C8000, {{0, 0, 7, 0x1234, true}}},
      {0x00001005, 0, 0x020A0001, {{0, 0, 7, 0x1F0, true}, {0, 0, 7, 0x1F1, false}}},
      {0x00003000, 0, 0x040E0000, {{0, 0, 7, 0x1F0, false}}},
      {0x00000825, 0, 0x020A0001, {{0, 0, 7, 0x1F0, true}}},
      {0x00000805, 0, 0x01008000, {{0, 0, 7, 0x1F1, true}}},
      {0x00020000, 0, 0x080F0000, {{0, 0, 7, 0x1F0, false}}},
      {0x00030000,
       0,
       0x060E0019,
       {{0, 0, 7, 0x1F0, true},
        {0, 0, 7, 0x3F0, true},
        {0, 0, 7, 0xB00, true},
        {0, 0, 7, 0x4F0, false}}},
      {0x00040000, 0, 0x070F0001, {{0, 0, 7, 0x1F0, true}, {0, 0, 7, 0xB00, false}}},
      {0x00050000,
       0,
       0x050E0005,
       {{0, 0, 7, 0x4F0, true}, {0, 0, 7, 0x1F0, true}, {0, 0, 7, 0x3F0, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::Hex(c.status));
    // One prepared platform serves the whole table, because the filter reads these registers at
    // each call; ext is written in each row so that bit 9 from one row does not leak into the
    // next.
    function(0).Poke(0x40, 4, c.status);
    function(0).Poke(0x64, 4, c.ext);
    UINT32 word = 0;
    ASSERT_EQ(MgmtMsgGetFilterPolicy(&word), EFI_SUCCESS);
    EXPECT_EQ(word, c.word);
    for (const Check& k : c.checks) {
      EXPECT_EQ(MgmtMsgIsAllowed(k.function, k.host, k.controller, &k.first) != 0, k.allowed)
          << "function " << k.function << " " << int(k.host) << "->" << int(k.controller) << " "
          << sim::Hex(k.first);
    }
  }
  EXPECT_EQ(MgmtMsgGetFilterPolicy(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MgmtTransport, AFilteredMessageIsUnsupportedAndNeverRetried) {
  PrepareReady();
  function(0).Poke(0x40, 4, 0x00000002);  // state 2
  // State 2 refuses 0x1F1. The refusal comes before any write, and as repeating could not change
  // it there is no reset, although retries are on.
  EXPECT_EQ(Send(MessageBytes(8, 0x1F1)), EFI_UNSUPPORTED);
  EXPECT_EQ(HostBufferWrites(), 0u);
  EXPECT_EQ(window().resets, 0u);
  // The status is still 2; the flag alone makes the same message pass.
  SetFlags(mgmttest::kDefaultFlags | mgmttest::kFlagFilterOff);
  EXPECT_EQ(Send(MessageBytes(8, 0x1F1)), EFI_SUCCESS);
}

TEST_F(MgmtTransport, OtherFunctionsAreNotFilteredEvenWithoutFunctionZero) {
  board().mgmt.functionPresent[0] = false;
  // Uses Prepare because PrepareReady insists on installing the PPI, which works through function
  // 0, the one missing here.
  Prepare();
  MgmtConfigureFunctions();
  const uint32_t first = 0x1F1;
  EXPECT_TRUE(MgmtMsgIsAllowed(1, 0, 7, &first));
  // Without function 0 there is no status to judge by, so its own messages are refused rather than
  // let through unchecked.
  EXPECT_FALSE(MgmtMsgIsAllowed(0, 0, 7, &first));
}

TEST_F(MgmtTransport, ModeFourRefusesToSend) {
  PrepareReady();
  function(0).Poke(0x40, 4, 0x00040005);
  // The filter is switched off to show that the refusal in mode 4 is a separate check that this
  // flag does not lift.
  SetFlags(mgmttest::kDefaultFlags | mgmttest::kFlagFilterOff);
  EXPECT_EQ(Send(MessageBytes(8, kPlainCommand)), EFI_UNSUPPORTED);
  EXPECT_EQ(HostBufferWrites(), 0u);
}

TEST_F(MgmtTransport, ModeAndStatusWords) {
  PrepareReady();
  // Indexed by the mode digit. Modes 0, 2, 3 and 4 map to themselves, 5 is reported as 4 and 15 as
  // 5, and the remaining ones give 6.
  const UINT32 modes[16] = {0, 6, 2, 3, 4, 4, 6, 6, 6, 6, 6, 6, 6, 6, 6, 5};
  for (uint32_t m = 0; m < 16; ++m) {
    function(0).Poke(0x40, 4, 0x00000005 | (m << 16));
    // 99 is no valid result, so a call that succeeds without storing anything is noticed.
    UINT32 mode = 99;
    ASSERT_EQ(MgmtMsgGetMode(&mode), EFI_SUCCESS);
    EXPECT_EQ(mode, modes[m]) << m;
  }
  // State 5 gives 0 unless 0x1000 is set, which gives 15. In 0x01000A02 the bits 9, 11 and 24
  // stand above state 2, and the result 0x382 has bits 7 to 9 above the same 2.
  for (auto [s, expected] : {std::pair<uint32_t, UINT32>{0x00000005, 0},
                             {0x00001005, 15},
                             {0x01000A02, 0x382},
                             {0x00000007, 7},
                             {0x00000003, 15}}) {
    function(0).Poke(0x40, 4, s);
    UINT32 status = 99;
    ASSERT_EQ(MgmtMsgGetStatus(&status), EFI_SUCCESS);
    EXPECT_EQ(status, expected) << sim::Hex(s);
  }
  EXPECT_EQ(MgmtMsgGetMode(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MgmtMsgGetStatus(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MgmtTransport, StatusAndModeNeedFunctionZero) {
  board().mgmt.present = false;
  // Not PrepareReady, since the PPI installation it asserts fails with an absent controller.
  Prepare();
  UINT32 v = 0;
  EXPECT_EQ(MgmtMsgGetStatus(&v), EFI_DEVICE_ERROR);
  EXPECT_EQ(MgmtMsgGetMode(&v), EFI_DEVICE_ERROR);
}

// ---- retries ----

TEST_F(MgmtTransport, ABlockingReceiveIsTriedThreeTimesWithResetsBetween) {
  for (bool retries : {true, false}) {
    SCOPED_TRACE(retries ? "retries" : "no retries");
    PrepareReady();
    SetFlags(mgmttest::kDefaultFlags | (retries ? 0 : mgmttest::kFlagNoRetries));
    std::array<uint32_t, 4> buffer{};
    UINT32 length = 16;
    const uint64_t t0 = Now();
    EXPECT_EQ(MgmtMsgReceive(0, 1, buffer.data(), &length), EFI_TIMEOUT);
    EXPECT_EQ(window().resets, retries ? 2u : 0u);
    // Three attempts of 5 s with two resets between them, 15 s together; no reset follows the last
    // attempt. Without retries it is one attempt, 5 s and no reset.
    const uint64_t reads = retries ? 3 : 1;
    EXPECT_GE(Now() - t0, reads * 5 * kS);
    EXPECT_LT(Now() - t0, reads * 5 * kS + 20 * kMs);
  }
}

TEST_F(MgmtTransport, AnExchangeWithoutAnswerIsRepeatedWithTheSameRequest) {
  PrepareReady();
  // One silent entry per attempt, so that none of the three requests is answered.
  for (int i = 0; i < 3; ++i) window().replies.push_back(MgmtReply{.none = true});
  std::array<uint32_t, 2> buffer = {kPlainCommand, 0x12345678};
  UINT32 length = 8;
  EXPECT_EQ(MgmtMsgSendAndReceive(0, buffer.data(), 8, &length, 0, 7), EFI_TIMEOUT);
  ASSERT_EQ(Received().size(), 3u);
  // Request and reply share the buffer. As no reply data arrived, the request in it is intact and
  // can be sent again unchanged.
  for (const auto& m : Received()) EXPECT_EQ(m.bytes, Received()[0].bytes);
  EXPECT_EQ(window().resets, 2u);
}

TEST_F(MgmtTransport, AnExchangeIsNotRepeatedOnceTheReplyHasReplacedTheRequest) {
  PrepareReady();
  // A 4-byte packet without the last mark: it overwrites the start of the request in the shared
  // buffer, and the rest of the message never comes.
  window().replies.push_back(Reply({Packet(MessageBytes(4, 0xABCD), false)}));
  std::array<uint32_t, 2> buffer = {kPlainCommand, 0x12345678};
  UINT32 length = 8;
  // Sending again would now put 0x0000ABCD on the wire in place of the command, so the timeout
  // goes to the caller after one attempt even with retries on.
  EXPECT_EQ(MgmtMsgSendAndReceive(0, buffer.data(), 8, &length, 0, 7), EFI_TIMEOUT);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(Received().size(), 1u) << "the request went once";
}

// The pointers are checked before the hardware is used, hence no write to the host buffer at the
// end. The send passes length 4, because a null buffer is refused only when there are bytes to
// send.
TEST_F(MgmtTransport, BadArgumentsAreRefused) {
  PrepareReady();
  UINT32 length = 8;
  EXPECT_EQ(MgmtMsgReceive(0, 1, nullptr, &length), EFI_INVALID_PARAMETER);
  std::array<uint32_t, 2> buffer{};
  EXPECT_EQ(MgmtMsgReceive(0, 1, buffer.data(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MgmtMsgSend(0, nullptr, 4, 0, 7), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MgmtMsgSendAndReceive(0, buffer.data(), 8, nullptr, 0, 7), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HostBufferWrites(), 0u);
}

}  // namespace

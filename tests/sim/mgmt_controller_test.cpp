// The simulated management controller and HPET as hardware: window decode, the
// read-only BAR bits, the buffers' pointers, the reset handshake's steps, and the
// HPET counter's enable bit.
#include <gtest/gtest.h>

#include "sim/harness.h"

namespace {

using sim::mgmtreg::Header;

// Plays the host's side of the management controller with raw memory-mapped accesses and compares
// what the registers report with the model's own state. Configuration registers sit at 0xF00B0000;
// the window answers at the base written there, so tests that use it call Decode() first. Within
// the window, offset 0 takes host data, 4 is the host's control register, 8 returns controller
// data and 0xC is the controller's control register. The last test uses the same machine to reach
// the HPET.
class SimMgmt : public ::testing::Test {
 protected:
  void SetUp() override { harness.Prepare(); }
  sim::Machine& m() { return harness.machine(); }
  sim::MgmtWindow& window() { return *harness.platform().mgmt->window(0); }
  uint64_t Config(unsigned reg) { return 0xF00B0000 + reg; }
  // Sets both halves of the 64-bit base before switching on memory decode (command bit 1), so the
  // window never answers at a half-written address. The 1 in bit 0 is dropped, as that bit is
  // read-only.
  void Decode(uint32_t base) {
    m().MmioWrite(Config(0x10), 4, base | 1);
    m().MmioWrite(Config(0x14), 4, 0);
    m().MmioWrite(Config(0x04), 4, 2);
  }
  sim::Harness harness{sim::DefaultBoard()};
};

TEST_F(SimMgmt, TheWindowAnswersOnlyWhileMemoryDecodeIsOnBelow4Gb) {
  m().MmioWrite(Config(0x10), 4, 0xFE900001);
  EXPECT_EQ(m().MmioRead(Config(0x10), 4), 0xFE900004u) << "bits 0-11 read-only, 64-bit type";
  EXPECT_EQ(m().MmioRead(0xFE900004, 4), 0xFFFFFFFFu) << "decode off";
  m().MmioWrite(Config(0x04), 4, 2);
  EXPECT_EQ(m().MmioRead(0xFE900004, 4) >> 24, 32u) << "host buffer depth";
  // The upper half moves the base to 0x1FE900000, so the 32-bit address misses it although decode
  // is still on.
  m().MmioWrite(Config(0x14), 4, 1);
  EXPECT_EQ(m().MmioRead(0xFE900004, 4), 0xFFFFFFFFu) << "a base above 4 GB is not here";
}

TEST_F(SimMgmt, HostWritesMoveTheWritePointerAndTheDoorbellDrainsWholePackets) {
  Decode(0xFE900000);
  // The header announces 6 bytes, so the packet needs three dwords: this one and two of data.
  m().MmioWrite(0xFE900000, 4, Header(0, 7, 6, true));
  m().MmioWrite(0xFE900000, 4, 0x000001F1);
  uint32_t csr = static_cast<uint32_t>(m().MmioRead(0xFE900004, 4));
  // Bits 16-23 hold the write pointer and bits 8-15 the read pointer; both count dwords.
  EXPECT_EQ((csr >> 16) & 0xFF, 2u);
  EXPECT_EQ((csr >> 8) & 0xFF, 0u);
  m().MmioWrite(0xFE900004, 4, 1u << 2);  // the packet is not complete: it stays
  EXPECT_EQ(window().hostFill(), 2u);
  m().MmioWrite(0xFE900000, 4, 0x0000BBAA);
  m().MmioWrite(0xFE900004, 4, 1u << 2);
  EXPECT_EQ(window().hostFill(), 0u);
  ASSERT_EQ(window().received.size(), 1u);
  // Dwords unpack low byte first, and the announced length of 6 cuts off the upper two bytes of
  // 0x0000BBAA.
  EXPECT_EQ(window().received[0].bytes, (std::vector<uint8_t>{0xF1, 0x01, 0, 0, 0xAA, 0xBB}));
  csr = static_cast<uint32_t>(m().MmioRead(0xFE900004, 4));
  EXPECT_EQ((csr >> 8) & 0xFF, 3u) << "read pointer caught up";
  // The built-in answer to 0x1F1 waits in the controller's buffer.
  const uint32_t ctrl = static_cast<uint32_t>(m().MmioRead(0xFE90000C, 4));
  // Fill is write pointer minus read pointer, masked to 8 bits so that a wrapped pointer still
  // gives the right count. Three dwords are the header plus 8 bytes.
  EXPECT_EQ((((ctrl >> 16) & 0xFF) - ((ctrl >> 8) & 0xFF)) & 0xFF, 3u);
  EXPECT_EQ(m().MmioRead(0xFE900008, 4), Header(0, 7, 8, true));
}

TEST_F(SimMgmt, ResetHandshakeStepsFollowThePolls) {
  Decode(0xFE900000);
  m().MmioWrite(0xFE900004, 4, 1u << 3);  // host ready
  // A queued reply gives the reset something to flush; without it the zero count below would prove
  // nothing.
  window().QueueReply({false, {{Header(0, 7, 4, true), {1}}}, 0});
  m().MmioWrite(0xFE900004, 4, (1u << 3) | (1u << 4));
  EXPECT_FALSE(window().hostReady());
  EXPECT_FALSE(window().controllerReady);
  EXPECT_EQ(window().controllerFill() + window().pendingReplyDwords(), 0u) << "flushed";
  // Polls, not elapsed time, advance the handshake: three reads of the controller's register make
  // it ready, then two of the host's register raise the interrupt status.
  for (int i = 0; i < 3; ++i) m().MmioRead(0xFE90000C, 4);
  EXPECT_TRUE(window().controllerReady);
  EXPECT_FALSE(window().interruptStatus());
  for (int i = 0; i < 2; ++i) m().MmioRead(0xFE900004, 4);
  EXPECT_TRUE(window().interruptStatus());
  m().MmioWrite(0xFE900004, 4, (1u << 1) | (1u << 3));  // write one to clear
  EXPECT_FALSE(window().interruptStatus());
  EXPECT_TRUE(window().hostReady());
}

TEST_F(SimMgmt, HpetCountsOnlyWhileEnabled) {
  sim::HpetTimer& hpet = *harness.platform().hpet;
  ASSERT_TRUE(hpet.Enabled());
  m().MmioWrite(sim::HpetTimer::kBase + 0x10, 4, 0);
  const uint64_t frozen = hpet.Counter();
  m().Clock().AdvanceNs(1000);
  EXPECT_EQ(hpet.Counter(), frozen);
  m().MmioWrite(sim::HpetTimer::kBase + 0x10, 4, 1);
  m().Clock().AdvanceNs(1000);
  // 1000 ns gives at least 24 ticks; the upper bound leaves room for the time the register write
  // itself may cost.
  EXPECT_GE(hpet.Counter(), frozen + 24);
  EXPECT_LE(hpet.Counter(), frozen + 30);
  hpet.Stop();  // stuck: the enable bit no longer moves it
  const uint64_t stuck = hpet.Counter();
  m().MmioWrite(sim::HpetTimer::kBase + 0x10, 4, 1);
  m().Clock().AdvanceNs(1000);
  EXPECT_EQ(hpet.Counter(), stuck);
}

}  // namespace

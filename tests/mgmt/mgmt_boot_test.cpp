// Whole boots with the management controller answering, silent, absent, or asking
// for a reset before memory initialization.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "mgmt_interface.h"
#include "sim/harness.h"

namespace {

constexpr uint64_t kMs = 1'000'000'000;  // picoseconds
constexpr uint64_t kS = 1000 * kMs;

struct CodeAt {
  uint16_t code;
  uint64_t timePs;
};

// Tests change harness.board() before they call Boot(). The constructor body can already set the
// hook on harness, because members are constructed before the body runs.
class MgmtBoot : public ::testing::Test {
 protected:
  MgmtBoot() {
    // Delay loops pause 10 us at a time: long waits stay cheap to simulate.
    harness.beforeBoot = [](sim::Harness& h) { h.machine().costs.pausePs = 10'000'000; };
  }
  // Keeps the codes whose high byte is 0x0E, in the order they were recorded: 0x0E23 & 0xFF00 is
  // 0x0E00 and stays, 0x0F23 would go. The time stays with each code so that a test can measure
  // the gap between two of them.
  std::vector<CodeAt> MgmtCodes() {
    std::vector<CodeAt> out;
    for (const auto& c : harness.platform().progress->codes) {
      if ((c.value & 0xFF00) == 0x0E00) out.push_back({c.value, c.timePs});
    }
    return out;
  }
  std::vector<uint16_t> Values(const std::vector<CodeAt>& codes) {
    std::vector<uint16_t> out;
    for (const auto& c : codes) out.push_back(c.code);
    return out;
  }
  sim::Harness harness{sim::DefaultBoard()};
};

TEST_F(MgmtBoot, AnAnsweringControllerGetsThePpiAndTheDoneReport) {
  const sim::BootResult r = harness.Boot();
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  // The first pair belongs to installing the PPI, the second to the done report. Within a pair the
  // last digit stays the same and the digit before it gives the outcome: 2 for success here, 8 or
  // A in the tests below.
  EXPECT_EQ(Values(MgmtCodes()), (std::vector<uint16_t>{0x0E03, 0x0E23, 0x0E01, 0x0E21}));
  EXPECT_TRUE(harness.core().IsInstalled(kManagementMessagePpiGuid));
  EXPECT_TRUE(harness.core().IsInstalled(kInitDoneMessageSentPpiGuid));
  const auto& messages = harness.platform().mgmt->window(0)->received;
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].FirstDword(), 0x1F0u);
  EXPECT_EQ(messages[0].bytes[7], 0x10) << "status 0 of a cold boot, bit 28";
  EXPECT_EQ(harness.machine().stagesNotBuilt.end(),
            std::find(harness.machine().stagesNotBuilt.begin(),
                      harness.machine().stagesNotBuilt.end(), "MgmtReportMemoryInitDone"));
}

TEST_F(MgmtBoot, AnAbsentControllerCostsNothing) {
  harness.board().mgmt.present = false;
  const sim::BootResult r = harness.Boot();
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  const auto codes = MgmtCodes();
  EXPECT_EQ(Values(codes), (std::vector<uint16_t>{0x0E03, 0x0E83}))
      << "no PPI, and no done report for a controller that is not there";
  // The next check indexes both codes, so a wrong count has to end the test here.
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_LT(codes[1].timePs - codes[0].timePs, 10'000'000u);  // under 10 us
  EXPECT_FALSE(harness.core().IsInstalled(kManagementMessagePpiGuid));

  sim::Harness present(sim::DefaultBoard());
  // Both harnesses need the same pause cost, or their modelled times could not be compared.
  present.beforeBoot = harness.beforeBoot;
  const sim::BootResult withController = present.Boot();
  EXPECT_LE(r.modelledTimePs, withController.modelledTimePs);
}

TEST_F(MgmtBoot, ASilentControllerCostsItsTimeOutsAndNothingElse) {
  harness.board().mgmt.window.controllerReady = false;
  sim::Harness answering(sim::DefaultBoard());
  answering.beforeBoot = harness.beforeBoot;
  const uint64_t normal = answering.Boot().modelledTimePs;

  const sim::BootResult r = harness.Boot();
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  // 15 s waiting for the controller when the PPI is installed, 15 s when the done
  // report tries to send.
  EXPECT_GE(r.modelledTimePs, normal + 30 * kS - 10 * kMs);
  // One more 15 s wait anywhere in the boot would break this upper bound.
  EXPECT_LT(r.modelledTimePs, normal + 30 * kS + 100 * kMs);
  // The PPI step still ends in 0x0E23: silence does not stop the installation, and only the done
  // report fails, with 0x0EA1.
  EXPECT_EQ(Values(MgmtCodes()), (std::vector<uint16_t>{0x0E03, 0x0E23, 0x0E01, 0x0EA1}));
  EXPECT_TRUE(harness.core().IsInstalled(kInitDoneMessageSentPpiGuid));
  EXPECT_EQ(harness.core().memoryInstalls.size(), 1u);
}

TEST_F(MgmtBoot, AnImmediateResetRequestWarmResetsWithTheWatchdogToldFirst) {
  harness.board().mgmt.resetRequest = (1u << 8) | (1u << 7);
  // Leaves only bit 8 for the next boot. With bit 7 still set, the second boot would ask for a
  // reset again instead of completing.
  harness.afterBoot = [](sim::Harness& h) { h.board().mgmt.resetRequest = 1u << 8; };
  // The port write just before the reset-control write.
  uint64_t lastPort = 0, lastValue = 0;
  // Held by value, because the new hook replaces harness.beforeBoot and has to call the old hook,
  // not itself.
  auto fast = harness.beforeBoot;
  harness.beforeBoot = [&, fast](sim::Harness& h) {
    fast(h);
    h.platform().resetControl->beforeReset = [&h, &lastPort, &lastValue](uint8_t) {
      const auto& trace = h.machine().Trace();
      // Walks back from the newest access and stops at the first port write that does not go to
      // 0xCF9, which is the last one made before the reset.
      for (auto it = trace.rbegin(); it != trace.rend(); ++it) {
        if (it->kind == sim::AccessKind::IoWrite && it->address != 0xCF9) {
          lastPort = it->address;
          lastValue = it->value;
          break;
        }
      }
    };
  };
  const sim::SequenceResult seq = harness.BootSequence({sim::BootKind::Cold}, 3);
  ASSERT_EQ(seq.boots.size(), 2u);
  EXPECT_EQ(seq.boots[0].result.end, sim::BootResult::End::Reset);
  EXPECT_EQ(seq.boots[0].result.resetKind, sim::BootEnded::ResetKind::Warm);
  EXPECT_EQ(seq.boots[1].result.end, sim::BootResult::End::Completed);
  // The watchdog register (ACPI I/O base 0x1800 + 0x54), its alarm and bit 15 cleared.
  EXPECT_EQ(lastPort, 0x1854u);
  EXPECT_EQ(lastValue & ((1u << 15) | (1u << 22)), 0u);
}

}  // namespace

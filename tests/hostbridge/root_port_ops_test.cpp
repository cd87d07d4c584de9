// The generic root-port operations on the simulated complex: enumeration and lane
// positions, endpoint detection, the capability walk, lane presets, the training
// waits and retrains, the reset signal and the lane presets by register lane.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/hostbridge/root_port_fixture.h"

namespace {

using rootport::kPort0;
using sim::AccessKind;

// Each test first sets the simulated complex (bifurcation, reversal, fuses, endpoints) and then
// calls Build, because the settings must be in place before the simulated machine is made from
// them. BringUp, or Enumerate alone where no endpoint matters, then fills the shared ports and
// count. The operation under test runs through the ops table on those records, and its effect is
// read back from the records, the port registers, the access trace or the simulated clock. Tests
// that loop over cases set the complex again and rebuild in each round, so no link state carries
// over from one case to the next.
class RootPortOpsTest : public rootport::RootPortTest {};

// Copies just the first LaneCount entries, so comparing the result with an expected list checks
// the lane count as well as the numbers and their order.
std::vector<uint8_t> Lanes(const PortRecord& port) {
  return std::vector<uint8_t>(port.LaneNumbers, port.LaneNumbers + port.LaneCount);
}
// Both ends are included and the direction follows from their order: Range(0, 3) gives 0, 1, 2, 3
// and Range(15, 8) counts down through eight lanes to 8, as a reversed port lists them.
std::vector<uint8_t> Range(int first, int last) {
  std::vector<uint8_t> out;
  for (int n = first; first <= last ? n <= last : n >= last; n += first <= last ? 1 : -1)
    out.push_back(static_cast<uint8_t>(n));
  return out;
}

// Each function keeps the physical lanes it is wired to: a fused-off port before it
// does not move its lanes (0xDA0.., the bundles and the full-swing lane all assume
// the fixed positions 0, 8 and 12).
TEST_F(RootPortOpsTest, EnumerationGivesEachFunctionItsWiredLanes) {
  // Records are packed while function numbers are not: with function 1 fused off, record 1 holds
  // function 2. That is why the expected functions are listed by record beside the lanes.
  struct Case {
    uint8_t bifurcation;
    bool reversed;
    int fusedOff;  // -1: none
    std::vector<std::vector<uint8_t>> lanes;  // by record
    std::vector<uint8_t> functions;
  } cases[] = {
      {0, false, -1, {Range(0, 7), Range(8, 11), Range(12, 15)}, {0, 1, 2}},
      {0, true, -1, {Range(15, 8), Range(7, 4), Range(3, 0)}, {0, 1, 2}},
      {2, true, -1, {Range(15, 8), Range(7, 0)}, {0, 1}},
      {2, false, -1, {Range(0, 7), Range(8, 15)}, {0, 1}},
      {1, false, -1, {Range(0, 15)}, {0}},
      {3, true, -1, {Range(15, 0)}, {0}},
      {0, false, 1, {Range(0, 7), Range(12, 15)}, {0, 2}},
  };
  for (const Case& c : cases) {
    complex.bifurcation = c.bifurcation;
    complex.reversed = c.reversed;
    // Cleared in every round so that a fuse set for one case cannot remove a port from another.
    complex.fusedOff = {};
    if (c.fusedOff >= 0) complex.fusedOff[c.fusedOff] = true;
    Build();
    ops.Enumerate(&ops, ports, &count);
    const std::string which = std::to_string(c.bifurcation) + (c.reversed ? " reversed" : "") +
                              " fused " + std::to_string(c.fusedOff);
    // Must stop the test on a mismatch, since the loop below indexes the expected lists by record
    // number.
    ASSERT_EQ(count, c.lanes.size()) << which;
    for (uint8_t i = 0; i < count; ++i) {
      EXPECT_EQ(ports[i].Function, c.functions[i]) << which;
      EXPECT_EQ(Lanes(ports[i]), c.lanes[i]) << which << " record " << int(i);
      EXPECT_EQ(ports[i].MaxWidth, c.lanes[i].size()) << which;
      // The functions' configuration spaces lie 4 KB apart, so function 2 is at kPort0 + 0x2000
      // even when it is the second record.
      EXPECT_EQ(ports[i].ConfigBase, kPort0 + (uint32_t{c.functions[i]} << 12)) << which;
      EXPECT_EQ(ports[i].CapabilityOffset, 0xA0) << which;
      // Enumeration alone leaves a record marked for the sweep with an all-ones endpoint id;
      // detection fills in the id later.
      EXPECT_EQ(ports[i].SweepNeeded, 1) << which;
      EXPECT_EQ(ports[i].EndpointId, 0xFFFFFFFFu) << which;
    }
  }
}

// Policy speed 0 sets no limit of its own and gives 3, or 2 with the fuse blown. Otherwise the
// lower limit wins: policy 3 with the fuse gives 2, while policy 1 without it stays at 1.
TEST_F(RootPortOpsTest, MaximumSpeedFollowsThePolicyAndTheSpeed3Fuse) {
  struct Case {
    unsigned policySpeed;
    bool speed3Fused;
    uint8_t maxSpeed;
  } cases[] = {{0, false, 3}, {0, true, 2}, {1, false, 1}, {2, true, 2}, {3, true, 2}};
  for (const Case& c : cases) {
    // The fuse bit is ORed into the board, so each round starts from a fresh default board;
    // otherwise a fused case would also limit the unfused ones after it.
    board = sim::DefaultBoard();
    if (c.speed3Fused) board.hostBridgeCapabilities.wordB |= 1u << 20;
    ConfigBlockWrite32(Policy(), kRootPortPolicyFlags, c.policySpeed << 16);
    Build();
    ops.Enumerate(&ops, ports, &count);
    EXPECT_EQ(ports[0].MaxSpeed, c.maxSpeed) << c.policySpeed << " " << c.speed3Fused;
  }
}

TEST_F(RootPortOpsTest, EndpointDetectionReadsTheEndpointAndRestoresTheBusNumbers) {
  Endpoint(0, 3, 4);                                    // x8 port, endpoint x4 speed 3
  sim::ProcessorRootPortEndpoint& bare = Endpoint(1, 2, 1);  // no PCIe capability
  bare.hasExpressCap = false;
  sim::ProcessorRootPortEndpoint& silent = Endpoint(2, 3, 4);
  silent.answers = false;  // the link trains, configuration reads return all ones
  Build();
  // Written before BringUp so that detection meets a nonzero top byte in the dword it uses for the
  // bus numbers. Afterwards the low three bytes must be 0 and the 0xAB unchanged.
  model().Function(0).Poke(0x18, 4, 0xAB000000 | 0x00);  // latency timer byte kept
  BringUp();
  ASSERT_EQ(count, 3);
  EXPECT_EQ(ports[0].EndpointPresent, 1);
  EXPECT_EQ(ports[0].EndpointId, 0x22411B4Bu);
  EXPECT_EQ(ports[0].EndpointMaxSpeed, 3);
  EXPECT_EQ(ports[0].EndpointMaxWidth, 4);
  // The target is what both ends can do: an x8 port with an x4 endpoint gives x4, and both sides
  // reach speed 3.
  EXPECT_EQ(ports[0].TargetSpeed, 3);
  EXPECT_EQ(ports[0].TargetWidth, 4);
  EXPECT_EQ(ports[0].NegotiatedWidth, 4);
  EXPECT_EQ(std::vector<uint8_t>(ports[0].ActiveLanes, ports[0].ActiveLanes + 4), Range(0, 3));
  EXPECT_EQ(model().Function(0).Peek(0x18, 4), 0xAB000000u) << "secondary and subordinate cleared";
  // Without a PCI Express capability the link's own speed and width stand in.
  EXPECT_EQ(ports[1].EndpointPresent, 1);
  EXPECT_EQ(ports[1].EndpointMaxSpeed, 2);
  EXPECT_EQ(ports[1].EndpointMaxWidth, 1);
  EXPECT_EQ(ports[1].TargetSpeed, 2);
  EXPECT_EQ(ports[1].TargetWidth, 1);
  // A link that is up but whose endpoint never answers has no endpoint.
  EXPECT_EQ(ports[2].EndpointPresent, 0);
  EXPECT_EQ(ports[2].EndpointId, 0xFFFFFFFFu);
  EXPECT_EQ(ports[2].TargetSpeed, 0);
  EXPECT_EQ(ports[2].TargetWidth, 0);
}

TEST_F(RootPortOpsTest, APortWithItsLinkDownHasNoEndpoint) {
  Build();  // no endpoint anywhere
  BringUp();
  for (uint8_t i = 0; i < count; ++i) {
    EXPECT_EQ(ports[i].EndpointPresent, 0);
    EXPECT_EQ(ports[i].EndpointId, 0xFFFFFFFFu);
    EXPECT_EQ(ports[i].EndpointMaxSpeed + ports[i].EndpointMaxWidth + ports[i].TargetSpeed +
                  ports[i].TargetWidth,
              0);
  }
  // 0xF0100000 is the start of bus 1 in configuration space, one megabyte above bus 0, where an
  // endpoint behind a port would answer.
  EXPECT_EQ(machine().CountAccesses(AccessKind::MmioWrite, 0xF0100000), 0u)
      << "nothing is written behind a port without a link";
}

TEST_F(RootPortOpsTest, TheCapabilityWalkEndsOnLoopsAndListEnds) {
  // The list bytes are laid out from offset 0x40, each entry starting with its id and the pointer
  // to the next. In the first case the entry at 0x40 has id 0x01 and points to 0x48, which is byte
  // 8 of the list and holds 0x10, the PCI Express id.
  struct Case {
    const char* what;
    uint8_t pointer;
    std::vector<uint8_t> list;  // bytes from 0x40
    uint8_t found;
  } cases[] = {
      {"second in the list", 0x40, {0x01, 0x48, 0, 0, 0, 0, 0, 0, 0x10, 0x00}, 0x48},
      {"low bits of a pointer ignored", 0x43, {0x10, 0x00}, 0x40},
      {"a list that points at itself", 0x40, {0x01, 0x40}, 0},
      {"an all-ones pointer ends the list", 0x40, {0x01, 0xFF}, 0},
      {"no list", 0xFF, {}, 0},
  };
  for (const Case& c : cases) {
    complex = sim::ProcessorRootPortSettings();
    complex.bifurcation = 0;
    sim::ProcessorRootPortEndpoint& ep = Endpoint(0);
    ep.capabilityPointer = c.pointer;
    ep.capabilityList = c.list;
    if (c.list.empty()) ep.capabilityList = {0};
    Build();
    BringUp();
    // Sets secondary and subordinate bus to 1 again. Detection in BringUp leaves them cleared, and
    // without them the port would not forward the walk's reads to bus 1.
    model().Function(0).Poke(0x18, 4, 0x00010100);
    // Drops the accesses made during bring-up, so the bound below counts the walk alone.
    machine().ClearTrace();
    EXPECT_EQ(PciFindExpressCapability(1, 0, 0), c.found) << c.what;
    // Allows two accesses for each entry up to the walk limit and one more for the start pointer.
    // For the list that points at itself, this shows that the walk stops at the limit.
    EXPECT_LE(machine().Trace().size(), 2u * kCapabilityWalkLimit + 1) << c.what;
  }
}

TEST_F(RootPortOpsTest, LanePresetsAreClampedAndPackedTwoLanesADword) {
  Endpoint(1, 3, 4);
  Build();
  BringUp();
  PortRecord* port = Record(1);  // x4
  ASSERT_NE(port, nullptr);
  // All ones beforehand show which bits the operation keeps: the mask 0x80F080F0 in the check
  // below is what must survive around the preset fields.
  model().Function(1).Poke(0xDA0, 4, 0xFFFFFFFF);
  model().Function(1).Poke(0xDA8, 4, 0x12345678);
  // The arrays are set 1, set 2 and hint by lane index. Out-of-range values are replaced in the
  // entry itself, which is why the checks read the entry back as well as the registers.
  PortPresetTableEntry entry{port, {10, 3, 9, 0}, {10, 5, 10, 9}, {9, 4, 7, 6}};
  ops.ProgramLanePresets(&ops, &entry, 1);
  // Lane 0: set 1 above 9 -> 8, set 2 above 9 -> 7, hint above 6 -> 2; lane 1 as given.
  EXPECT_EQ(entry.Set1[0], 8);
  EXPECT_EQ(entry.Set2[0], 7);
  EXPECT_EQ(entry.Hint[0], 2);
  EXPECT_EQ(entry.Set2[2], 7);
  EXPECT_EQ(entry.Hint[2], 2);
  // Each lane takes 16 bits: set 1 in bits 0-3, set 2 in bits 8-11, the hint in bits 12-14. Lane 0
  // with 8, 7, 2 gives 0x2708 and lane 1 with 3, 5, 4 gives 0x4503 in the upper half.
  EXPECT_EQ(Port(1, 0xDA0), 0x80F080F0u | 0x45032708u);
  // Lanes 2 and 3: set1 9, 0; set2 7, 9; hints 2, 6.
  EXPECT_EQ(Port(1, 0xDA4), 0x69000000u | 0x00002709u);
  EXPECT_EQ(Port(1, 0xDA8), 0x12345678u) << "an x4 port has two lane pairs";
}

TEST_F(RootPortOpsTest, RetrainToWidthWritesTheLaneEnableMaskForTheWidth) {
  // A link already wider than asked counts as success: an x8 link asked for x4 is left alone. Only
  // a link that is too narrow leads to a write and a retrain.
  struct Case {
    uint8_t endpointWidth, ask;
    EFI_STATUS status;
    uint32_t code;  // written to 0x224 before the retrain (0: no access)
  } cases[] = {
      {8, 8, EFI_SUCCESS, 0},  // already there: 0x224 not touched
      {8, 4, EFI_SUCCESS, 0},
      {2, 4, EFI_DEVICE_ERROR, 0x07},  // the endpoint cannot do x4
  };
  for (const Case& c : cases) {
    complex = sim::ProcessorRootPortSettings();
    complex.bifurcation = 0;
    Endpoint(0, 3, c.endpointWidth);
    Build();
    BringUp();
    machine().ClearTrace();
    EXPECT_EQ(ops.RetrainToWidth(&ops, &ports[0], c.ask), c.status) << int(c.ask);
    std::vector<uint64_t> writes;
    for (const auto& r : machine().Trace()) {
      // Only the low five bits are compared, so the other bits of the register do not matter here.
      if (r.kind == AccessKind::MmioWrite && r.address == kPort0 + 0x224) writes.push_back(r.value & 0x1F);
    }
    if (c.code == 0) {
      EXPECT_TRUE(writes.empty()) << int(c.ask);
    } else {
      // The mask for x4 is written first and the full mask 0x1F after it, although the retrain
      // failed, so a failed attempt does not leave lanes disabled.
      EXPECT_EQ(writes, (std::vector<uint64_t>{c.code, 0x1F})) << int(c.ask);
    }
  }
}

TEST_F(RootPortOpsTest, RetrainToWidthWidensALinkThatCameUpNarrow) {
  complex.bifurcation = 1;
  Endpoint(0, 3, 16);
  // Bring-up uses up this one narrow training, so the retrain below is free to reach the full x16.
  complex.narrowTrainings[0] = 1;  // the first training comes up at x8
  Build();
  BringUp();
  ASSERT_EQ(ports[0].NegotiatedWidth, 8);
  EXPECT_EQ(ops.RetrainToWidth(&ops, &ports[0], 16), EFI_SUCCESS);
  EXPECT_EQ(ops.LinkGetNegotiatedWidth(&ops, &ports[0]), 16);
  EXPECT_EQ(Port(0, 0x224) & 0x1F, 0x1Fu);
}

TEST_F(RootPortOpsTest, TrainingThatNeverCompletesEndsInATimeout) {
  Endpoint(0);
  // Times are in picoseconds. A quarter of the 64-bit range lies far beyond any wait here and
  // still leaves room to add the current time without wrapping.
  complex.equalizationPs = ~0ull / 4;  // equalization never reports complete
  Build();
  BringUp();
  const uint64_t start = Now();
  EXPECT_EQ(ops.WaitForTraining(&ops, &ports[0]), EFI_TIMEOUT);
  const uint64_t waited = Now() - start;
  // 100,000,000,000 ps is 100 ms; the upper bound leaves 20 ms for the register accesses between
  // the waits.
  EXPECT_GE(waited, 100'000'000'000ull);
  EXPECT_LT(waited, 120'000'000'000ull) << "100 rounds of 1 ms in all";
  // A speed-2 endpoint is not waited for equalization: settled at once.
  complex.equalizationPs = 1'000'000'000;
  Endpoint(0, 2, 16);
  Build();
  BringUp();
  EXPECT_EQ(ops.WaitForTraining(&ops, &ports[0]), EFI_SUCCESS);
}

TEST_F(RootPortOpsTest, TheResetSignalNeedsAnEntryAndAnEnabledSignal) {
  Endpoint(0);
  Build();
  BringUp();
  PortConfigEntry entry{};
  entry.Port = &ports[0];
  entry.SignalPad = rootport::kResetPad;
  entry.ActiveLevel = 1;
  PresetSearchSettings settings{};
  settings.Entries = &entry;
  settings.Count = 1;
  sim::GpioCommunity& gpio = *harness->platform().Gpio(0xAF);

  entry.SignalEnable = 0;
  EXPECT_EQ(ops.DriveSignal(&ops, &ports[0], &settings, kTrue), EFI_UNSUPPORTED);
  EXPECT_TRUE(gpio.outputChanges.empty()) << "the pad is not driven";
  // With a count of 0 the entry is not looked at, even though its signal is now enabled, so the
  // result is not found rather than unsupported.
  settings.Count = 0;
  entry.SignalEnable = 1;
  EXPECT_EQ(ops.DriveSignal(&ops, &ports[0], &settings, kTrue), EFI_NOT_FOUND);
  EXPECT_EQ(ops.RetrainWithEndpointReset(&ops, &ports[0], &settings), EFI_NOT_FOUND);
  settings.Count = 1;

  // The reset pulse: the endpoint is held in reset, its link drops and comes back.
  EXPECT_EQ(ops.RetrainWithEndpointReset(&ops, &ports[0], &settings), EFI_SUCCESS);
  // Exactly two changes, assert and release, also prove that the refused calls above never drove
  // the pad.
  ASSERT_EQ(gpio.outputChanges.size(), 2u);
  EXPECT_TRUE(gpio.outputChanges[0].level);
  EXPECT_FALSE(gpio.outputChanges[1].level);
  // The signal is held for at least 100,000,000 ps, which is 100 microseconds.
  EXPECT_GE(gpio.outputChanges[1].timePs - gpio.outputChanges[0].timePs, 100'000'000ull);
  EXPECT_TRUE(ops.IsLinkUp(&ops, &ports[0]));
  EXPECT_NE(Port(0, 0xDD8) & 0x8000u, 0u) << "the equalization bit of the port on the signal";
  // Active low: asserting drives 0.
  entry.ActiveLevel = 0;
  EXPECT_EQ(ops.DriveSignal(&ops, &ports[0], &settings, kTrue), EFI_SUCCESS);
  EXPECT_FALSE(gpio.OutputLevel(0, 9));
}

TEST_F(RootPortOpsTest, TrainToSpeedFallsBackToTheEndpointResetAndRecordsIt) {
  // Both cases pulse the reset, but only the fallback reports it: with Force set, resetUsed comes
  // back as 0 although the endpoint was reset.
  struct Case {
    uint8_t force;
    uint8_t resetUsed;
  } cases[] = {{0, 1}, {1, 0}};
  for (const Case& c : cases) {
    complex = sim::ProcessorRootPortSettings();
    complex.bifurcation = 0;
    Endpoint(0, 3, 2);  // the endpoint cannot give the x4 asked for
    Build();
    BringUp();
    PortConfigEntry entry{};
    entry.Port = &ports[0];
    entry.SignalEnable = 1;
    entry.SignalPad = rootport::kResetPad;
    entry.ActiveLevel = 1;
    PresetSearchSettings settings{};
    settings.Entries = &entry;
    settings.Count = 1;
    settings.Force = c.force;
    // Starts at a value that is neither 0 nor 1, so the check also shows that the call writes the
    // flag in both cases.
    uint8_t resetUsed = 0xAA;
    EXPECT_EQ(ops.TrainToSpeed(&ops, &settings, &ports[0], 3, 4, &resetUsed), EFI_TIMEOUT)
        << "still x2 after the reset";
    EXPECT_EQ(resetUsed, c.resetUsed);
    // Two changes are one pulse: the reset is tried once and not repeated when the link is still
    // too narrow.
    EXPECT_EQ(harness->platform().Gpio(0xAF)->outputChanges.size(), 2u);
  }
}

TEST_F(RootPortOpsTest, SweepModeNeedsEveryPortOfTheBifurcation) {
  Endpoint(0);
  complex.fusedOff[1] = true;
  Build();
  ops.Enumerate(&ops, ports, &count);
  // With function 1 fused off only two of the three ports of this bifurcation are enumerated. The
  // call is refused and must leave the mode bit 0x2000 clear.
  EXPECT_EQ(ops.SetPresetSweepMode(&ops, ports, count, kFalse), EFI_UNSUPPORTED);
  EXPECT_EQ(Port(0, 0x444) & 0x2000u, 0u);
  complex.fusedOff = {};
  Build();
  ops.Enumerate(&ops, ports, &count);
  // The last argument turns the mode off: kFalse sets bit 0x2000 and kTrue clears it again.
  EXPECT_EQ(ops.SetPresetSweepMode(&ops, ports, count, kFalse), EFI_SUCCESS);
  EXPECT_NE(Port(0, 0x444) & 0x2000u, 0u);
  EXPECT_EQ(ops.SetPresetSweepMode(&ops, ports, count, kTrue), EFI_SUCCESS);
  EXPECT_EQ(Port(0, 0x444) & 0x2000u, 0u);
}

// Presets are given by physical lane; coefficients and the port's preset fields go
// to the register lane (15 - n under reversal).
TEST_F(RootPortOpsTest, LanePresetsReachTheRegisterLaneOfEachPhysicalLane) {
  for (bool reversed : {false, true}) {
    complex = sim::ProcessorRootPortSettings();
    complex.bifurcation = 0;
    complex.reversed = reversed;
    Endpoint(1, 3, 4);
    Build();
    BringUp();
    PortRecord* port = Record(1);
    ASSERT_NE(port, nullptr);
    // The filler 7 is none of the wanted values, so a preset taken from the wrong physical lane
    // shows up as 7.
    uint8_t presets[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    const std::vector<uint8_t> wanted = {1, 3, 5, 9};  // by the port's lane index
    for (int k = 0; k < 4; ++k) presets[port->LaneNumbers[k]] = wanted[k];
    ops.ApplyLanePresets(&ops, port, presets);
    for (int k = 0; k < 4; ++k) {
      // Holds in both directions: unreversed, the port's lanes are 8 to 11 and keep their numbers;
      // reversed, they are 7 down to 4, and 15 - 7 is 8, 15 - 6 is 9 and so on.
      const unsigned registerLane = 8 + k;  // the port's k-th lane from its first lane
      EXPECT_EQ(model().LanePreset(registerLane), wanted[k]) << reversed << " lane " << k;
    }
    // The mask keeps only the set 2 fields of the two lanes in the dword: lane index 0 has 1 in
    // bits 8-11 and lane index 1 has 3 in bits 24-27.
    EXPECT_EQ(Port(1, 0xDA0) & 0x0F000F00u, (3u << 24) | (1u << 8)) << reversed;
    EXPECT_EQ(Port(1, 0xDA4) & 0x0F000F00u, (9u << 24) | (5u << 8)) << reversed;
    EXPECT_EQ(model().LanePreset(0), -1) << "no other lane is touched";
  }
}

TEST_F(RootPortOpsTest, AllLanesPresetCoversOnlyThePortsLanes) {
  Endpoint(0, 3, 8);
  // Function 0 has a live link too, so a write that strayed outside lanes 8 to 11 would hit lanes
  // in use. A lane whose preset was never programmed reads -1.
  Endpoint(1, 3, 4);
  Build();
  BringUp();
  ops.SetAllLanesPreset(&ops, Record(1), 5);
  for (unsigned lane = 0; lane < 16; ++lane)
    EXPECT_EQ(model().LanePreset(lane), lane >= 8 && lane <= 11 ? 5 : -1) << lane;
}

}  // namespace

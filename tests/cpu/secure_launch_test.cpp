// The secure-launch check before memory initialization and the entry into the
// authenticated code module, against the simulated processor, chipset and TPM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "config_block_guids.h"
#include "cpu/secure_launch_check.h"
#include "cpu/secure_launch_module.h"
#include "host_bridge_hobs.h"
#include "host_bridge_policy.h"
#include "pi/ppi_guids.h"
#include "platform/platform.h"
#include "secure_launch_hob.h"
#include "sim/harness.h"
#include "tests/case_names.h"

namespace {

using sim::AccessKind;
using sim::BootEnded;
using sim::BootResult;
using sim::PlatformStep;

constexpr uint32_t kModule = 0xFFB00000;
constexpr uint32_t kModuleDwords = 0x800;  // 8 KB
// Its page number, 0x0009B000 >> 12 = 0x9B, is the vector that the startup messages in the
// rendezvous test carry.
constexpr uint32_t kSecond = 0x0009B000;

// Describes a machine on which a launch is allowed, so each test changes just what it is about. It
// is a plain struct rather than a GoogleTest fixture, which lets loops build a new machine for
// every case. Board changes belong before the first Make, Prepare or Boot, because that call
// builds the harness from the board.
struct LaunchFixture {
  LaunchFixture() : board(sim::DefaultBoard()) {
    sim::SecureLaunchSettings& s = board.secureLaunch;
    s.processorCapable = true;
    s.capabilities = 0x1;
    s.moduleAddress = kModule;
    s.moduleSizeDwords = kModuleDwords;
    s.moduleHeaderMatch = 0x80000000;  // differs from the chipset's +0x200 bit 31 (0)
    // Tests that later call Block with the same GUID and no size get this block back. Set32
    // replaces the whole flags word, so a test that wants one more bit has to repeat those it
    // keeps.
    board.policy.Block(kProcessorSecurityConfigBlockGuid, 0x30)
        .Set32(kProcessorSecurityFlags, kProcessorSecurityFlagSecureLaunch);
    board.policy.Block(kSecureLaunchConfigBlockGuid, 0x58)
        .Set32(kSecureLaunchModuleAddressLow, kModule)
        .Set32(kSecureLaunchSecondAddressLow, kSecond);
    // Memory initialization waits for the check.
    board.policy.Block(kHostBridgeMiscConfigBlockGuid)
        .Set8(kHostBridgeMiscFlagsOffset, kHostBridgeMiscFlagWaitForSecureLaunch);
    board.tpm.present = true;
    board.tpm.accessForm = true;
  }
  sim::Harness& Make() {
    // Built once and then reused, so repeated boots run on one machine and chipset or TPM state
    // carries over from one to the next.
    if (!harness) harness = std::make_unique<sim::Harness>(board);
    return *harness;
  }
  // A machine with the policy and the TPM-initialized PPI installed, for direct calls.
  void Prepare(bool tpmInitialized = true) {
    Make().Prepare();
    harness->InstallMasterBootModePpi();
    harness->InstallPolicy();
    if (tpmInitialized) harness->InstallMarkerPpi(kTpmInitializedPpiGuid);
    // Drops the accesses made by the setup, so the write lists below contain just what the code
    // under test did.
    harness->machine().ClearTrace();
  }
  // A whole boot in which the TPM module reports its initialization after the policy.
  BootResult Boot(sim::BootKind kind = sim::BootKind::Cold) {
    sim::BootOptions options;
    options.kind = kind;
    // The module is dispatched before the policy and the TPM PPIs exist, so work that needs them
    // has to start later, when they are installed.
    options.order = {PlatformStep::SetBootModeAndInstallMasterBootModePpi,
                     PlatformStep::DispatchModule, PlatformStep::InstallPolicy,
                     PlatformStep::InstallTpmInitializedPpi,
                     PlatformStep::InstallTpmInitializationDonePpi};
    return Make().Boot(options);
  }
  // Both accessors dereference the harness directly, so Make, Prepare or Boot must have run first.
  sim::SimPlatform& platform() { return harness->platform(); }
  sim::ProcessorModel& processor() { return *harness->platform().processor; }
  // Runs `f`; how the boot ended (Completed when it returned).
  template <typename F>
  BootResult::End Run(F f) {
    // The simulation ends a boot by throwing BootEnded. Whatever follows in `f` is then skipped,
    // and a result variable assigned there keeps its start value.
    try {
      f();
    } catch (const BootEnded& e) {
      // Kept so that a test can read the detail text and reset kind afterwards. When `f` returns
      // normally, the previous value stays here.
      ended = e;
      switch (e.reason) {
        case BootEnded::Reason::Reset: return BootResult::End::Reset;
        case BootEnded::Reason::DeadLoop: return BootResult::End::DeadLoop;
        case BootEnded::Reason::CodeModule: return BootResult::End::CodeModule;
        case BootEnded::Reason::Fault: return BootResult::End::Fault;
        // The reasons not named above are all reported as a shutdown.
        default: return BootResult::End::Shutdown;
      }
    }
    return BootResult::End::Completed;
  }
  // Values come in the order they were written since the trace was last cleared. Only an exact
  // start address matches, so a wider write that begins lower is not listed.
  std::vector<uint64_t> MmioWrites(uint64_t address) {
    std::vector<uint64_t> out;
    for (const auto& a : harness->machine().Trace()) {
      if (a.kind == AccessKind::MmioWrite && a.address == address) out.push_back(a.value);
    }
    return out;
  }
  std::vector<uint64_t> MsrWrites(uint32_t index) {
    std::vector<uint64_t> out;
    for (const auto& a : harness->machine().Trace()) {
      if (a.kind == AccessKind::MsrWrite && a.address == index) out.push_back(a.value);
    }
    return out;
  }
  // Searches again on each call and gives null until a record has been built.
  const SecureLaunchHob* Hob() {
    return static_cast<const SecureLaunchHob*>(
        GetFirstGuidHobOfSize(&kSecureLaunchHobGuid, kSecureLaunchHobDataBytes));
  }

  sim::Board board;
  std::unique_ptr<sim::Harness> harness;
  // A start value only; it has no meaning until Run has caught the end of a boot.
  BootEnded ended{BootEnded::Reason::Fault, BootEnded::ResetKind::None, ""};
};

// ---- the record ----

TEST(SecureLaunchHobTest, FieldsComeFromTheBlocksAtTheirOffsets) {
  LaunchFixture f;
  sim::PolicyBlock& launch = f.board.policy.Block(kSecureLaunchConfigBlockGuid, 0x58);
  // Each dword carries its own offset, so a value found in the record tells where it was copied
  // from: 0xA000001C came from +0x1C.
  for (uint32_t offset = 0x1C; offset <= 0x54; offset += 4) launch.Set32(offset, 0xA0000000 | offset);
  f.board.policy.Block(kProcessorSecurityConfigBlockGuid)
      .Set32(kProcessorSecurityFlags, (1u << 2) | (1u << 7) | (1u << 8));
  f.Prepare();
  SecureLaunchRecord record{};
  ASSERT_EQ(SecureLaunchBuildHob(&record), EFI_SUCCESS);
  // Offsets count from the start of the HOB, whose GUID header takes 24 bytes, so the first data
  // field is at 24. Reading raw bytes ties the test to the layout itself and not to the struct's
  // declaration.
  const auto* raw = reinterpret_cast<const uint8_t*>(record.Hob);
  auto at32 = [&](unsigned o) {
    uint32_t v;
    std::memcpy(&v, raw + o, 4);
    return v;
  };
  auto at64 = [&](unsigned o) {
    uint64_t v;
    std::memcpy(&v, raw + o, 8);
    return v;
  };
  EXPECT_EQ(record.Hob->Header.Header.HobLength, 168u) << "164 bytes, rounded up by the core";
  EXPECT_EQ(at32(24), 0xA000001Cu);
  EXPECT_EQ(at32(32), 0xA0000020u);
  // Two neighbouring dwords join with the lower offset in the low half: +0x28 gives 0xA0000028 and
  // +0x2C gives 0xA000002C above it.
  EXPECT_EQ(at64(40), 0xA000002CA0000028ull);
  EXPECT_EQ(at32(48), 0xA0000024u);
  EXPECT_EQ(at64(56), 0xA000004CA0000048ull);
  // The upper half must be zero here, because +0x54 goes to its own field at 88.
  EXPECT_EQ(at64(64), 0xA0000050ull);
  EXPECT_EQ(at32(88), 0xA0000054u);
  EXPECT_EQ(at32(96), 0xA0000038u);
  EXPECT_EQ(at32(100), 0xA000003Cu);
  EXPECT_EQ(at32(104), 0xA0000030u);
  EXPECT_EQ(at32(108), 0xA0000034u);
  EXPECT_EQ(at64(120), 0xA0000044A0000040ull);
  EXPECT_EQ(at32(160), 0x001F1800u) << "ACPI base 0x1800 and capability bits 16-20";
  // The gaps between the copied fields have to read as zero.
  for (unsigned o : {28u, 36u, 52u, 72u, 80u, 92u, 112u, 116u, 128u, 136u, 144u, 152u}) {
    EXPECT_EQ(at32(o), 0u) << o;
  }
  // A second call finds the record instead of making another.
  SecureLaunchRecord again{};
  ASSERT_EQ(SecureLaunchBuildHob(&again), EFI_SUCCESS);
  EXPECT_EQ(again.Hob, record.Hob);
}

TEST(SecureLaunchHobTest, CapabilityBitsFollowTheProcessorTheChipsetAndThePolicy) {
  LaunchFixture f;
  f.board.secureLaunch.processorCapable = false;
  // With the processor bit and all policy flags off, none of bits 16-20 is set and only the ACPI
  // base 0x1800 is left.
  f.board.policy.Block(kProcessorSecurityConfigBlockGuid).Set32(kProcessorSecurityFlags, 0);
  f.Prepare();
  SecureLaunchRecord record{};
  ASSERT_EQ(SecureLaunchBuildHob(&record), EFI_SUCCESS);
  EXPECT_EQ(record.Hob->AcpiBaseAndCapabilities, 0x1800u);
  // GETSEC needs CR4 bit 14 set first, so an empty list of control-register writes shows that it
  // was not attempted.
  EXPECT_TRUE(f.processor().controlWrites.empty()) << "no GETSEC without the CPUID bit";
}

TEST(SecureLaunchHobTest, MissingOrShortBlocksGiveNoRecord) {
  for (int variant = 0; variant < 3; ++variant) {
    LaunchFixture f;
    if (variant == 0) f.board.policy.Remove(kSecureLaunchConfigBlockGuid);
    if (variant == 1) f.board.policy.Remove(kProcessorSecurityConfigBlockGuid);
    if (variant == 2) {
      // The block has to be removed first so that the next line can create it with a smaller size.
      // At 0x54 bytes its last byte is +0x53, which leaves the final dword outside.
      f.board.policy.Remove(kSecureLaunchConfigBlockGuid);
      f.board.policy.Block(kSecureLaunchConfigBlockGuid, 0x54);  // +0x54 not inside
    }
    f.Prepare();
    SecureLaunchRecord record{};
    EXPECT_EQ(SecureLaunchBuildHob(&record), EFI_NOT_FOUND) << variant;
    EXPECT_EQ(f.Hob(), nullptr);
    // Preparation tries to build the record itself, so it fails for the same reason, with its own
    // status.
    EXPECT_EQ(SecureLaunchPrepare(&record), EFI_UNSUPPORTED);
  }
}

// ---- preparation ----

TEST(SecureLaunchPrepareTest, TableOfModulesAndAddresses) {
  // The rows after the two valid ones each break one condition. A refused row must leave the
  // enabled bit clear and the local APIC untouched.
  struct Case {
    const char* name;
    uint64_t module;
    uint32_t second;
    uint32_t headerMatch;
    uint32_t sizeDwords;
    uint8_t mtrrCount;
    bool x2Apic;
    bool ok;
  } const cases[] = {
      {"valid", kModule, kSecond, 0x80000000, 0x800, 10, false, true},
      {"valid, x2APIC mode", kModule, kSecond, 0x80000000, 0x800, 10, true, true},
      {"not 4 KB aligned", kModule + 0x10, kSecond, 0x80000000, 0x800, 10, false, false},
      {"header bit equal to the chipset's", kModule, kSecond, 0x00000000, 0x800, 10, false, false},
      {"no second address", kModule, 0, 0x80000000, 0x800, 10, false, false},
      {"no module address", 0, kSecond, 0x80000000, 0x800, 10, false, false},
      {"above 4 GB", 0x1FFB00000ull, kSecond, 0x80000000, 0x800, 10, false, false},
      {"size 0 in the header", kModule, kSecond, 0x80000000, 0, 10, false, false},
      // 0x7000 bytes at 0xFFB01000 need ranges of 0x1000, 0x2000 and 0x4000.
      {"more ranges than the processor has", kModule + 0x1000, kSecond, 0x80000000, 0x1C00, 2, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchFixture f;
    // The cast drops the high half, so the row above 4 GB still has a valid module at 0xFFB00000.
    // A check that looked at the low address alone would wrongly accept it.
    f.board.secureLaunch.moduleAddress = static_cast<uint32_t>(c.module);
    f.board.secureLaunch.moduleHeaderMatch = c.headerMatch;
    // The simulated module is built with a normal size even for the size 0 row; its header is
    // changed to 0 once the machine exists.
    f.board.secureLaunch.moduleSizeDwords = c.sizeDwords == 0 ? 0x800 : c.sizeDwords;
    f.board.secureLaunch.x2Apic = c.x2Apic;
    f.board.processor.variableMtrrCount = c.mtrrCount;
    f.board.policy.Block(kSecureLaunchConfigBlockGuid)
        .Set32(kSecureLaunchModuleAddressLow, static_cast<uint32_t>(c.module))
        .Set32(kSecureLaunchModuleAddressHigh, static_cast<uint32_t>(c.module >> 32))
        .Set32(kSecureLaunchSecondAddressLow, c.second);
    f.Prepare();
    // Offset 0x18 of the module header holds the size in dwords.
    if (c.sizeDwords == 0 && c.module != 0) f.platform().codeModule->Poke(0x18, 4, 0);
    SecureLaunchRecord record{};
    EXPECT_EQ(SecureLaunchPrepare(&record), c.ok ? EFI_SUCCESS : EFI_UNSUPPORTED);
    // The record exists after a refusal too, and its enabled bit tells the two outcomes apart.
    ASSERT_NE(f.Hob(), nullptr);
    EXPECT_EQ((f.Hob()->AcpiBaseAndCapabilities & kSecureLaunchEnabled) != 0, c.ok);
    // The spurious-interrupt register is reached through memory in xAPIC mode and through MSR
    // 0x80F in x2APIC mode. The value 0x1FF is the software-enable bit 0x100 plus vector 0xFF.
    const auto svr = f.MmioWrites(0xFEE000F0);
    const auto x2Svr = f.MsrWrites(0x80F);
    if (!c.ok) {
      EXPECT_TRUE(svr.empty());
      EXPECT_TRUE(x2Svr.empty());
      continue;
    }
    EXPECT_EQ(f.Hob()->ModuleAddress, c.module);
    EXPECT_EQ(f.Hob()->ModuleSize, c.sizeDwords * 4u);
    EXPECT_EQ(record.SecondAddress, c.second);
    EXPECT_EQ(c.x2Apic ? x2Svr : svr, std::vector<uint64_t>{0x1FF});
    // The interface of the mode that is not active must see no write.
    EXPECT_TRUE((c.x2Apic ? svr : x2Svr).empty());
  }
}

// ---- the pre-memory decision ----

struct DecisionCase {
  const char* name;
  bool processorCapable;
  uint32_t capabilities;
  bool tpmPresent;
  bool established;
  bool crb;
  // 0x40 reports secrets in memory and 0x01 a reset that is needed, so 0x41 is both.
  uint32_t status;
  BootResult::End end;
  sim::BootEnded::ResetKind reset;
  bool launched;
  bool unlocked;  // MSR 0x2E6 := 0 before memory initialization
};

void PrintTo(const DecisionCase& c, std::ostream* os) {
  *os << c.name;
}

// Each case is its own test: most are whole boots that train.
using End = BootResult::End;
using Kind = BootEnded::ResetKind;
// Memory is unlocked when processor and chipset are both capable and no secrets are reported,
// whatever the TPM says. A launch needs secrets, an established TPM that is not behind its buffer
// interface, and no pending reset. Where secrets are reported but a launch is ruled out for
// another reason, the boot goes on with memory still locked.
const DecisionCase kDecisionCases[] = {
    {"processor not capable", false, 1, true, true, false, 0x40, End::Completed, Kind::None, false, false},
    {"chipset not capable", true, 0, true, true, false, 0x40, End::Completed, Kind::None, false, false},
    {"no TPM", true, 1, false, false, false, 0x00, End::Completed, Kind::None, false, true},
    {"not established", true, 1, true, false, false, 0x00, End::Completed, Kind::None, false, true},
    {"established, no secrets", true, 1, true, true, false, 0x00, End::Completed, Kind::None, false, true},
    {"established with secrets", true, 1, true, true, false, 0x40, End::Reset, Kind::Cold, true, false},
    {"secrets and reset needed", true, 1, true, true, false, 0x41, End::Reset, Kind::Global, false, false},
    // Not established, but the chipset reports secrets: memory stays locked.
    {"secrets, not established", true, 1, true, false, false, 0x40, End::Completed, Kind::None, false,
     false},
    {"secrets, TPM behind its buffer interface", true, 1, true, true, true, 0x40, End::Completed,
     Kind::None, false, false},
};

class SecureLaunchDecision : public ::testing::TestWithParam<DecisionCase> {};

// Runs one whole boot per row and judges it by what it left behind: how it ended, the launches,
// the writes to the memory lock, and the order in which the PPIs appeared.
TEST_P(SecureLaunchDecision, PreMemoryDecisionTable) {
  const DecisionCase& c = GetParam();
  SCOPED_TRACE(c.name);
  LaunchFixture f;
  f.board.secureLaunch.processorCapable = c.processorCapable;
  f.board.secureLaunch.capabilities = c.capabilities;
  f.board.secureLaunch.status = c.status;
  f.board.tpm.present = c.tpmPresent;
  f.board.tpm.established = c.established;
  if (c.crb) f.board.tpm.platformControl = 0x7u << 16;
  std::vector<sim::PeiCore::Event> installs;
  // Has to be set before the boot starts, since the order of the installations is checked from
  // this list afterwards.
  f.Make().onCoreEvent = [&](const sim::PeiCore::Event& e) {
    if (e.kind == sim::PeiCore::EventKind::PpiInstalled) installs.push_back(e);
  };
  // The platform last slept in S3: the entry clears the sleep type.
  f.Make().beforeBoot = [](sim::Harness& h) { h.platform().acpi->Poke(0x04, 2, 0x1400); };
  const BootResult r = f.Boot();
  EXPECT_EQ(r.end, c.end) << r.detail;
  EXPECT_EQ(r.resetKind, c.reset);
  auto& launches = f.processor().launches;
  EXPECT_EQ(!launches.empty(), c.launched);
  if (c.launched) {
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_TRUE(launches[0].accepted) << launches[0].refusal;
    EXPECT_EQ(launches[0].base, kModule);
    EXPECT_EQ(launches[0].sizeBytes, kModuleDwords * 4);
    EXPECT_EQ(launches[0].function, 0u);
    // The entry finds the module and the second address in these two chipset registers, so the
    // check has to fill them before it launches.
    EXPECT_EQ(f.platform().secureLaunch->Peek(0x27C, 4), kModule);
    EXPECT_EQ(f.platform().secureLaunch->Peek(0x290, 4), kSecond);
    EXPECT_EQ((f.platform().acpi->Peek(0x04, 2) >> 10) & 7, 0u) << "sleep type cleared";
    EXPECT_EQ(f.platform().secureLaunch->Status() & 0x41, 0u) << "the module cleared memory";
  }
  const auto& locks = f.processor().memoryLockWrites;
  // An unexpected write is as much a failure as a missing one: unlocking while secrets remain
  // would expose them.
  EXPECT_EQ(!locks.empty(), c.unlocked);
  if (c.unlocked) {
    EXPECT_EQ(locks, std::vector<uint64_t>{0});
  }
  // Begin before Done, and Done only when the check came back.
  auto index = [&](const EFI_GUID& guid) {
    // Gives the position of the first installation of that GUID, or -1 if there was none. The int
    // result keeps -1 below every real position in the comparisons that follow.
    for (size_t i = 0; i < installs.size(); ++i) {
      if (std::memcmp(&installs[i].guid, &guid, sizeof guid) == 0) return static_cast<int>(i);
    }
    return -1;
  };
  const int begin = index(kSecureLaunchBeginPpiGuid);
  const int done = index(kSecureLaunchDonePpiGuid);
  // Begin is expected in every row, even where the processor or chipset is not capable.
  EXPECT_GE(begin, 0);
  if (c.end == End::Completed) {
    EXPECT_GT(done, begin);
    // The policy makes memory initialization wait for the done PPI, so exactly one memory
    // installation shows that the signal arrived and was acted on once.
    EXPECT_EQ(f.harness->core().memoryInstalls.size(), 1u) << "the done PPI started memory init";
  } else {
    // A boot that ends in the check must not have announced it as done, or memory initialization
    // could have started on locked memory.
    EXPECT_EQ(done, -1);
    EXPECT_TRUE(f.harness->core().memoryInstalls.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(SecureLaunchCheckTest, SecureLaunchDecision, ::testing::ValuesIn(kDecisionCases),
                         testnames::ByName());

TEST(SecureLaunchCheckTest, GlobalResetCarriesTheResetData) {
  // Through the module's own reset PPI: only the 36 bytes of global-reset data make
  // the platform-specific reset a global one.
  LaunchFixture f;
  f.board.secureLaunch.status = 0x41;
  f.board.tpm.established = true;
  std::vector<sim::PeiCore::Event> resets;
  f.Make().onCoreEvent = [&](const sim::PeiCore::Event& e) {
    if (e.kind == sim::PeiCore::EventKind::ResetRequested) resets.push_back(e);
  };
  const BootResult r = f.Boot();
  EXPECT_EQ(r.end, BootResult::End::Reset);
  EXPECT_EQ(r.resetKind, BootEnded::ResetKind::Global) << r.detail;
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].value, 3u) << "platform-specific reset";
  // The reset shows in two places: the last reset-control write is 0x0E, and bit 20 of +0xAC in
  // power management is set.
  EXPECT_EQ(f.platform().resetControl->resetWrites.back(), 0x0E);
  EXPECT_NE(f.platform().powerManagement->Peek(0xAC, 4) & (1u << 20), 0u);
}

TEST(SecureLaunchCheckTest, EachResetOfTheSequenceIsOwedAndTheBootsConverge) {
  // Secrets in memory and a global reset owed: the global reset comes first, then the
  // module clears memory, then the boot goes on with memory unlocked.
  LaunchFixture f;
  f.board.secureLaunch.status = 0x41;
  f.board.tpm.established = true;
  std::vector<BootResult> boots;
  for (int i = 0; i < 5; ++i) {
    // The test for the first pass must come first, because `boots` is still empty then and back()
    // would be undefined. Later passes boot warm only after a warm reset, so the global and cold
    // resets of this sequence both lead to a cold boot.
    boots.push_back(f.Boot(i == 0 || boots.back().resetKind != BootEnded::ResetKind::Warm
                               ? sim::BootKind::Cold
                               : sim::BootKind::Warm));
    // The loop limit of 5 keeps a sequence that does not settle from running on; the exact count
    // below then fails.
    if (boots.back().end == BootResult::End::Completed) break;
  }
  ASSERT_EQ(boots.size(), 3u);
  EXPECT_EQ(boots[0].resetKind, BootEnded::ResetKind::Global);
  EXPECT_EQ(boots[1].resetKind, BootEnded::ResetKind::Cold) << boots[1].detail;
  EXPECT_EQ(boots[2].end, BootResult::End::Completed) << boots[2].detail;
  // The processor's lists cover the last boot alone: the second boot did launch, yet no launch is
  // listed after the third.
  EXPECT_EQ(f.processor().memoryLockWrites, std::vector<uint64_t>{0});
  EXPECT_TRUE(f.processor().launches.empty()) << "nothing left to clear on the third boot";
}

TEST(SecureLaunchCheckTest, AModuleThatFailsValidationIsNeverEntered) {
  // Secrets in memory, an established TPM, but an unaligned module: no launch, no
  // unlock, and the boot is not reset either.
  LaunchFixture f;
  f.board.secureLaunch.status = 0x40;
  f.board.tpm.established = true;
  // Moving the policy's address by 0x10 breaks the 4 KB alignment that preparation demands, while
  // the other settings would allow the launch.
  f.board.policy.Block(kSecureLaunchConfigBlockGuid).Set32(kSecureLaunchModuleAddressLow, kModule + 0x10);
  const BootResult r = f.Boot();
  EXPECT_EQ(r.end, BootResult::End::Completed) << r.detail;
  EXPECT_TRUE(f.processor().launches.empty());
  EXPECT_TRUE(f.processor().memoryLockWrites.empty());
  EXPECT_EQ(f.Hob()->AcpiBaseAndCapabilities & kSecureLaunchEnabled, 0u);
}

TEST(SecureLaunchCheckTest, AMissingTpmInitializedPpiIsRecordedAndHandledAsAFailure) {
  LaunchFixture f;
  f.board.tpm.present = false;
  // False leaves out the TPM-initialized PPI. The check is then called directly, as the
  // notification would call it, and needs none of its three arguments here.
  f.Prepare(false);
  EXPECT_EQ(f.Run([] { SecureLaunchRunPreMemoryCheck(nullptr, nullptr, nullptr); }),
            BootResult::End::Completed);
  ASSERT_NE(f.Hob(), nullptr);
  EXPECT_EQ(f.Hob()->Flags, kSecureLaunchFlagNoTpmInitializedPpi);
  EXPECT_EQ(f.Hob()->AcpiBaseAndCapabilities & kSecureLaunchEnabled, 0u);
  // The missing PPI does not stop the unlock, since no secrets are reported.
  EXPECT_EQ(f.processor().memoryLockWrites, std::vector<uint64_t>{0}) << "no TPM, no secrets";
}

TEST(SecureLaunchCheckTest, TpmValidityPolling) {
  struct Case {
    unsigned validAfter;
    // The value turns valid after the given number of reads, so 749 makes the 750th read, the last
    // one allowed, succeed. A TPM that stays invalid uses up all 750 and halts.
    bool halts;
  } const cases[] = {{0, false}, {749, false}, {sim::kNeverPolls, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.validAfter);
    LaunchFixture f;
    f.board.tpm.validAfterReads = c.validAfter;
    f.board.tpm.established = true;
    f.Prepare();
    BOOLEAN established = kFalse;
    // Taken after the setup so that only the polling is timed. The bound is 750 x 10^9 ps, or 1 ms
    // per read.
    const uint64_t t0 = f.harness->machine().Clock().NowPs();
    const auto end = f.Run([&] { established = SecureLaunchIsTpmEstablished(); });
    // The log counts every access to the TPM, so the exact numbers below also rule out reads of
    // other registers.
    const size_t reads = f.platform().tpm->log.size();
    if (c.halts) {
      EXPECT_EQ(end, BootResult::End::DeadLoop);
      EXPECT_EQ(reads, 750u);
      EXPECT_GE(f.harness->machine().Clock().NowPs() - t0, 750ull * 1'000'000'000);
    } else {
      EXPECT_EQ(end, BootResult::End::Completed);
      EXPECT_TRUE(established);
      EXPECT_EQ(reads, c.validAfter + 1u);
    }
  }
}

// ---- the memory hook ----

TEST(SecureLaunchHookTest, IdentificationMaskOrPolicyBitDecideFunction7) {
  // The first three ids differ in bit 0 or bit 24 and are all accepted, so neither bit takes part
  // in the match. 0xC20040B0 differs in bit 25 and launches only when policy bit 8 asks for it.
  struct Case {
    uint32_t id;
    bool bit8;
    bool launches;
  } const cases[] = {{0xC00040B0, false, true},
                     {0xC00040B1, false, true},
                     {0xC10040B0, false, true},
                     {0xC20040B0, false, false},
                     {0xC20040B0, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << " bit 8 " << c.bit8);
    LaunchFixture f;
    f.board.secureLaunch.id = c.id;
    f.board.policy.Block(kProcessorSecurityConfigBlockGuid)
        .Set32(kProcessorSecurityFlags, (1u << 2) | (c.bit8 ? 1u << 8 : 0));
    f.Prepare();
    // Starts as success so that a refusal has to be assigned. When the launch happens, the call
    // does not return and this value stays as it is.
    EFI_STATUS status = EFI_SUCCESS;
    const auto end = f.Run([&] { status = SecureLaunchRunMemoryHook(); });
    if (c.launches) {
      // Entering the module ends the simulated boot, which is how a launch looks to Run.
      EXPECT_EQ(end, BootResult::End::CodeModule) << f.ended.detail;
      ASSERT_EQ(f.processor().launches.size(), 1u);
      EXPECT_EQ(f.processor().launches[0].function, 7u);
    } else {
      EXPECT_EQ(end, BootResult::End::Completed);
      EXPECT_EQ(status, EFI_UNSUPPORTED);
      EXPECT_TRUE(f.processor().launches.empty());
    }
  }
}

TEST(SecureLaunchHookTest, HookRefusesWhatThePreparationOrThePlatformRulesOut) {
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    LaunchFixture f;
    // The previous test launches with this id, so the refusals here come from the variant: an
    // unaligned module, policy flags of 0, or a missing TPM-initialized PPI.
    f.board.secureLaunch.id = 0xC00040B0;
    if (variant == 0) {
      f.board.policy.Block(kSecureLaunchConfigBlockGuid).Set32(kSecureLaunchModuleAddressLow, kModule + 0x10);
    }
    if (variant == 1) f.board.policy.Block(kProcessorSecurityConfigBlockGuid).Set32(kProcessorSecurityFlags, 0);
    f.Prepare(variant != 2);
    EFI_STATUS status = EFI_SUCCESS;
    EXPECT_EQ(f.Run([&] { status = SecureLaunchRunMemoryHook(); }), BootResult::End::Completed);
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    EXPECT_TRUE(f.processor().launches.empty());
  }
}

// ---- end of PEI ----

TEST(SecureLaunchEndOfPeiTest, RegionBaseFromTheFirstTopOfLowMemoryRequest) {
  // Kind 1 marks the request whose base is taken. With kinds 2 and 1 the second region's
  // 0x7D000000 is used; with no kind 1 the base becomes 0 and the call still succeeds. Without the
  // data HOB the status is not-found, but the base is cleared to 0 as well.
  struct Case {
    bool dataHob;
    uint8_t kind0, kind1;
    uint64_t expected;
    EFI_STATUS status;
  } const cases[] = {{true, 1, 2, 0x7E000000, EFI_SUCCESS},
                     {true, 2, 1, 0x7D000000, EFI_SUCCESS},
                     {true, 2, 2, 0, EFI_SUCCESS},
                     {false, 0, 0, 0, EFI_NOT_FOUND}};
  for (const Case& c : cases) {
    LaunchFixture f;
    // A recognizable start value, so a base that was not updated cannot pass for an expected
    // result.
    f.board.policy.Block(kSecureLaunchConfigBlockGuid).Set32(kSecureLaunchRegionBaseLow, 0x12345000);
    f.Prepare();
    SecureLaunchRecord record{};
    ASSERT_EQ(SecureLaunchBuildHob(&record), EFI_SUCCESS);
    EXPECT_EQ(record.Hob->RegionBase, 0x12345000u);
    if (c.dataHob) {
      // BuildGuidHob takes the data size without the GUID header and returns a pointer to the
      // data. The header size is therefore subtracted here, and the pointer is moved back by the
      // same amount to reach the whole structure.
      auto* bytes = static_cast<uint8_t*>(
          BuildGuidHob(&kHostBridgeDataHobGuid, sizeof(HostBridgeDataHob) - sizeof(EFI_HOB_GUID_TYPE)));
      ASSERT_NE(bytes, nullptr);
      auto* data = reinterpret_cast<HostBridgeDataHob*>(bytes - sizeof(EFI_HOB_GUID_TYPE));
      data->Regions[0] = RegionRequest{c.kind0, 16, 0x7E000000, {0, 0}};
      data->Regions[1] = RegionRequest{c.kind1, 16, 0x7D000000, {0, 0}};
    }
    EXPECT_EQ(SecureLaunchUpdateHobAtEndOfPei(nullptr, nullptr, nullptr), c.status);
    // The update changes the HOB in place, so the pointer obtained before the call sees the new
    // base.
    EXPECT_EQ(record.Hob->RegionBase, c.expected);
  }
  // With no secure-launch record there is nothing to update, which is also not-found.
  LaunchFixture none;
  none.Prepare();
  EXPECT_EQ(SecureLaunchUpdateHobAtEndOfPei(nullptr, nullptr, nullptr), EFI_NOT_FOUND);
}

TEST(SecureLaunchEndOfPeiTest, TheCheckRegistersTheUpdateWhenNoLaunchIsNeeded) {
  LaunchFixture f;
  // A TPM that is not established rules out the launch, so the boot completes and the callback
  // registered by the check is still waiting.
  f.board.tpm.established = false;
  f.board.policy.Block(kSecureLaunchConfigBlockGuid).Set32(kSecureLaunchRegionBaseLow, 0x12345000);
  ASSERT_EQ(f.Boot().end, BootResult::End::Completed);
  // Installing this PPI by hand fires that callback; the boot above left it out.
  f.harness->InstallMarkerPpi(kEndOfPeiPhasePpiGuid);
  const auto* data = static_cast<const HostBridgeDataHob*>(
      GetFirstGuidHobOfSize(&kHostBridgeDataHobGuid, kHostBridgeDataHobRegionBytes));
  ASSERT_NE(data, nullptr);
  // Works out the expected base from the regions the real boot requested, taking the first of kind
  // 1, or 0 if there is none.
  uint64_t expected = 0;
  for (const auto& region : data->Regions) {
    if (region.Kind == 1) {
      expected = region.Base;
      break;
    }
  }
  EXPECT_EQ(f.Hob()->RegionBase, expected);
  EXPECT_NE(f.Hob()->RegionBase, 0x12345000u) << "the update ran";
}

// ---- the code module's entry ----

TEST(SecureLaunchModuleTest, CapabilitiesThroughGetsecWithCr4RestoredAfterwards) {
  LaunchFixture f;
  f.board.secureLaunch.capabilities = 0x6D;
  // The start value has bit 14 clear, so setting it must give 0x4600 and restoring must give 0x600
  // again. Losing the other bits on the way would show in either write.
  f.board.processor.cr4AtPowerOn = 0x600;
  f.Prepare();
  EXPECT_EQ(SecureLaunchGetCapabilities(), 0x6Du);
  const auto& writes = f.processor().controlWrites;
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].value, 0x4600u);
  EXPECT_EQ(writes[1].value, 0x600u);
  // The first fixture is still alive, but the call after this one's Prepare is answered by the new
  // machine.
  LaunchFixture plain;
  plain.board.secureLaunch.processorCapable = false;
  plain.Prepare();
  EXPECT_EQ(SecureLaunchGetCapabilities(), 0u);
  EXPECT_TRUE(plain.processor().controlWrites.empty());
}

TEST(SecureLaunchModuleTest, CoverRangesOfTheModule) {
  struct Case {
    uint32_t base;
    uint32_t sizeDwords;
    uint8_t addressBits;
    // Worked out for 39 address bits: 0xC00 dwords are 0x3000 bytes, covered by 0x2000 at 0x10000
    // and 0x1000 at 0x12000. The base carries type 6, write-back. The mask for 0x2000 is
    // 0x7FFFFFE000 plus the valid bit 0x800. Fewer or more address bits change just the top of the
    // mask.
    std::vector<std::pair<uint64_t, uint64_t>> pairs;  // (base MSR, mask MSR)
  } const cases[] = {
      {0x10000, 0xC00, 39, {{0x10006, 0x7FFFFFE800}, {0x12006, 0x7FFFFFF800}}},
      // 0x2804 bytes round up to 0x3000.
      {0x10000, 0xA01, 39, {{0x10006, 0x7FFFFFE800}, {0x12006, 0x7FFFFFF800}}},
      {0xFFB00000, 0x800, 36, {{0xFFB00006, 0xFFFFFE800}}},
      {0xFFB00000, 0x800, 46, {{0xFFB00006, 0x3FFFFFFFE800}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.base << " " << c.sizeDwords);
    LaunchFixture f;
    f.board.secureLaunch.moduleAddress = c.base;
    f.board.secureLaunch.moduleSizeDwords = c.sizeDwords;
    f.board.processor.physicalAddressBits = c.addressBits;
    f.Prepare();
    // The cache setup reads the module's address from the register it is given, 0xFED3027C, so
    // that has to be filled before the direct call.
    f.platform().secureLaunch->Poke(0x27C, 4, c.base);
    // 0x204 is the base of the third range, beyond the pairs any case needs, so the loop below
    // expects it to read 0.
    WriteMsr(0x204, 0x12345006);  // a range left from before is cleared
    SecureLaunchPrepareModuleCache(0xFED3027C, 0);
    auto& p = f.processor();
    for (unsigned i = 0; i < 10; ++i) {
      const uint64_t base = ReadMsr(0x200 + 2 * i), mask = ReadMsr(0x201 + 2 * i);
      if (i < c.pairs.size()) {
        EXPECT_EQ(base, c.pairs[i].first) << i;
        EXPECT_EQ(mask, c.pairs[i].second) << i;
      } else {
        EXPECT_EQ(base | mask, 0u) << i;
      }
    }
    // 0x800 turns the ranges on with a default type of 0, uncacheable, and leaves the fixed ranges
    // off, so just the module is cached.
    EXPECT_EQ(ReadMsr(0x2FF), 0x800u);
    EXPECT_TRUE(p.CoversWriteBack(c.base, c.sizeDwords * 4ull));
    EXPECT_EQ(p.ReadControlRegister(0) & 0x60000020u, 0x20u) << "caches on again, NE set, NW clear";
    EXPECT_EQ(p.cacheFlushes, (std::vector<bool>{false, false})) << "invalidated, never written back";
    ASSERT_EQ(p.cacheModeWrites.size(), 2u);
    EXPECT_EQ(p.cacheModeWrites[0].second, 0x1u) << "bit 1 first";
    EXPECT_EQ(p.cacheModeWrites[1].second, 0x0u);
  }
}

TEST(SecureLaunchModuleTest, CoverStopsAtTheLastRangeThePartHas) {
  LaunchFixture f;
  f.board.secureLaunch.moduleAddress = 0xFFB01000;
  f.board.secureLaunch.moduleSizeDwords = 0x1C00;  // 0x1000 + 0x2000 + 0x4000
  // Covering 0x7000 bytes from 0xFFB01000 takes 0x1000 there, 0x2000 at 0xFFB02000 and 0x4000 at
  // 0xFFB04000, because each range must be aligned to its own size. With two ranges the last part
  // stays uncached.
  f.board.processor.variableMtrrCount = 2;
  f.Prepare();
  f.platform().secureLaunch->Poke(0x27C, 4, 0xFFB01000);
  EXPECT_EQ(f.Run([] { SecureLaunchPrepareModuleCache(0xFED3027C, 1); }), BootResult::End::Completed)
      << f.ended.detail;
  EXPECT_FALSE(f.processor().CoversWriteBack(0xFFB01000, 0x7000));
  EXPECT_EQ(f.processor().cacheFlushes.front(), true) << "EDI non-zero: written back";
  // The count follows from address and size alone and does not depend on how many ranges the part
  // has. Preparation refuses the same module on a part with two.
  EXPECT_EQ(SecureLaunchCountCoverPairs(0xFFB01000, 0x7000), 3u);
}

struct RendezvousCase {
  const char* name;
  // A value of 1 means there is nobody to wait for, so no message is sent at all.
  uint8_t logical;
  unsigned aps;
  bool neverCheckIn;
  bool x2Apic;
};

TEST(SecureLaunchModuleTest, RendezvousOfTheOtherProcessors) {
  const RendezvousCase cases[] = {
      {"single processor", 1, 0, false, false},
      {"three others", 4, 3, false, false},
      {"three others in x2APIC mode", 4, 3, false, true},
      {"nobody checks in", 4, 3, true, false},
  };
  for (const RendezvousCase& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchFixture f;
    f.board.processor.addressableIds = c.logical;
    f.board.secureLaunch.apCount = c.aps;
    f.board.secureLaunch.apsNeverCheckIn = c.neverCheckIn;
    f.board.secureLaunch.x2Apic = c.x2Apic;
    f.board.secureLaunch.icrBusyReads = 3;
    f.Prepare();
    // The startup page is taken from this register, which the direct call needs to find filled.
    f.platform().secureLaunch->Poke(0x290, 4, 0x0009B000);
    const uint64_t t0 = f.harness->machine().Clock().NowPs();
    SecureLaunchRendezvousProcessors();
    const uint64_t took = f.harness->machine().Clock().NowPs() - t0;
    auto& apic = *f.platform().localApic;
    if (c.logical == 1) {
      EXPECT_TRUE(apic.commands.empty());
      continue;
    }
    // 0x000C0500 is INIT to all but the sender, and 0x000C069B is a startup message with page
    // 0x9B, sent twice. The closing INIT puts the other processors back into their waiting state.
    EXPECT_EQ(apic.commands, (std::vector<uint32_t>{0x000C0500, 0x000C069B, 0x000C069B, 0x000C0500}));
    EXPECT_EQ(apic.ignoredWrites, 0u) << "x2APIC mode uses the MSR";
    EXPECT_EQ(f.platform().secureLaunch->startupPage, 0x9B);
    EXPECT_EQ(f.platform().secureLaunch->Aps(), sim::SecureLaunchSpace::ApState::Init) << "parked";
    EXPECT_EQ(f.platform().secureLaunch->CheckIns(), c.neverCheckIn ? 0u : 3u);
    // Two INIT delays of 10000 rounds of 4 timer ticks at least; without check-ins the
    // wait runs its 100000 rounds too.
    const uint64_t tickPs = 1'000'000'000'000ull / 3'579'545;
    EXPECT_GE(took, 2ull * 10000 * 4 * tickPs);
    if (c.neverCheckIn) {
      EXPECT_GE(took, 100000ull * 4 * tickPs);
    } else {
      EXPECT_LT(took, 100000ull * 4 * tickPs);
    }
  }
}

TEST(SecureLaunchModuleTest, EntryProgressRegistersAndGetsecArguments) {
  LaunchFixture f;
  f.board.secureLaunch.id = 0xC00040B0;
  f.board.processor.addressableIds = 2;
  f.board.secureLaunch.apCount = 1;
  f.Prepare();
  // Leaves a known byte on the port, which must reappear as the low byte of the dword expected
  // below, 0x1111A75A.
  IoWrite8(0x80, 0x5A);
  f.platform().secureLaunch->Poke(0x27C, 4, kModule);
  f.platform().secureLaunch->Poke(0x290, 4, kSecond);
  EXPECT_EQ(f.Run([] { SecureLaunchFn7Entry(); }), BootResult::End::CodeModule) << f.ended.detail;
  uint64_t progress = 0;
  for (const auto& a : f.harness->machine().Trace()) {
    // Only dword writes count, so the byte written by the test itself is skipped, and the last one
    // wins.
    if (a.kind == AccessKind::IoWrite && a.address == 0x80 && a.width == 4) progress = a.value;
  }
  EXPECT_EQ(progress, 0x1111A75Au);
  // All three CR4 bits must be on at entry: 0x4000 allows GETSEC, 0x200 FXSAVE and SSE, and 0x8
  // the debugging extensions.
  EXPECT_EQ(f.processor().ReadControlRegister(4) & 0x4208u, 0x4208u);
  ASSERT_EQ(f.processor().launches.size(), 1u);
  const auto& l = f.processor().launches[0];
  EXPECT_TRUE(l.accepted) << l.refusal;
  EXPECT_EQ(l.base, kModule);
  EXPECT_EQ(l.sizeBytes, kModuleDwords * 4);
  EXPECT_EQ(l.function, 7u);
  EXPECT_FALSE(f.harness->machine().interruptsEnabled);
}

TEST(SecureLaunchModuleTest, AModuleThatComesBackEndsInAFullReset) {
  LaunchFixture f;
  // Makes GETSEC return to its caller, which a launch that works does not do.
  f.board.secureLaunch.moduleReturns = true;
  f.Prepare();
  f.platform().secureLaunch->Poke(0x27C, 4, kModule);
  f.harness->machine().ClearTrace();
  EXPECT_EQ(f.Run([] { SecureLaunchFn0Entry(); }), BootResult::End::Reset);
  EXPECT_EQ(f.ended.resetKind, BootEnded::ResetKind::Global);
  std::vector<uint64_t> cf8, cf9;
  for (const auto& a : f.harness->machine().Trace()) {
    if (a.kind != AccessKind::IoWrite) continue;
    if (a.address == 0xCF8) cf8.push_back(a.value);
    if (a.address == 0xCF9) cf9.push_back(a.value);
  }
  ASSERT_FALSE(cf8.empty());
  // 0x8000FAAC selects bus 0, device 31, function 2, register 0xAC. Being the last selection, it
  // shows that the global-reset bit there was the final configuration access before the reset.
  EXPECT_EQ(cf8.back(), 0x8000FAACu);
  // 0x00 has to come before 0x0E, so the reset request starts from a cleared register.
  EXPECT_EQ(cf9, (std::vector<uint64_t>{0x00, 0x0E}));
  EXPECT_NE(f.platform().powerManagement->Peek(0xAC, 4) & (1u << 20), 0u);
  ASSERT_EQ(f.processor().launches.size(), 1u);
  EXPECT_FALSE(f.processor().launches[0].accepted);
}

}  // namespace

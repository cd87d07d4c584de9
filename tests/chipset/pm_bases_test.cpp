// The power-management function's base getters on the simulated 0:31.2.
#include "chipset/pm_bases.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "sim/harness.h"

namespace {

TEST(PmBases, GettersReportWhatTheHardwareHoldsWithoutTheKeptBits) {
  sim::Harness harness(sim::DefaultBoard());
  // Board values have to be set before Prepare, which brings the simulated hardware up from them.
  harness.board().acpiIoBase = 0x0400;
  harness.board().pmMmioBase = 0xFE010000;
  harness.Prepare();
  // The register now holds 0xFE011234, and the getter must strip the 0x1234 and return 0xFE010000.
  harness.platform().powerManagement->Poke(0x48, 4, 0xFE010000 | 0x1234);  // low bits as left
  UINT16 acpi = 0;
  UINT32 mmio = 0;
  ASSERT_EQ(GetAcpiIoBase(&acpi), EFI_SUCCESS);
  EXPECT_EQ(acpi, 0x0400) << "bit 0 (I/O space) is not part of the base";
  ASSERT_EQ(GetPmMmioBase(&mmio), EFI_SUCCESS);
  EXPECT_EQ(mmio, 0xFE010000u);
  EXPECT_EQ(GetAcpiIoBase(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetPmMmioBase(nullptr), EFI_INVALID_PARAMETER);
}

TEST(PmBases, AbsentFunctionHasNoBases) {
  sim::Harness harness(sim::DefaultBoard());
  harness.board().powerManagementPresent = false;
  harness.Prepare();
  // Recognisable start values show that a failing getter leaves its output alone.
  UINT16 acpi = 0x1111;
  UINT32 mmio = 0x2222;
  EXPECT_EQ(GetAcpiIoBase(&acpi), EFI_UNSUPPORTED);
  EXPECT_EQ(GetPmMmioBase(&mmio), EFI_UNSUPPORTED);
  EXPECT_EQ(acpi, 0x1111);
  EXPECT_EQ(mmio, 0x2222u);
}

}  // namespace

namespace {

using sim::AccessKind;
using sim::AccessRecord;

sim::Board BoardWithHub(sim::HubClass hubClass) {
  sim::Board board = sim::DefaultBoard();
  board.hubBridge = sim::HubBridgeIdentity(hubClass);
  return board;
}

// Counts memory and port writes together. Reads are left out because a setter may have to read the
// lock or look for the function before it can refuse.
size_t Writes(sim::Machine& m) {
  return m.Count([](const AccessRecord& r) {
    return r.kind == AccessKind::MmioWrite || r.kind == AccessKind::IoWrite;
  });
}

TEST(PmBaseSetters, BadAcpiBasesAndTheLockWriteNothing) {
  sim::Harness harness(BoardWithHub(sim::HubClass::Series2));
  harness.Prepare();
  harness.machine().ClearTrace();
  EXPECT_EQ(SetAcpiIoBase(0), EFI_INVALID_PARAMETER);
  // 0x1810 is refused for its value alone. 0x1800 gets past that check further down and fails only
  // on the lock.
  EXPECT_EQ(SetAcpiIoBase(0x1810), EFI_INVALID_PARAMETER);
  EXPECT_EQ(harness.machine().Trace().size(), 0u) << "refused before any access";
  // Bit 31 of this register is the lock. It stops both setters, although the ACPI base itself is
  // acceptable.
  harness.platform().privateRegs->Preset(0xEF, 0x2234, 4, 0x80000000);
  EXPECT_EQ(SetAcpiIoBase(0x1800), EFI_UNSUPPORTED);
  EXPECT_EQ(SetPmMmioBase(), EFI_UNSUPPORTED);
  EXPECT_EQ(Writes(harness.machine()), 0u);

  // A missing function gives the same status as the lock, again without a write.
  sim::Harness absent(sim::DefaultBoard());
  absent.board().powerManagementPresent = false;
  absent.Prepare();
  absent.machine().ClearTrace();
  EXPECT_EQ(SetAcpiIoBase(0x1800), EFI_UNSUPPORTED);
  EXPECT_EQ(SetPmMmioBase(), EFI_UNSUPPORTED);
  EXPECT_EQ(Writes(absent.machine()), 0u);
}

// Moving the base while its decode is on would let the block answer at a half-changed address, so
// the test checks the order of the writes as well as the final state.
TEST(PmBaseSetters, AcpiBaseMovesWithItsDecodeOffAndIsCopiedToTheLinkSide) {
  struct Case {
    sim::HubClass hub;
    uint32_t control;
  } cases[] = {{sim::HubClass::Series2, 0x23A0}, {sim::HubClass::Series1SubFamily1, 0x23A8}};
  for (const Case& c : cases) {
    sim::Harness harness(BoardWithHub(c.hub));
    harness.Prepare();
    harness.machine().ClearTrace();
    ASSERT_EQ(SetAcpiIoBase(0x0400), EFI_SUCCESS);
    auto& pm = *harness.platform().powerManagement;
    EXPECT_EQ(pm.Peek(0x40, 2), 0x0401u) << "bit 0 kept";
    EXPECT_TRUE(pm.DecodeEnabled());
    // The base register is written while decode is off.
    const auto& trace = harness.machine().Trace();
    // 0xF00FA040 is register 0x40 of 0:31.2: 0xF0000000 + (31 << 15) + (2 << 12) + 0x40.
    const long baseWrite = harness.machine().IndexOf([](const AccessRecord& r) {
      return r.kind == AccessKind::MmioWrite && r.address == 0xF00FA040;
    });
    ASSERT_GE(baseWrite, 1);
    long lastControl = -1;
    // Keeps the last write to register 0x44 ahead of the base write, since that one decides the
    // decode state at that moment. Bit 7 is the decode enable and must be clear in it.
    for (long i = 0; i < baseWrite; ++i) {
      if (trace[i].kind == AccessKind::MmioWrite && trace[i].address == 0xF00FA044) lastControl = i;
    }
    ASSERT_GE(lastControl, 0);
    EXPECT_EQ(trace[lastControl].value & 0x80, 0u);
    // The low half repeats the base register with its bit 0 set: 0x0400 becomes 0x0401.
    EXPECT_EQ(harness.platform().privateRegs->Peek(0xEF, 0x27B4, 4), 0x00FC0401u);
    EXPECT_EQ(harness.platform().privateRegs->Peek(0xEF, 0x27B8, 4), c.control);
    // The ACPI block now answers at its new base: the PM timer runs at 0x408.
    const uint32_t t0 = IoRead32(0x408);
    EXPECT_NE(IoRead32(0x408), t0) << "each port read takes longer than a timer tick";
  }
}

TEST(PmBaseSetters, PmMmioBaseGoesToItsFixedPlaceWithTheLowBitsKept) {
  struct Case {
    sim::HubClass hub;
    uint32_t control;
  } cases[] = {{sim::HubClass::Series2, 0x800023A0}, {sim::HubClass::Series1SubFamily2, 0x800023A8}};
  for (const Case& c : cases) {
    sim::Harness harness(BoardWithHub(c.hub));
    // Starting with no base and decode off means that the state checked below can only come from
    // the setter.
    harness.board().pmMmioBase = 0;
    harness.board().pmMmioDecoded = false;
    harness.Prepare();
    ASSERT_EQ(SetPmMmioBase(), EFI_SUCCESS);
    auto& pm = *harness.platform().powerManagement;
    EXPECT_EQ(pm.PmMmioBase(), 0xFE000000u);
    EXPECT_TRUE(pm.PmMmioDecodeEnabled());
    EXPECT_TRUE(pm.DecodeEnabled()) << "the ACPI decode bit in the same register is kept";
    // Both halves hold 0xFE00, the upper 16 bits of the new base 0xFE000000.
    EXPECT_EQ(harness.platform().privateRegs->Peek(0xEF, 0x27AC, 4), 0xFE00FE00u);
    EXPECT_EQ(harness.platform().privateRegs->Peek(0xEF, 0x27B0, 4), c.control);
    // Writes through the bus address and looks inside the block, which proves that decoding works
    // and not just that the registers hold the right values.
    MmioWrite32(0xFE000010, 0x10);
    EXPECT_EQ(harness.platform().pmMmio->Peek(0x10, 4), 0x10u) << "the block answers there";
  }
}

}  // namespace

// The power-management function's base getters on the simulated 0:31.2.
#include "chipset/pm_bases.h"

#include <gtest/gtest.h>

#include "sim/harness.h"

namespace {

TEST(PmBases, GettersReportWhatTheHardwareHoldsWithoutTheKeptBits) {
  sim::Harness harness(sim::DefaultBoard());
  harness.board().acpiIoBase = 0x0400;
  harness.board().pmMmioBase = 0xFE010000;
  harness.Prepare();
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
  UINT16 acpi = 0x1111;
  UINT32 mmio = 0x2222;
  EXPECT_EQ(GetAcpiIoBase(&acpi), EFI_UNSUPPORTED);
  EXPECT_EQ(GetPmMmioBase(&mmio), EFI_UNSUPPORTED);
  EXPECT_EQ(acpi, 0x1111);
  EXPECT_EQ(mmio, 0x2222u);
}

}  // namespace

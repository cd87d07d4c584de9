// A worked timing set: what the timing calculation gives for a typical DIMM, for the
// tests of the timing registers and of the simulator's timing rules.
#pragma once

#include "memory_stored_formats.h"

namespace memtest {

// DDR4-2400 (0.833 ns) for an 8 Gb x8 DIMM: CL 17, CWL 16, tRCD = tRP 13.75 ns,
// tRAS 32 ns, tRFC 350 ns, tFAW 21 ns, tRRD_S 3.3 ns, tRRD_L 4.9 ns, tWR 15 ns,
// tWTR_S 2.5 ns, tWTR_L 7.5 ns, tRTP 7.5 ns, tREFI 7.8 us.
inline TimingSet WorkedDdr4_2400Timings() {
  TimingSet t{};
  t.TckFs = 833333;
  t.CommandRate = 1;
  t.CL = 17;
  t.CWL = 16;
  t.tFAW = 26;
  t.tRAS = 39;
  t.tRCD_tRP = 17;
  t.tREFI = 9364;
  t.tRFC = 420;
  t.tRRD_L = 6;
  t.tRRD_S = 4;
  t.tRTP = 9;
  t.tWR = 18;
  t.tWTR_L = 9;
  t.tWTR_S = 3;
  return t;
}

}  // namespace memtest

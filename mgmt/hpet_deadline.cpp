/*
 * Times waits on the low 32 bits of a hardware counter. A start call enables the counter and
 * records a [start, end) window, and each check reads the counter once and tests whether it is
 * still inside. The start call must come first, since the checks use the base address it stored or
 * returned. The deadline form also ends a wait when the counter stops moving.
 */
#include "mgmt/hpet_deadline.h"

#include "chipset/hpet.h"
#include "platform/platform.h"

namespace {

// The module runs from flash, so this cache may not keep its value; while it reads 0
// the base is looked up again.
UINT32 gHpetBase = 0;

UINT32 HpetBase() {
  if (gHpetBase != 0) return gHpetBase;
  UINT32 base = 0;
  if (EFI_ERROR(GetHpetBase(&base))) return 0;
  XipCacheStore32(&gHpetBase, base);
  return base;
}

UINT32 ReadCounter(UINT32 base) {
  return MmioRead32(base + kHpetMainCounter);
}

}  // namespace

// With start 0xFFFFFFF0 and end 0x10, the values 0xFFFFFFF8 and 0x8 are inside and 0x10 is
// expired. An empty window is expired at once.
BOOLEAN HpetWindowExpired(UINT32 start, UINT32 end, UINT32 c) {
  if (start == end) return kTrue;
  if (start < end) return (c >= start && c < end) ? kFalse : kTrue;
  // Wrapped window: [start, 0xFFFFFFFF] and [0, end).
  return (c >= end && c < start) ? kTrue : kFalse;
}

// The end wraps modulo 2^32, so a wait must stay below about 178 seconds of ticks.
UINT32 StartHpetTimeout(UINT32* start, UINT32* end, UINT32 microseconds) {
  const UINT32 base = HpetBase();
  MmioWrite32(base + kHpetGeneralConfig, kHpetGeneralConfigEnable);
  *start = ReadCounter(base);
  *end = *start + microseconds * kHpetTicksPerMicroSecond;
  return base;
}

EFI_STATUS CheckHpetTimeout(UINT32 start, UINT32 end, UINT32 hpetBase) {
  return HpetWindowExpired(start, end, ReadCounter(hpetBase)) ? EFI_TIMEOUT : EFI_SUCCESS;
}

void StartDeadline(HpetDeadline* deadline, UINT32 microseconds) {
  deadline->Base = StartHpetTimeout(&deadline->Start, &deadline->End, microseconds);
  // Seeding with Start lets a counter that never moves be counted from the first check.
  deadline->LastCount = deadline->Start;
  deadline->SameReads = 0;
}

EFI_STATUS CheckDeadline(HpetDeadline* deadline) {
  const UINT32 c = ReadCounter(deadline->Base);
  if (c == deadline->LastCount) {
    if (++deadline->SameReads >= kHpetStalledReads) return EFI_TIMEOUT;
  } else {
    deadline->LastCount = c;
    deadline->SameReads = 0;
  }
  return HpetWindowExpired(deadline->Start, deadline->End, c) ? EFI_TIMEOUT : EFI_SUCCESS;
}

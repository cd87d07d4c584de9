// Deadlines of the management-controller interface, measured on the HPET main
// counter (24 ticks per microsecond, low 32 bits, which may wrap inside a window).
#pragma once

#include "pi/uefi_base.h"

constexpr UINT32 kMgmtPacketWaitUs = 5'000'000;
constexpr UINT32 kMgmtHandshakeWaitUs = 15'000'000;
// A running counter moves between any two reads (a read takes several ticks), so this
// many equal readings in a row mean it is stopped, stuck or not decoded: the
// deadline then counts as passed instead of never coming.
constexpr UINT32 kHpetStalledReads = 1000;

// Whether counter value c lies outside the window [start, end), which may wrap.
BOOLEAN HpetWindowExpired(UINT32 start, UINT32 end, UINT32 c);

// Starts the counter, *start := counter, *end := start + microseconds x 24; returns
// the HPET base.
UINT32 StartHpetTimeout(UINT32* start, UINT32* end, UINT32 microseconds);
// EFI_TIMEOUT once the counter has left the window, else 0.
EFI_STATUS CheckHpetTimeout(UINT32 start, UINT32 end, UINT32 hpetBase);

// One running deadline of a wait.
struct HpetDeadline {
  UINT32 Start;
  UINT32 End;
  UINT32 Base;
  UINT32 LastCount;
  UINT32 SameReads;
};
void StartDeadline(HpetDeadline* deadline, UINT32 microseconds);
// EFI_TIMEOUT when the window has passed or the counter has stopped moving.
EFI_STATUS CheckDeadline(HpetDeadline* deadline);

// The few symbols a freestanding compiler may emit calls to on its own (block copies
// and clears of large records). Nothing else of a runtime library is linked.
#include "platform/platform.h"

extern "C" {
void* memcpy(void* d, const void* s, UINTN n) { return CopyMem(d, s, n); }
void* memmove(void* d, const void* s, UINTN n) { return CopyMem(d, s, n); }
void* memset(void* d, int v, UINTN n) { return SetMem(d, n, static_cast<UINT8>(v)); }
int memcmp(const void* a, const void* b, UINTN n) { return static_cast<int>(CompareMem(a, b, n)); }
}

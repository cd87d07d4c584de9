/*
 * Splits a 16-bit code into two byte writes: 0x1234 goes out as 0x12, then 0x34.
 */
#include "chipset/progress_code.h"

#include "platform/platform.h"

void PostProgressCode(UINT16 code) {
  IoWrite8(kProgressPortHigh, static_cast<UINT8>(code >> 8));
  IoWrite8(kProgressPortLow, static_cast<UINT8>(code));
}

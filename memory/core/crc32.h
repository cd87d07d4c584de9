// The CRC-32 that guards the saved memory data and the policy copy inside it.
#pragma once

#include "pi/uefi_base.h"

// The IEEE 802.3 CRC-32: reflected polynomial 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF. The table is built on the stack on every call: the module keeps no
// writable tables (it runs in place from flash).
UINT32 ComputeCrc32(const VOID* bytes, UINT32 length);

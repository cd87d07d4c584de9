// Handing the boot processor to the authenticated code module through GETSEC. The
// entries run without a usable stack: the cache set-up invalidates the caches without
// writing them back, which loses a stack kept in cache-as-RAM. In the firmware image
// they are stackless routines that keep their return addresses in XMM4 (four dwords,
// innermost in the low dword). The host build runs the same steps as ordinary code
// against the simulated processor.
#pragma once

#include "pi/uefi_base.h"

// The GETSEC capabilities (leaf 0); 0 on a processor without the instruction.
UINT32 SecureLaunchGetCapabilities();

// Enter the code module for function 0 or 7. They return to nothing: when GETSEC comes
// back the launch failed, and the platform is reset.
extern "C" [[noreturn]] void SecureLaunchFn0Entry();
extern "C" [[noreturn]] void SecureLaunchFn7Entry();

// Variable-range pairs needed to cover a module at `base` of `sizeBytes` (rounded up
// to 4 KB) with write-back ranges, the way the cache set-up covers it.
UINT32 SecureLaunchCountCoverPairs(UINT32 base, UINT32 sizeBytes);

// Bounds of the waits. A round of the timed wait lasts at least four ticks of the
// ACPI power-management timer; a timer that does not move ends a round after this
// many reads.
constexpr UINT32 kSecureLaunchIcrRounds = 200;
constexpr UINT32 kSecureLaunchInitDelayRounds = 10000;
constexpr UINT32 kSecureLaunchStartupDelayRounds = 200;
constexpr UINT32 kSecureLaunchCheckInRounds = 100000;
constexpr UINT32 kSecureLaunchTicksPerRound = 4;
constexpr UINT32 kSecureLaunchTimerReadsPerRound = 0x4000;

#ifndef FIRMWARE_BUILD
// The stackless routines, as the host build runs them.
// moduleBaseRegister: address of the register that holds the module base; writeBack 0:
// invalidate the caches without writing them back.
void SecureLaunchPrepareModuleCache(UINT32 moduleBaseRegister, UINT32 writeBack);
void SecureLaunchClearMachineChecks();
void SecureLaunchRendezvousProcessors();
typedef BOOLEAN (*SecureLaunchCondition)(UINT32 argument);
// TRUE (ZF set) when the condition was met within `rounds` rounds.
BOOLEAN SecureLaunchWaitWithTimeout(SecureLaunchCondition condition, UINT32 argument, UINT32 rounds);
BOOLEAN SecureLaunchCondIcrIdle(UINT32 apicBase);
BOOLEAN SecureLaunchCondCheckIn(UINT32 unused);
BOOLEAN SecureLaunchCondNever(UINT32 unused);
#endif

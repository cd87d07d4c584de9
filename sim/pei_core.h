// A PI PEI core as the module meets it: the PPI database, both kinds of
// notification, the HOB list in the real PI format, pool from bounded temporary RAM
// (pool blocks are memory-pool HOBs, as PI keeps them), the boot mode,
// InstallPeiMemory, ReportStatusCode kept as a log, and ResetSystem2 through the
// installed reset PPI.
//
// Notification rules:
// - callback type: runs inside InstallPpi/ReInstallPpi of a matching PPI, and at
//   once inside NotifyPpi for each matching PPI already installed;
// - dispatch type: runs at the next dispatch point (after a module's entry returns)
//   for each matching PPI installed or reinstalled since it was last considered,
//   and, when registered, for matching PPIs already installed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pi/hob.h"
#include "pi/pei_services.h"
#include "sim/temporary_ram.h"

namespace sim {

class Machine;

class PeiCore {
 public:
  // The temporary RAM holds `temporaryRamBytes` of HOB list and pool and a stack of
  // `stackBytes` above them; the hand-off HOB describes all of it.
  explicit PeiCore(Machine& machine, size_t temporaryRamBytes = 256 * 1024,
                   EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION,
                   size_t stackBytes = kDefaultStackBytes);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's red zones make every frame larger.
  static constexpr size_t kDefaultStackBytes = 512 * 1024;
#else
  static constexpr size_t kDefaultStackBytes = 128 * 1024;
#endif
  ~PeiCore();
  PeiCore(const PeiCore&) = delete;
  PeiCore& operator=(const PeiCore&) = delete;

  const EFI_PEI_SERVICES** Services() { return &servicesPointer_; }
  // Where the processor's IDT register points; the dword below it holds Services().
  uint32_t IdtBase() const;
  uint16_t IdtLimit() const { return 0x7F; }

  // ---- the services, callable by the harness as the platform's own modules ----
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list);
  EFI_STATUS ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* oldPpi, const EFI_PEI_PPI_DESCRIPTOR* newPpi);
  EFI_STATUS LocatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                       VOID** ppi);
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list);
  EFI_STATUS CreateHob(UINT16 type, UINT16 length, VOID** hob);
  EFI_STATUS AllocatePool(UINTN size, VOID** buffer);
  // Runs the dispatch notifications that are due, until none is left.
  void DispatchPoint();

  // ---- state ----
  EFI_BOOT_MODE bootMode;
  VOID* HobList() { return hobList_; }
  size_t TemporaryRamFree() const;
  // True when [address, address + length) lies in the temporary RAM (pool, HOBs, stack).
  bool InTemporaryRam(uintptr_t address, size_t length) const;
  TemporaryRam& Ram() { return *temporaryRam_; }
  struct PpiEntry {
    const EFI_PEI_PPI_DESCRIPTOR* descriptor;
    uint64_t sequence;  // installation order; a reinstall takes a new number
  };
  const std::vector<PpiEntry>& Ppis() const { return ppis_; }
  bool IsInstalled(const EFI_GUID& guid) const;

  struct StatusCodeRecord {
    EFI_STATUS_CODE_TYPE type;
    EFI_STATUS_CODE_VALUE value;
    UINT32 instance;
  };
  std::vector<StatusCodeRecord> statusCodes;

  struct MemoryInstall {
    EFI_PHYSICAL_ADDRESS base;
    UINT64 length;
  };
  std::vector<MemoryInstall> memoryInstalls;
  int createHobRefusals = 0;  // CreateHob calls that returned an error

  // ---- fault injection: the k-th call from now on (1 = the next) fails ----
  void FailAllocation(int k) { failAllocationAt_ = allocationCalls_ + k; }
  void FailCreateHob(int k) { failCreateHobAt_ = createHobCalls_ + k; }

  // ---- what happens, as a serial console would show it ----
  enum class EventKind { PpiInstalled, PpiReinstalled, NotifyRegistered, NotifyRun, HobCreated, PoolAllocated, StatusCode, MemoryInstalled, ResetRequested };
  struct Event {
    EventKind kind;
    EFI_GUID guid;
    uint32_t flags;
    uintptr_t address;  // descriptor, HOB or pool block
    uint32_t value;     // HOB type, pool size, status value, reset type
  };
  std::function<void(const Event&)> onEvent;

 private:
  struct NotifyEntry {
    const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor;
    uint64_t considered;  // PPIs with a sequence number up to this one have been seen
  };
  EFI_STATUS TryCreateHob(UINT16 type, UINT16 length, VOID** hob);
  void Emit(EventKind kind, const EFI_GUID* guid, uint32_t flags, uintptr_t address, uint32_t value);
  void RunCallbackNotifies(const EFI_PEI_PPI_DESCRIPTOR* ppi);
  void Invoke(const EFI_PEI_NOTIFY_DESCRIPTOR* notify, const EFI_PEI_PPI_DESCRIPTOR* ppi);
  EFI_HOB_HANDOFF_INFO_TABLE* Handoff() { return static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hobList_); }

  static PeiCore& From(const EFI_PEI_SERVICES** services);
  static EFI_STATUS EFIAPI SvcInstallPpi(PeiServicesPtr, const EFI_PEI_PPI_DESCRIPTOR*);
  static EFI_STATUS EFIAPI SvcReInstallPpi(PeiServicesPtr, const EFI_PEI_PPI_DESCRIPTOR*,
                                           const EFI_PEI_PPI_DESCRIPTOR*);
  static EFI_STATUS EFIAPI SvcLocatePpi(PeiServicesPtr, const EFI_GUID*, UINTN,
                                        EFI_PEI_PPI_DESCRIPTOR**, VOID**);
  static EFI_STATUS EFIAPI SvcNotifyPpi(PeiServicesPtr, const EFI_PEI_NOTIFY_DESCRIPTOR*);
  static EFI_STATUS EFIAPI SvcGetBootMode(PeiServicesPtr, EFI_BOOT_MODE*);
  static EFI_STATUS EFIAPI SvcSetBootMode(PeiServicesPtr, EFI_BOOT_MODE);
  static EFI_STATUS EFIAPI SvcGetHobList(PeiServicesPtr, VOID**);
  static EFI_STATUS EFIAPI SvcCreateHob(PeiServicesPtr, UINT16, UINT16, VOID**);
  static EFI_STATUS EFIAPI SvcInstallPeiMemory(PeiServicesPtr, EFI_PHYSICAL_ADDRESS, UINT64);
  static EFI_STATUS EFIAPI SvcAllocatePages(PeiServicesPtr, EFI_MEMORY_TYPE, UINTN,
                                            EFI_PHYSICAL_ADDRESS*);
  static EFI_STATUS EFIAPI SvcAllocatePool(PeiServicesPtr, UINTN, VOID**);
  static VOID EFIAPI SvcCopyMem(VOID*, VOID*, UINTN);
  static VOID EFIAPI SvcSetMem(VOID*, UINTN, UINT8);
  static EFI_STATUS EFIAPI SvcReportStatusCode(PeiServicesPtr, EFI_STATUS_CODE_TYPE,
                                               EFI_STATUS_CODE_VALUE, UINT32, const EFI_GUID*,
                                               const EFI_STATUS_CODE_DATA*);
  static EFI_STATUS EFIAPI SvcResetSystem(PeiServicesPtr);
  static VOID EFIAPI SvcResetSystem2(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*);

  Machine& machine_;
  struct alignas(8) TableBlock {
    EFI_PEI_SERVICES table;
    PeiCore* self;
  } block_;
  const EFI_PEI_SERVICES* servicesPointer_;
  std::unique_ptr<TemporaryRam> temporaryRam_;
  VOID* hobList_ = nullptr;
  std::vector<PpiEntry> ppis_;
  std::vector<NotifyEntry> callbackNotifies_;
  std::vector<NotifyEntry> dispatchNotifies_;
  uint64_t nextSequence_ = 1;
  int allocationCalls_ = 0, failAllocationAt_ = -1;
  int createHobCalls_ = 0, failCreateHobAt_ = -1;
};

// The core that ResetSystem2 (which gets no services pointer) acts on.
PeiCore* CurrentPeiCore();

}  // namespace sim

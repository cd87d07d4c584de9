/*
 * Implements the PEI services on top of a block of simulated temporary RAM. A module calls through
 * the services table, whose static entries find the owning core from the pointer they receive and
 * forward to its methods. Installing a PPI records its descriptor under a rising sequence number,
 * runs matching callback notifications at once and leaves dispatch notifications to compare that
 * number at the next dispatch point. HOBs and pool blocks share one list that grows upward, and
 * the hand-off HOB at its head holds the current limits. ResetSystem2 receives no table pointer,
 * so it acts on the core constructed last.
 */
#include "sim/pei_core.h"

#include <cstring>

#include "pi/ppi_guids.h"
#include "sim/machine.h"

namespace sim {

namespace {
// Set at the end of the constructor and cleared by the destructor of the same core. It does not
// own the core.
PeiCore* gCurrentCore = nullptr;
constexpr uint8_t kUninitialisedFill = 0xA5;  // PI leaves new HOB and pool contents undefined

// Compares the GUID contents, so two copies at different addresses match. A null on either side
// matches nothing, not even another null.
bool SameGuid(const EFI_GUID* a, const EFI_GUID* b) {
  return a != nullptr && b != nullptr && std::memcmp(a, b, sizeof(EFI_GUID)) == 0;
}
}  // namespace

PeiCore* CurrentPeiCore() { return gCurrentCore; }

PeiCore::PeiCore(Machine& machine, size_t temporaryRamBytes, EFI_BOOT_MODE mode,
                 size_t stackBytes)
    : bootMode(mode),
      machine_(machine),
      temporaryRam_(std::make_unique<TemporaryRam>(temporaryRamBytes, stackBytes)) {
  // Clears the entries that are not assigned below, so an unsupported service is a null pointer
  // and not a stray address.
  std::memset(&block_, 0, sizeof(block_));
  EFI_PEI_SERVICES& t = block_.table;
  t.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  t.Hdr.Revision = (1u << 16) | 70;
  t.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  t.InstallPpi = &SvcInstallPpi;
  t.ReInstallPpi = &SvcReInstallPpi;
  t.LocatePpi = &SvcLocatePpi;
  t.NotifyPpi = &SvcNotifyPpi;
  t.GetBootMode = &SvcGetBootMode;
  t.SetBootMode = &SvcSetBootMode;
  t.GetHobList = &SvcGetHobList;
  t.CreateHob = &SvcCreateHob;
  t.InstallPeiMemory = &SvcInstallPeiMemory;
  t.AllocatePages = &SvcAllocatePages;
  t.AllocatePool = &SvcAllocatePool;
  t.CopyMem = &SvcCopyMem;
  t.SetMem = &SvcSetMem;
  t.ReportStatusCode = &SvcReportStatusCode;
  t.ResetSystem = &SvcResetSystem;
  t.ResetSystem2 = &SvcResetSystem2;
  // From() reads this pointer to get from the table back to the core, so it must be set before any
  // service is called.
  block_.self = this;
  // Services are passed as a pointer to a pointer, so the inner pointer needs storage that lives
  // as long as the core.
  servicesPointer_ = &block_.table;

  // The RAM is page aligned, so HOBs are 8-byte aligned as PI requires.
  const uintptr_t base = temporaryRam_->Base();
  uint8_t* ram = reinterpret_cast<uint8_t*>(base);
  // The IDT address has to fit in 32 bits, because IdtBase() returns it as a uint32_t. The offset
  // of 128 is repeated there and both must change together.
  const uint32_t idtBase = static_cast<uint32_t>(base + 128);
  const EFI_PEI_SERVICES** pointerSlot = Services();
  // PI code on x86 finds the services pointer in the slot just below the IDT base. With a 4-byte
  // UINTN that is base + 124.
  std::memcpy(reinterpret_cast<void*>(idtBase - sizeof(UINTN)), &pointerSlot, sizeof(pointerSlot));

  // Starting the HOB list past this area keeps HOBs from overwriting the slot written above.
  uint8_t* hobStart = ram + kTemporaryRamIdtAreaBytes;
  // The stack (with the guard page below it) is memory in use at the top; the pool
  // grows up to the guard page.
  auto* freeTop = reinterpret_cast<uint8_t*>(temporaryRam_->HeapTop());
  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hobStart);
  std::memset(phit, 0, sizeof(*phit));
  phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  phit->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit->BootMode = bootMode;
  phit->EfiMemoryBottom = base;
  // The top of memory includes the stack while the free top stops below it, so the two fields
  // differ although nothing has been allocated yet.
  phit->EfiMemoryTop = temporaryRam_->StackTop();
  phit->EfiFreeMemoryTop = reinterpret_cast<uintptr_t>(freeTop);
  // The list must be terminated even while it holds only the hand-off HOB, because readers walk it
  // until they meet the end marker.
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hobStart + sizeof(*phit));
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
  phit->EfiEndOfHobList = reinterpret_cast<uintptr_t>(end);
  // Free memory begins directly after the end marker. TryCreateHob keeps this relation each time
  // it moves the marker.
  phit->EfiFreeMemoryBottom = reinterpret_cast<uintptr_t>(end + 1);
  hobList_ = phit;
  (void)idtBase;
  // A core built later replaces an earlier one here, and the earlier one does not come back when
  // the later one is destroyed.
  gCurrentCore = this;
}

PeiCore::~PeiCore() {
  // The check lets an older core be destroyed without detaching a newer one that has taken its
  // place.
  if (gCurrentCore == this) gCurrentCore = nullptr;
}

uint32_t PeiCore::IdtBase() const {
  return static_cast<uint32_t>(temporaryRam_->Base() + 128);
}

// Computed from the hand-off HOB in the simulated RAM itself, so HOBs and pool blocks both reduce
// it.
size_t PeiCore::TemporaryRamFree() const {
  const auto* phit = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(hobList_);
  return static_cast<size_t>(phit->EfiFreeMemoryTop - phit->EfiFreeMemoryBottom);
}

bool PeiCore::InTemporaryRam(uintptr_t address, size_t length) const {
  return temporaryRam_->Contains(address, length);
}

bool PeiCore::IsInstalled(const EFI_GUID& guid) const {
  for (const auto& e : ppis_) {
    if (SameGuid(e.descriptor->Guid, &guid)) return true;
  }
  return false;
}

void PeiCore::Emit(EventKind kind, const EFI_GUID* guid, uint32_t flags, uintptr_t address,
                   uint32_t value) {
  // Without a listener nothing is built or stored, so events raised before onEvent is set are
  // lost.
  if (!onEvent) return;
  Event e{kind, {}, flags, address, value};
  if (guid != nullptr) e.guid = *guid;
  onEvent(e);
}

// ---- PPIs ----
EFI_STATUS PeiCore::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  // Validate the whole list first, so that a bad entry installs nothing.
  size_t count = 0;
  // The loop has no other bound than the terminate flag, so the last descriptor of the list must
  // carry it.
  for (const EFI_PEI_PPI_DESCRIPTOR* d = list;; ++d) {
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || d->Guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    ++count;
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  // All entries enter the database before the first callback runs, so a callback for the first PPI
  // can already locate the last one of the same list.
  for (size_t i = 0; i < count; ++i) {
    // Only the address is kept, so the descriptor must stay valid and unmoved while it is
    // installed. A GUID that is already present is added as a further instance.
    ppis_.push_back(PpiEntry{&list[i], nextSequence_++});
    Emit(EventKind::PpiInstalled, list[i].Guid, list[i].Flags, reinterpret_cast<uintptr_t>(&list[i]),
         0);
  }
  for (size_t i = 0; i < count; ++i) RunCallbackNotifies(&list[i]);
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* oldPpi,
                                 const EFI_PEI_PPI_DESCRIPTOR* newPpi) {
  if (oldPpi == nullptr || newPpi == nullptr || (newPpi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto& e : ppis_) {
    // The old entry is found by descriptor address and not by GUID, so passing an equal copy gives
    // EFI_NOT_FOUND.
    if (e.descriptor == oldPpi) {
      e.descriptor = newPpi;
      // The entry keeps its place, and with it its instance position, but the fresh number makes
      // it due again for dispatch notifications that had already seen the old one.
      e.sequence = nextSequence_++;
      Emit(EventKind::PpiReinstalled, newPpi->Guid, newPpi->Flags,
           reinterpret_cast<uintptr_t>(newPpi), 0);
      RunCallbackNotifies(newPpi);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiCore::LocatePpi(const EFI_GUID* guid, UINTN instance,
                              EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  UINTN seen = 0;
  for (const auto& e : ppis_) {
    if (!SameGuid(e.descriptor->Guid, guid)) continue;
    // Instances count from 0 among the matching entries only. With two matches, instance 1 gives
    // the second and instance 2 falls through to EFI_NOT_FOUND with the outputs untouched.
    if (seen++ == instance) {
      if (descriptor) *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(e.descriptor);
      if (ppi) *ppi = e.descriptor->Ppi;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiCore::NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  size_t count = 0;
  // As in InstallPpi, the full list is checked before anything is registered, and the walk relies
  // on a terminating entry.
  for (const EFI_PEI_NOTIFY_DESCRIPTOR* d = list;; ++d) {
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || d->Guid == nullptr ||
        d->Notify == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    ++count;
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  for (size_t i = 0; i < count; ++i) {
    const EFI_PEI_NOTIFY_DESCRIPTOR* n = &list[i];
    Emit(EventKind::NotifyRegistered, n->Guid, n->Flags, reinterpret_cast<uintptr_t>(n), 0);
    if (n->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) {
      callbackNotifies_.push_back(NotifyEntry{n, 0});
      // Already-installed matches are called now, in installation order.
      std::vector<const EFI_PEI_PPI_DESCRIPTOR*> matches;
      // Matches are copied out first, because a callback may install a PPI and so reallocate ppis_
      // during the iteration.
      for (const auto& e : ppis_) {
        if (SameGuid(e.descriptor->Guid, n->Guid)) matches.push_back(e.descriptor);
      }
      for (const auto* m : matches) Invoke(n, m);
    } else {
      // Sequence numbers start at 1, so a considered value of 0 makes PPIs that are already
      // installed due at the next dispatch point.
      dispatchNotifies_.push_back(NotifyEntry{n, 0});
    }
  }
  return EFI_SUCCESS;
}

void PeiCore::RunCallbackNotifies(const EFI_PEI_PPI_DESCRIPTOR* ppi) {
  // Index loop: a callback may register further notifications.
  for (size_t i = 0; i < callbackNotifies_.size(); ++i) {
    // The descriptor is read into a local because the call may grow callbackNotifies_ and move its
    // entries.
    const EFI_PEI_NOTIFY_DESCRIPTOR* n = callbackNotifies_[i].descriptor;
    if (SameGuid(n->Guid, ppi->Guid)) Invoke(n, ppi);
  }
}

void PeiCore::DispatchPoint() {
  // Passes repeat until one of them invokes nothing, so a PPI installed by a notification is still
  // served in this dispatch point, even for an entry that was visited earlier.
  bool ran = true;
  while (ran) {
    ran = false;
    for (size_t i = 0; i < dispatchNotifies_.size(); ++i) {
      // The window is open below and closed above. With nextSequence_ at 4 and considered at 1,
      // entries 2 and 3 are due.
      const uint64_t upTo = nextSequence_ - 1;
      const uint64_t from = dispatchNotifies_[i].considered;
      // Advanced before the calls, so a PPI installed by one of them has a higher number and stays
      // due for the next pass.
      dispatchNotifies_[i].considered = upTo;
      std::vector<const EFI_PEI_PPI_DESCRIPTOR*> due;
      for (const auto& e : ppis_) {
        if (e.sequence > from && e.sequence <= upTo &&
            SameGuid(e.descriptor->Guid, dispatchNotifies_[i].descriptor->Guid)) {
          due.push_back(e.descriptor);
        }
      }
      for (const auto* d : due) {
        Invoke(dispatchNotifies_[i].descriptor, d);
        ran = true;
      }
    }
  }
}

void PeiCore::Invoke(const EFI_PEI_NOTIFY_DESCRIPTOR* notify, const EFI_PEI_PPI_DESCRIPTOR* ppi) {
  Emit(EventKind::NotifyRun, notify->Guid, notify->Flags, reinterpret_cast<uintptr_t>(notify), 0);
  // The notification's return status is not used, so a failing one does not stop those after it.
  notify->Notify(Services(), const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(notify), ppi->Ppi);
}

// ---- HOBs and pool ----
EFI_STATUS PeiCore::CreateHob(UINT16 type, UINT16 length, VOID** hob) {
  // Counts refusals of all kinds, whether from bad arguments, lack of room or injected failure.
  const EFI_STATUS status = TryCreateHob(type, length, hob);
  if (EFI_ERROR(status)) ++createHobRefusals;
  return status;
}

EFI_STATUS PeiCore::TryCreateHob(UINT16 type, UINT16 length, VOID** hob) {
  // Counted before any check, so a call rejected for its arguments also uses up one step of
  // FailCreateHob.
  ++createHobCalls_;
  if (hob == nullptr) return EFI_INVALID_PARAMETER;
  if (createHobCalls_ == failCreateHobAt_) return EFI_OUT_OF_RESOURCES;
  if (length < sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_INVALID_PARAMETER;
  // Lengths are rounded up to 8 to keep the next HOB aligned: 25 becomes 32. The 32-bit type stops
  // a length near 0xFFFF from wrapping to 0.
  const uint32_t rounded = (static_cast<uint32_t>(length) + 7u) & ~7u;
  // A length of 0xFFF9 would round to 0x10000, which the 16-bit HobLength cannot hold.
  if (rounded > 0xFFF8u) return EFI_OUT_OF_RESOURCES;
  EFI_HOB_HANDOFF_INFO_TABLE* phit = Handoff();
  const EFI_PHYSICAL_ADDRESS at = phit->EfiEndOfHobList;
  // Room is needed for the new HOB and for the end marker that moves up behind it.
  if (at + rounded + sizeof(EFI_HOB_GENERIC_HEADER) > phit->EfiFreeMemoryTop) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The new HOB starts on top of the old end marker, so the list stays contiguous.
  auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(static_cast<uintptr_t>(at));
  std::memset(header, kUninitialisedFill, rounded);
  header->HobType = type;
  header->HobLength = static_cast<UINT16>(rounded);
  header->Reserved = 0;
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(static_cast<uintptr_t>(at + rounded));
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
  phit->EfiEndOfHobList = at + rounded;
  phit->EfiFreeMemoryBottom = at + rounded + sizeof(EFI_HOB_GENERIC_HEADER);
  *hob = header;
  if (type != EFI_HOB_TYPE_MEMORY_POOL) {
    Emit(EventKind::HobCreated, nullptr, 0, static_cast<uintptr_t>(at), type);
  }
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::AllocatePool(UINTN size, VOID** buffer) {
  ++allocationCalls_;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (allocationCalls_ == failAllocationAt_) return EFI_OUT_OF_RESOURCES;
  // Leaves space for the pool header, so the sum below neither wraps in 16 bits nor exceeds the
  // largest HOB length.
  if (size > 0xFFF8u - sizeof(EFI_HOB_MEMORY_POOL)) return EFI_OUT_OF_RESOURCES;
  VOID* hob = nullptr;
  const int savedFail = failCreateHobAt_;
  failCreateHobAt_ = -1;  // pool failures are injected through FailAllocation only
  EFI_STATUS status = CreateHob(EFI_HOB_TYPE_MEMORY_POOL,
                                static_cast<UINT16>(sizeof(EFI_HOB_MEMORY_POOL) + size), &hob);
  // Takes back the count made by TryCreateHob, so FailCreateHob(k) counts only direct CreateHob
  // calls and not pool requests in between.
  --createHobCalls_;
  failCreateHobAt_ = savedFail;
  if (EFI_ERROR(status)) {
    --createHobRefusals;  // a pool refused is not a HOB the module asked for
    return EFI_OUT_OF_RESOURCES;
  }
  *buffer = static_cast<EFI_HOB_MEMORY_POOL*>(hob) + 1;
  Emit(EventKind::PoolAllocated, nullptr, 0, reinterpret_cast<uintptr_t>(*buffer),
       static_cast<uint32_t>(size));
  return EFI_SUCCESS;
}

// ---- the services table entries ----
PeiCore& PeiCore::From(const EFI_PEI_SERVICES** services) {
  // The table is the first member of TableBlock, so its address is also the block's address. This
  // holds only for the core's own table; a copy made elsewhere would have no self pointer behind
  // it.
  const auto* block = reinterpret_cast<const TableBlock*>(*services);
  return *block->self;
}

// The entries from here on adapt the table's calling convention to the methods; those without a
// method of their own do their work directly.
EFI_STATUS EFIAPI PeiCore::SvcInstallPpi(PeiServicesPtr s, const EFI_PEI_PPI_DESCRIPTOR* l) {
  return From(s).InstallPpi(l);
}
EFI_STATUS EFIAPI PeiCore::SvcReInstallPpi(PeiServicesPtr s, const EFI_PEI_PPI_DESCRIPTOR* o,
                                           const EFI_PEI_PPI_DESCRIPTOR* n) {
  return From(s).ReInstallPpi(o, n);
}
EFI_STATUS EFIAPI PeiCore::SvcLocatePpi(PeiServicesPtr s, const EFI_GUID* g, UINTN i,
                                        EFI_PEI_PPI_DESCRIPTOR** d, VOID** p) {
  return From(s).LocatePpi(g, i, d, p);
}
EFI_STATUS EFIAPI PeiCore::SvcNotifyPpi(PeiServicesPtr s, const EFI_PEI_NOTIFY_DESCRIPTOR* l) {
  return From(s).NotifyPpi(l);
}
EFI_STATUS EFIAPI PeiCore::SvcGetBootMode(PeiServicesPtr s, EFI_BOOT_MODE* mode) {
  if (mode == nullptr) return EFI_INVALID_PARAMETER;
  *mode = From(s).bootMode;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PeiCore::SvcSetBootMode(PeiServicesPtr s, EFI_BOOT_MODE mode) {
  PeiCore& core = From(s);
  core.bootMode = mode;
  // The hand-off HOB carries its own copy of the boot mode, and both must change together for
  // readers of the HOB list to agree with GetBootMode.
  core.Handoff()->BootMode = mode;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PeiCore::SvcGetHobList(PeiServicesPtr s, VOID** list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  *list = From(s).hobList_;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PeiCore::SvcCreateHob(PeiServicesPtr s, UINT16 type, UINT16 length, VOID** hob) {
  return From(s).CreateHob(type, length, hob);
}
EFI_STATUS EFIAPI PeiCore::SvcInstallPeiMemory(PeiServicesPtr s, EFI_PHYSICAL_ADDRESS base,
                                               UINT64 length) {
  PeiCore& core = From(s);
  // The request is only recorded. HOBs and pool stay in temporary RAM, and repeated calls add
  // further records.
  core.memoryInstalls.push_back(MemoryInstall{base, length});
  core.Emit(EventKind::MemoryInstalled, nullptr, 0, static_cast<uintptr_t>(base),
            static_cast<uint32_t>(length >> 20));
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PeiCore::SvcAllocatePages(PeiServicesPtr, EFI_MEMORY_TYPE, UINTN,
                                            EFI_PHYSICAL_ADDRESS*) {
  return EFI_OUT_OF_RESOURCES;  // before permanent memory there are no pages to give
}
EFI_STATUS EFIAPI PeiCore::SvcAllocatePool(PeiServicesPtr s, UINTN size, VOID** buffer) {
  return From(s).AllocatePool(size, buffer);
}
// memmove keeps overlapping source and destination ranges correct.
VOID EFIAPI PeiCore::SvcCopyMem(VOID* d, VOID* s, UINTN n) { std::memmove(d, s, n); }
VOID EFIAPI PeiCore::SvcSetMem(VOID* b, UINTN n, UINT8 v) { std::memset(b, v, n); }
EFI_STATUS EFIAPI PeiCore::SvcReportStatusCode(PeiServicesPtr s, EFI_STATUS_CODE_TYPE type,
                                               EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                               const EFI_GUID* callerId,
                                               const EFI_STATUS_CODE_DATA*) {
  PeiCore& core = From(s);
  // The caller's GUID goes only to the event, and the extended data is dropped.
  core.statusCodes.push_back(StatusCodeRecord{type, value, instance});
  core.Emit(EventKind::StatusCode, callerId, type, 0, value);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PeiCore::SvcResetSystem(PeiServicesPtr s) {
  PeiCore& core = From(s);
  VOID* ppi = nullptr;
  if (!EFI_ERROR(core.LocatePpi(&kPeiResetPpiGuid, 0, nullptr, &ppi)) && ppi != nullptr) {
    static_cast<EFI_PEI_RESET_PPI*>(ppi)->ResetSystem(s);
  }
  return EFI_DEVICE_ERROR;  // no reset PPI, or it did not reset
}
VOID EFIAPI PeiCore::SvcResetSystem2(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size,
                                     VOID* data) {
  PeiCore* core = CurrentPeiCore();
  if (core == nullptr) throw BootEnded(BootEnded::Reason::Fault, BootEnded::ResetKind::None, "ResetSystem2 without a core");
  // Emitted before the PPI lookup, so the request shows up even when the reset PPI throws and
  // control never comes back here.
  core->Emit(EventKind::ResetRequested, nullptr, 0, 0, type);
  VOID* ppi = nullptr;
  if (!EFI_ERROR(core->LocatePpi(&kPeiReset2PpiGuid, 0, nullptr, &ppi)) && ppi != nullptr) {
    static_cast<EFI_PEI_RESET2_PPI*>(ppi)->ResetSystem(type, status, size, data);
    // PI: the service does not return. A reset PPI that comes back did not reset.
    throw BootEnded(BootEnded::Reason::Fault, BootEnded::ResetKind::None,
                    "ResetSystem2: the installed reset PPI returned");
  }
  // No reset PPI yet: the platform resets on its own.
  BootEnded::ResetKind kind = type == EfiResetCold ? BootEnded::ResetKind::Cold
                              : type == EfiResetWarm ? BootEnded::ResetKind::Warm
                              : type == EfiResetPlatformSpecific ? BootEnded::ResetKind::Global
                                                                 : BootEnded::ResetKind::None;
  // Both outcomes leave by exception, since the caller expects no return. Shutdown carries the
  // kind None, while a type outside the four known values ends as a Reset with kind None.
  throw BootEnded(type == EfiResetShutdown ? BootEnded::Reason::Shutdown : BootEnded::Reason::Reset,
                  kind, "ResetSystem2 without a reset PPI");
}

}  // namespace sim

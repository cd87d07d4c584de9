/*
 * Builds a complete simulated computer from a board description and the state that survived the
 * previous reset. BuildPlatform creates the devices, claims their I/O ports and memory ranges,
 * attaches the PCI functions and then joins the parts through callbacks. Helpers wire the pieces
 * whose address or presence depends on registers that can change at run time. Construction order
 * matters, because many constructors and callbacks take raw pointers to devices built earlier.
 * Surviving state is applied in between, partly by changing copies of the board settings and
 * partly by writing into finished devices.
 */
#include "sim/platform.h"

#include "sim/devices/dimm_termination.h"

#include <memory>
#include <string>

namespace sim {

namespace {

// Fuse-set registers of 0:0.0: they read what the part was made with and ignore writes.
void SetHostBridgeCapabilities(PciConfigFunction& hostBridge, const HostBridgeCapabilities& caps) {
  // Each pair is a configuration offset and its 32-bit value. Offset 0x54 holds the device enables
  // and is the only one that stays partly writable.
  const std::pair<unsigned, uint32_t> words[] = {
      {0xE4, caps.wordA}, {0xE8, caps.wordB}, {0xEC, caps.wordC}, {0x54, caps.deviceEnables}};
  for (const auto& [reg, value] : words) {
    // The value is placed before the read-only mask is set. In that mask a set bit is protected,
    // so ~0x401E leaves bits 1 to 4 and bit 14 of 0x54 writable.
    hostBridge.Poke(reg, 4, value);
    // The graphics enable (0x54 bit 4) can be turned off; the fuse bits cannot change.
    // The device enables (graphics, the processor root ports, the link-error
    // counter) can be turned off and on; the fuse bits cannot change.
    hostBridge.SetReadOnly(reg, 4, reg == 0x54 ? ~0x0000401Eu : 0xFFFFFFFF);
  }
}

// 0:31.2+0xA0: byte 0xA2 comes back from the resume well; bit 21 tells that DRAM sat
// in self-refresh through the transition.
void SetWarmResetTrace(PowerManagementFunction& pm, const Board& board,
                       const SurvivingState& surviving) {
  constexpr uint32_t kTraceReg = 0xA0;
  constexpr uint32_t kSelfRefreshKept = 1u << 21;
  // The byte lands in bits 16 to 23, which include bit 21. The saved copy of that bit is dropped,
  // because it must describe this transition and not the last one: 0xFF gives 0x00DF0000.
  uint32_t trace = (static_cast<uint32_t>(surviving.pmWarmTraceByte) << 16) & ~kSelfRefreshKept;
  // An S3 resume sets the bit on each board, a warm start only where the board keeps self-refresh.
  // BuildPlatform uses the same condition for the DRAM devices, and the two must agree.
  if (surviving.s3Resume || (surviving.warmStart && board.warmResetKeepsSelfRefresh)) {
    trace |= kSelfRefreshKept;
  }
  // Only byte 0xA2 is replaced; the other three bytes keep what the function already holds.
  pm.Poke(kTraceReg, 4, (pm.Peek(kTraceReg, 4) & 0xFF00FFFF) | trace);
}

// The private-register window answers at the base in 0:31.1+0x10 (a 16 MB block)
// while the bridge's memory decode (+0x04 bit 1) is on.
void WirePrivateRegWindow(SimPlatform& p, const Board& board) {
  SidebandBridgeFunction& bridge = *p.sidebandBridge;
  // With the low 24 bits read-only, the base can move only in steps of 16 MB.
  bridge.SetReadOnly(SidebandBridgeFunction::kWindowBase, 4, 0x00FFFFFF);
  // Places the window and turns decode on before the first access. Otherwise the module has to do
  // both itself through the bridge.
  if (board.privateWindowPlaced) {
    bridge.Poke(SidebandBridgeFunction::kWindowBase, 4, PrivateRegWindow::kBase);
    bridge.Poke(SidebandBridgeFunction::kCommand, 1, 0x02);
  }
  // Remembers the claimed base between calls, with -1 for none. It is shared because the callback
  // outlives this function and may be copied.
  auto claimed = std::make_shared<int64_t>(-1);
  Machine* m = &p.machine;
  PrivateRegWindow* window = p.privateRegs;
  SidebandBridgeFunction* b = &bridge;
  bridge.onWindowChange = [m, window, b, claimed]() {
    // The old range is released first, so a moved window does not go on answering at its former
    // base.
    if (*claimed >= 0) m->ReleaseMmio(static_cast<uint64_t>(*claimed));
    *claimed = -1;
    const uint64_t base = b->Peek(SidebandBridgeFunction::kWindowBase, 4) & 0xFF000000u;
    // With decode off or a base of zero nothing is claimed, and the marker is already back at -1.
    if ((b->Peek(SidebandBridgeFunction::kCommand, 1) & 0x02) == 0 || base == 0) return;
    *claimed = static_cast<int64_t>(base);
    m->ClaimMmio(base, base + PrivateRegWindow::kSize - 1, *window);
  };
  // The pokes above came before the callback was installed, so it is run once by hand to bring the
  // claim in line with the registers.
  bridge.onWindowChange();
}

// The root-port controllers' private ports and their sideband endpoints: each answers
// configuration cycles for every function of its device.
void WireRootPortControllers(SimPlatform& p, const Board& board) {
  // Each pair is a private port and the PCI device number behind it. A controller serves four root
  // ports, so index / 4 selects the pair.
  constexpr std::array<std::pair<uint8_t, uint8_t>, 6> kControllers = {
      {{0xE0, 0x1C}, {0xE1, 0x1C}, {0xE2, 0x1D}, {0xE3, 0x1D}, {0xE4, 0x1B}, {0xC9, 0x1B}}};
  constexpr uint16_t kLaneConfigReg = 0xFC;
  for (size_t k = 0; k < kControllers.size(); ++k) {
    const auto [port, device] = kControllers[k];
    // The strap word is readable at offset 0 of the private port, and the same word decides the
    // function numbers below, so both views agree.
    p.privateRegs->Preset(port, 0x0000, 4, board.hubRootPortStraps[k]);
    p.sidebandBridge->endpoints.deviceWidePorts[port] = device;
    // The device number is shifted into the upper five bits of the device/function byte, giving
    // function 0: 0x1C becomes 0xE0. The two-bit lane setting goes to bits 14 and 15, so 2 is
    // stored as 0x8000.
    p.sidebandBridge->endpoints.SetRegister(port, static_cast<uint8_t>(device << 3), kLaneConfigReg,
                                            static_cast<uint32_t>(board.hubLaneConfig[k] & 3)
                                                << 14);
  }
  // The sub-family has no field of its own in the board and is recognised by the bridge's device
  // ID.
  const bool subFamily2 =
      board.hubBridge.deviceId == HubBridgeIdentity(HubClass::Series1SubFamily2).deviceId;
  // The counts are multiples of four, so 12, 20 and 24 ports use the first three, five or all six
  // controllers.
  const size_t portCount = HubSeriesOf(board.hubBridge) == 2 ? 12 : (subFamily2 ? 24 : 20);
  for (size_t r = 0; r < portCount; ++r) {
    const auto [port, device] = kControllers[r / 4];
    // Each port has one strap nibble, of which the low three bits are the function. With straps
    // 0x3210 on the second controller, port 5 takes nibble 1 and becomes function 1.
    const unsigned function = (board.hubRootPortStraps[r / 4] >> (4 * (r % 4))) & 0x7;
    // Device IDs rise by 2 per port, so port 3 gets 0x8C16.
    auto& rootPort = p.machine.Add<HubRootPortFunction>(
        p.machine, "hub root port " + std::to_string(r), kSimVendorId,
        static_cast<uint16_t>(0x8C10 + 2 * r), board.hubRootPortLinks[r]);
    p.machine.AttachPciFunction(0, device, function, rootPort);
    p.hubRootPorts.push_back(&rootPort);
  }
  // The owner words lie 4 bytes apart, so word 2 is at 0x258.
  for (size_t w = 0; w < board.hubLaneOwners.size(); ++w) {
    constexpr uint8_t kLaneOwnerPort = 0xCF;
    constexpr uint16_t kLaneOwnerWords = 0x250;
    p.privateRegs->Preset(kLaneOwnerPort, static_cast<uint16_t>(kLaneOwnerWords + 4 * w), 4,
                          board.hubLaneOwners[w]);
  }
  // The root ports answer at the controller's device with the function its straps
  // give each port (four bits per port).
  std::vector<PciRootPortSpec> ports = board.processorRootPorts;
  // These are the ports the board describes with something to route to. They use the same strap
  // decoding as above, so the topology and the attached functions have matching addresses.
  for (const auto& [index, spec] : board.hubRootPorts) {
    const size_t k = index / 4;
    // Indexes of 24 and above have no controller and are skipped.
    if (k >= kControllers.size()) continue;
    PciRootPortSpec port;
    port.device = kControllers[k].second;
    port.function = static_cast<uint8_t>((board.hubRootPortStraps[k] >> (4 * (index % 4))) & 7);
    port.port = spec;
    ports.push_back(port);
  }
  p.pci = std::make_unique<PciTopology>(p.machine, ports);
  PciTopology* pci = p.pci.get();
  ProcessorRootPortComplex* complex = p.rootPortComplex.get();
  // The processor's root-port complex is asked first and the topology answers what it leaves. The
  // complex pointer is read once, at wiring time, so the complex must exist before this function
  // runs.
  p.machine.pciRouter = [pci, complex](unsigned bus, unsigned device, unsigned function) {
    if (complex != nullptr) {
      if (Device* found = complex->Route(bus, device, function)) return found;
    }
    return pci->Route(bus, device, function);
  };
}

// The secure-launch register space below the TPM interface dword, the local APIC at
// its default base, and the code module's image where the board places it.
void WireSecureLaunch(SimPlatform& p, const Board& board, const SurvivingState& surviving) {
  const SecureLaunchSettings& s = board.secureLaunch;
  // The status registers start from the saved value only when the reset kept them, and otherwise
  // from the board's setting.
  p.secureLaunch = &p.machine.Add<SecureLaunchSpace>(
      p.machine, s, surviving.secureLaunchStatusKept ? surviving.secureLaunchStatus : s.status);
  p.machine.ClaimMmio(SecureLaunchSpace::kBase, SecureLaunchSpace::kBase + SecureLaunchSpace::kBytes - 1,
                      *p.secureLaunch);
  ProcessorModel* processor = p.processor.get();
  processor->ConnectSecureLaunch(*p.secureLaunch, s);
  p.localApic = &p.machine.Add<LocalApic>(*p.secureLaunch, s, [processor]() {
    // Bits 10 and 11 of the APIC base MSR are the x2APIC and global enables. Both must be set for
    // x2APIC mode, and the lambda reads the MSR anew at each query.
    return (processor->ApicBaseMsr() & 0xC00) == 0xC00;
  });
  p.machine.ClaimMmio(LocalApic::kBase, LocalApic::kBase + 0xFFF, *p.localApic);
  LocalApic* apic = p.localApic;
  // Commands written through the x2APIC register reach the same local APIC object as those written
  // through memory.
  processor->x2ApicCommand = [apic](uint32_t command) { apic->Deliver(command, false); };
  // An address of zero means that the board has no code module, and codeModule is then not
  // assigned.
  if (s.moduleAddress != 0) {
    p.codeModule = &p.machine.Add<RegisterFile>("code module", size_t{s.moduleSizeDwords} * 4);
    p.codeModule->Poke(0x0C, 4, s.moduleHeaderMatch);
    p.codeModule->Poke(0x18, 4, s.moduleSizeDwords);
    // The end of a claimed range is inclusive. A size of 0x100 dwords covers 0x400 bytes, so the
    // last offset is 0x3FF.
    p.machine.ClaimMmio(s.moduleAddress, s.moduleAddress + uint64_t{s.moduleSizeDwords} * 4 - 1,
                        *p.codeModule);
  }
}

// The HPET answers at the block 0:31.1+0x60 selects while its decode bit is set.
void WireHpetSelect(SimPlatform& p, const Board& board) {
  SidebandBridgeFunction& bridge = *p.sidebandBridge;
  // Written before the callback exists, so the final call in this function makes the first claim.
  bridge.Poke(SidebandBridgeFunction::kHpetSelect, 1, board.hpetSelectAtPowerOn);
  auto claimed = std::make_shared<int64_t>(-1);
  Machine* m = &p.machine;
  HpetTimer* hpet = p.hpet;
  SidebandBridgeFunction* b = &bridge;
  // Follows the same release-then-claim pattern as the private-register window, with its own
  // marker.
  bridge.onHpetSelectChange = [m, hpet, b, claimed]() {
    if (*claimed >= 0) m->ReleaseMmio(static_cast<uint64_t>(*claimed));
    *claimed = -1;
    const uint64_t select = b->Peek(SidebandBridgeFunction::kHpetSelect, 1);
    // Bit 7 is the decode enable, and the low two bits choose one of four blocks 4 KB apart. A
    // select value of 0x82 puts the timer at kBase + 0x2000.
    if ((select & 0x80) == 0) return;
    *claimed = static_cast<int64_t>(HpetTimer::kBase + 0x1000 * (select & 3));
    m->ClaimMmio(static_cast<uint64_t>(*claimed), static_cast<uint64_t>(*claimed) + HpetTimer::kBytes - 1,
                 *hpet);
  };
  bridge.onHpetSelectChange();
}

// The function behind private port 0xB8, and 0:31.7, which the fabric can disable
// (port 0xBC, 0x31C bit 8).
void WirePolicyPhaseFunctions(SimPlatform& p, const Board& board) {
  p.portB8 = &p.machine.Add<PortB8Function>(board.portB8InUseBits);
  p.privateRegs->AttachPort(PortB8Function::kPort, *p.portB8);
  p.function31_7 = &p.machine.Add<Function31_7>(p.machine, board.function31_7.vendorId,
                                                board.function31_7.deviceId,
                                                board.function31_7DecodedAt);
  PrivateRegWindow* regs = p.privateRegs;
  // The disable bit is read from the private register at each query, so a later write to it takes
  // effect without any rewiring.
  p.function31_7->disabled = [regs]() { return (regs->Peek(0xBC, 0x31C, 4) & (1u << 8)) != 0; };
  // The object exists either way, but without this call it does not answer in PCI configuration
  // space.
  if (board.function31_7Present) p.machine.AttachPciFunction(0, 31, 7, *p.function31_7);
}

// The processor root-port complex, its endpoints and the link-error counter; the
// endpoint reset follows the board's GPIO pad.
void WireProcessorRootPorts(SimPlatform& p, const Board& board) {
  // Without a complex the pointer stays null, which the router set up in WireRootPortControllers
  // allows for.
  if (!board.processorRootPortComplex) return;
  const ProcessorRootPortSettings& settings = *board.processorRootPortComplex;
  PciConfigFunction* hostBridge = p.hostBridge;
  p.rootPortComplex = std::make_unique<ProcessorRootPortComplex>(
      p.machine, settings, [hostBridge]() { return static_cast<uint32_t>(hostBridge->Peek(0x54, 4)); });
  p.rootPortComplex->Attach();
  if (!settings.resetWired) return;
  // Looks the pad up by its private port, so the GPIO communities must be registered before this
  // function is called.
  GpioCommunity* community = p.Gpio(settings.resetCommunityPort);
  if (community == nullptr) return;
  const unsigned group = settings.resetGroup, pad = settings.resetPad;
  const bool active = settings.resetActiveHigh;
  // The pad details are captured by value, because the settings belong to the caller's board. On
  // an active-low pad the reset counts as asserted while the output level is low.
  p.rootPortComplex->endpointResetAsserted = [community, group, pad, active]() {
    return community->OutputLevel(group, pad) == active;
  };
}

}  // namespace

std::unique_ptr<SimPlatform> BuildPlatform(const Board& board, const SurvivingState& surviving) {
  // Allocated on the heap before any wiring, so pointers to the machine and to other members stay
  // valid when the platform is handed to the caller.
  auto p = std::make_unique<SimPlatform>();
  Machine& m = p->machine;
  m.timeStampHz = board.timeStampHz;

  p->progress = &m.Add<ProgressPorts>(m);
  m.ClaimIo(0x80, 0x81, *p->progress);
  p->picMaster = &m.Add<InterruptController>("pic-master");
  m.ClaimIo(0x20, 0x21, *p->picMaster);
  p->picSlave = &m.Add<InterruptController>("pic-slave");
  m.ClaimIo(0xA0, 0xA1, *p->picSlave);
  p->resetControl = &m.Add<ResetControl>();
  p->resetControl->value = board.resetControlPreset;
  m.ClaimIo(0xCF9, 0xCF9, *p->resetControl);

  // Working copies, because the surviving state below overrides parts of what the const board
  // describes.
  ProcessorSettings processor = board.processor;
  SpiFlashSettings spiFlash = board.spiFlash;
  if (surviving.resetSettingsKept) {
    spiFlash.processorStrapWord = surviving.strapWord;
    spiFlash.processorStrapValid = surviving.strapValid;
    // The lock carries over only if it was set before the reset and this flash model keeps locks
    // through one.
    spiFlash.processorStrapLocked = surviving.strapLocked && spiFlash.strapLockSurvivesReset;
    // The core ratio needs a warm start in addition to kept settings; otherwise the board's preset
    // applies.
    if (surviving.warmStart) processor.coreRatioMsrPreset = surviving.coreRatioMsr;
  }
  // The processor reads its strap at reset: threading strapped off leaves one thread
  // per core visible.
  if (spiFlash.processorStrapValid && (spiFlash.processorStrapWord & 1) != 0) {
    processor.threadsPerCore = 1;
  }
  // Built after the strap adjustment, and before the host bridge, which takes one of the
  // processor's mailboxes.
  p->processor = std::make_unique<ProcessorModel>(m, processor);
  // The memory controller's registers sit in the host bridge's MC window; earlier
  // boot code has already opened that window at the board's base.
  p->memoryController = &m.Add<MemoryControllerWindow>(m, board.memoryController);
  p->dramStore = &m.Add<DramStore>(m, *p->memoryController, board.dramStore);
  // The saved memory contents return only after a warm start or an S3 resume.
  if (surviving.warmStart || surviving.s3Resume) p->dramStore->SetContents(surviving.dramContents);
  HostBridgeSettings hostBridgeModel = board.hostBridgeModel;
  // A zero preset means that the board did not choose one. The window base with enable bit 0 set
  // is used then, so the bridge points at the memory controller created above.
  if (hostBridgeModel.mcBarPreset == 0)
    hostBridgeModel.mcBarPreset = board.memoryController.windowBase | 1;
  p->hostBridge = &m.Add<HostBridgeFunction>(
      m, board.hostBridge.vendorId, board.hostBridge.deviceId, board.hostBridge.revision,
      hostBridgeModel, p->processor->Mailbox(1), p->memoryController);
  m.AttachPciFunction(0, 0, 0, *p->hostBridge);
  DramStore* store = p->dramStore;
  // The low DRAM range is claimed once the top of low memory is reported, since its size is
  // unknown before that.
  p->hostBridge->onTopOfLowMemory = [store](uint64_t top) { store->ClaimLowRange(top); };
  SetHostBridgeCapabilities(*p->hostBridge, board.hostBridgeCapabilities);
  p->hubBridge = &m.Add<LpcBridgeFunction>("hub-bridge 0:31.0", board.hubBridge.vendorId,
                                           board.hubBridge.deviceId, board.hubBridge.revision);
  m.AttachPciFunction(0, 31, 0, *p->hubBridge);

  p->acpi = &m.Add<AcpiIoBlock>(m);
  p->acpi->watchdogTickPs = board.watchdogTickPs;
  // Restored before the time hook is added, so the first check already sees the watchdog as it was
  // before the reset.
  p->acpi->RestoreWatchdog(surviving.watchdog);
  AcpiIoBlock* acpi = p->acpi;
  m.OnTimeAdvanced([acpi]() { acpi->CheckWatchdog(); });
  p->pmMmio = &m.Add<PmMmioBlock>(board.pmFusedStatus);
  p->pmMmio->Poke(PmMmioBlock::kPlatformControl, 4,
                  surviving.resetSettingsKept ? surviving.pmPlatformControl : board.pmPlatformControl);
  p->pmMmio->platformControlUnreadable = board.pmPlatformControlUnreadable;
  if (surviving.pmHubFunctionDone) {
    p->pmMmio->Poke(PmMmioBlock::kHubFunctionControl, 4, PmMmioBlock::kHubFunctionDone);
  }
  // Created even when the board hides it, because the reset control and the trace setup below use
  // the object directly.
  p->powerManagement = &m.Add<PowerManagementFunction>(
      m, *p->acpi, *p->pmMmio, board.powerManagement.vendorId, board.powerManagement.deviceId,
      board.acpiIoBase, board.pmMmioBase, board.pmMmioDecoded);
  if (board.powerManagementPresent) {
    m.AttachPciFunction(0, 31, 2, *p->powerManagement);
  } else {
    // Nothing answers: no configuration space and neither block decoded.
    m.ReleaseIo(board.acpiIoBase & 0xFF00);
    m.ReleaseMmio(board.pmMmioBase & 0xFFFF0000u);
  }
  SetWarmResetTrace(*p->powerManagement, board, surviving);
  PowerManagementFunction* pm = p->powerManagement;
  // Connects port 0xCF9 with bit 20 of the power-management reset register, which is read when the
  // reset control asks.
  p->resetControl->globalResetRequested = [pm]() {
    return (pm->Peek(PowerManagementFunction::kResetControl, 4) & (1u << 20)) != 0;
  };

  // Gets the adjusted flash settings, so the controller starts with the strap word that survived
  // the reset.
  p->spi = &m.Add<SpiController>(m, spiFlash);
  p->spiController = &m.Add<SpiConfigFunction>(
      m, *p->spi, board.spiController.vendorId, board.spiController.deviceId,
      board.spiController.revision, board.spiFlash);
  p->spi->Connect(*p->acpi, *p->spiController);
  m.AttachPciFunction(0, 31, 5, *p->spiController);

  p->smbus = &m.Add<SmbusHost>(m);
  p->smbusController =
      &m.Add<SmbusConfigFunction>(m, *p->smbus, board.smbus.identity.vendorId,
                                  board.smbus.identity.deviceId, board.smbus.identity.revision);
  m.AttachPciFunction(0, 31, 4, *p->smbusController);
  p->smbusController->PowerOn(board.smbus.ioBase, board.smbus.decodeAtPowerOn,
                              board.smbus.hostConfigAtPowerOn);
  p->spdEeproms = std::make_unique<SpdEeproms>();
  for (const auto& [address, image] : board.memoryCallbacks.spdImages) {
    // The board lists 8-bit bus addresses with the read/write bit at the bottom, while the images
    // are keyed by the 7-bit address: 0xA0 becomes 0x50.
    p->spdEeproms->images[address >> 1] = image;
  }
  p->smbus->AddSlave(*p->spdEeproms);
  p->arp = std::make_unique<ArpResponder>();
  p->arp->devices = board.smbus.arpDevices;
  p->smbus->AddSlave(*p->arp);

  p->privateRegs = &m.Add<PrivateRegWindow>();
  // The hub series decides which communities exist and on which private ports. They must be in
  // place before the processor root ports look up their reset pad.
  for (const GpioCommunityLayout& layout : GpioCommunitiesOfSeries(HubSeriesOf(board.hubBridge))) {
    GpioCommunity& community = m.Add<GpioCommunity>(m, layout.port, layout.groups);
    p->privateRegs->AttachPort(layout.port, community);
    p->gpioCommunities.push_back(&community);
  }
  p->sidebandBridge =
      &m.Add<SidebandBridgeFunction>(board.sidebandBridge.vendorId, board.sidebandBridge.deviceId,
                                     board.sidebandBridge.revision, board.sidebandBridgeHidden);
  m.AttachPciFunction(0, 31, 1, *p->sidebandBridge);
  // Needs both the private-register window and the sideband bridge, and so comes after the two.
  WirePrivateRegWindow(*p, board);
  // Must stay ahead of the next call, which stores the complex pointer in the PCI router.
  WireProcessorRootPorts(*p, board);
  WireRootPortControllers(*p, board);
  p->hostBridge->LinkBlock().AttachHub(*p->privateRegs);
  p->graphics = &m.Add<InternalGraphicsFunction>(m, *p->hostBridge, board.internalGraphics);
  m.AttachPciFunction(0, 2, 0, *p->graphics);
  p->upperCmos = &m.Add<UpperCmos>();
  p->upperCmos->bytes[0x7C] = board.internalGraphics.cmosPanelFlag;
  m.ClaimIo(0x72, 0x73, *p->upperCmos);
  p->device23 = &m.Add<Device23Function>(board.device23.vendorId, board.device23.deviceId,
                                         board.device23FittedUnits);
  if (board.device23Present) m.AttachPciFunction(0, 23, 0, *p->device23);
  p->rtc = &m.Add<RtcCmos>();
  m.ClaimIo(0x74, 0x75, *p->rtc);
  if (board.rtcPowerLost) {
    // Sets bit 2 of the general status and leaves the other bits of the byte as they were.
    p->powerManagement->Poke(PowerManagementFunction::kGeneralStatus, 1,
                             p->powerManagement->Peek(PowerManagementFunction::kGeneralStatus, 1) |
                                 0x04);
  }
  p->hpet = &m.Add<HpetTimer>(m, board.hpetCounterStart, board.hpetEnabledAtStart);
  WireHpetSelect(*p, board);
  WirePolicyPhaseFunctions(*p, board);
  p->mgmt = std::make_unique<MgmtController>(m, board.mgmt);
  // Without a TPM neither the object nor its memory claim is made.
  if (board.tpm.present) {
    p->tpm = &m.Add<TpmCrb>(board.tpm);
    m.ClaimMmio(TpmCrb::kBase, TpmCrb::kBase + TpmCrb::kBytes - 1, *p->tpm);
  }
  WireSecureLaunch(*p, board, surviving);
  p->tpmPlatformControl = &m.Add<TpmPlatformControl>(board.tpm.platformControl);
  m.ClaimMmio(TpmPlatformControl::kAddress, TpmPlatformControl::kAddress + 3,
              *p->tpmPlatformControl);
  p->memoryOps = std::make_unique<MemoryPlatformOps>(m, board.memoryCallbacks);
  if (surviving.mailboxSettingsKept) p->memoryOps->mailboxData = surviving.mailboxMemorySettings;
  // The completion marker is put back only after a warm start, so other starts do not show the
  // mark of an earlier memory setup.
  if (surviving.warmStart) {
    p->memoryController->Poke(MemoryControllerWindow::kCompletionMarker, 8,
                              surviving.mcCompletionMarker);
  }
  std::array<std::vector<uint8_t>, DramTimingRules::kSlots> spd;
  for (unsigned slot = 0; slot < DramTimingRules::kSlots; ++slot) {
    // Slots are numbered in pairs, so slot 3 asks for the image of (1, 1).
    spd[slot] = BoardSpdImage(board, slot / 2, slot % 2);
  }
  p->timingRules = std::make_unique<DramTimingRules>(*p->memoryController, std::move(spd));

  p->dramEyes = std::make_unique<DramEyes>();
  p->dramEyes->writeReference = board.dramEyes.writeReference;
  p->dramEyes->readReference = board.dramEyes.readReference;
  // The seed also feeds the sense amplifiers below, so one board value governs both.
  p->dramEyes->SetFromSeed(board.eyeSeed);
  p->ddrIo = std::make_unique<DdrIo>(*p->memoryController, board.ddrIo, board.dramKind);
  p->ddrIo->RememberReadings(surviving.ddrIoClocks);
  // Both masks come from the populated slots, so the test engine knows which ranks exist in each
  // channel.
  const uint8_t ranks[kSimChannels] = {BoardRankMask(board, 0), BoardRankMask(board, 1)};
  p->testEngine = std::make_unique<TestEngine>(*p->memoryController, *p->ddrIo, *p->dramEyes,
                                               board.testEngine, ranks);
  p->memoryController->Attach(*p->ddrIo);
  p->memoryController->Attach(*p->testEngine);
  p->compLoop = std::make_unique<CompLoop>(*p->memoryController, board.compLoop);
  p->memoryController->Attach(*p->compLoop);
  p->senseAmps = std::make_unique<SenseAmps>(*p->memoryController, *p->ddrIo);
  p->senseAmps->SetFromSeed(board.eyeSeed);
  p->memoryController->Attach(*p->senseAmps);
  p->dataPath =
      std::make_unique<DramDataPath>(*p->memoryController, *p->ddrIo, *p->dramEyes, board.dramEyes);
  DramDataPath* path = p->dataPath.get();
  // The store asks the data path which bits fail for a lane, which ties stored data to the
  // modelled timing without the store knowing the path's type.
  p->dramStore->dataErrors = [path](unsigned ch, unsigned rank, unsigned lane, bool write) {
    return path->FailingBits(ch, rank, lane, write);
  };
  p->dram = std::make_unique<DramDevices>(m, *p->memoryController, board.dram);
  DramDevices* dram = p->dram.get();
  p->memoryOps->onDramResetPin = [dram](uint32_t level) { dram->OnResetPin(level); };
  // The write reference each DDR4 device applies, on the one offset scale of the data
  // eyes: range-1 value 13 is 0, range 2 lies 23 steps below range 1.
  DdrIo* io = p->ddrIo.get();
  dram->onVrefDq = [io](unsigned ch, unsigned rank, unsigned device, uint8_t bits) {
    const int value = bits & 0x3F;
    // Bit 6 selects range 2. Its offset is 36 = 13 + 23, so range-1 value 20 and range-2 value 43
    // both give 7.
    io->dramVrefDq[ch][rank][device] = (bits & 0x40) != 0 ? value - 36 : value - 13;
  };
  dram->onDriverStrength = [io](unsigned ch, unsigned rank, int driver) {
    io->dramDriver[ch][rank] = driver;
  };
  // The termination every rank sees, whenever a mode register of its channel changes.
  dram->onModeRegister = [io, dram](unsigned ch, unsigned) {
    // All ranks of the channel are recomputed, because the termination seen by one rank is derived
    // from the settings of the whole channel.
    for (unsigned r = 0; r < kSimRanks; ++r) {
      const auto knobs = DimmTerminationKnobs(dram->settings.type, dram->ranks[ch], r);
      for (unsigned i = 0; i < kDimmTerminationKnobs; ++i) io->dimmTermination[ch][r][i] = knobs[i];
    }
  };
  p->memoryOps->onDramSupplyChange = [dram](uint32_t mv) { dram->OnSupplyChange(mv); };
  if (surviving.s3Resume || (surviving.warmStart && board.warmResetKeepsSelfRefresh)) {
    // Uses the same condition as the self-refresh bit in SetWarmResetTrace, so the reported trace
    // matches what the devices kept.
    dram->KeepThroughSelfRefresh(surviving.dramRanks);
  }
  p->dramEyes->modelWriteCycles = board.dramEyes.modelWriteCycles;
  p->dramEyes->casLatency = [dram](unsigned ch) { return dram->ReadLatency(ch); };
  const std::vector<uint8_t>& groups = board.memoryCallbacks.laneGroupMaps;
  for (unsigned ch = 0; ch < kSimChannels; ++ch) {
    for (unsigned b = 0; b < 8; ++b) {
      // Runs from half 1 down to half 0, so half 0 wins if a lane's bit is set in both maps.
      for (unsigned half = 2; half-- > 0;) {
        // Each channel has 12 map bytes, and the first two are the clock halves: channel 1, half 1
        // reads byte 13. A short table leaves the remaining lanes at their earlier value.
        const size_t at = 12 * ch + half;
        if (at < groups.size() && ((groups[at] >> b) & 1) != 0) io->lpddrClockHalf[ch][b] = half;
      }
    }
  }
  // Takes the DRAM devices as well as the eyes and the I/O block, so it can only be built after
  // all three.
  p->writeLeveling =
      std::make_unique<WriteLevelingFeedback>(*p->memoryController, *io, *p->dramEyes, *dram);
  p->memoryController->Attach(*p->writeLeveling);
  LpddrCaBoardMaps maps;
  maps.laneGroupMaps = board.memoryCallbacks.laneGroupMaps;
  maps.byteLaneMaps = board.memoryCallbacks.byteLaneMaps;
  // The device width of each channel is taken from its first DIMM; a second one is not consulted.
  for (unsigned ch = 0; ch < kSimChannels; ++ch) maps.deviceWidth[ch] = board.dram.dimms[ch][0].deviceWidth;
  p->caFeedback = std::make_unique<LpddrCaFeedback>(*p->memoryController, *p->ddrIo, *p->dramEyes,
                                                    *dram, maps);
  return p;
}

GpioCommunity* SimPlatform::Gpio(uint8_t port) const {
  // Returns the first community on that private port, or null if the series has none there, which
  // callers must check.
  for (GpioCommunity* community : gpioCommunities) {
    if (community->Port() == port) return community;
  }
  return nullptr;
}

uint8_t BoardRankMask(const Board& board, unsigned channel) {
  uint8_t mask = 0;
  for (const DimmSlot& slot : board.dimmSlots) {
    if (!slot.populated || slot.channel != channel) continue;
    const unsigned ranks = board.dram.dimms[channel][slot.dimm].ranks;
    // Each DIMM owns two mask bits and ranks beyond the second are ignored. Two ranks in DIMM 0
    // and one in DIMM 1 give bits 0, 1 and 2, a mask of 7.
    for (unsigned i = 0; i < ranks && i < 2; ++i) mask |= 1u << (2 * slot.dimm + i);
  }
  return mask;
}

}  // namespace sim

#include "sim/platform.h"

namespace sim {

std::unique_ptr<SimPlatform> BuildPlatform(const Board& board, const SurvivingState&) {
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

  p->processor = std::make_unique<ProcessorModel>(m, board.processor);
  // The controller's registers answer inside the host bridge's MC window. Unless the
  // board says otherwise, earlier boot code left that window open at the
  // controller's base.
  p->memoryController = &m.Add<MemoryControllerWindow>(m, board.memoryController);
  p->dram = &m.Add<DramStore>(m, *p->memoryController, board.dram);
  HostBridgeSettings hostBridge = board.hostBridgeModel;
  if (hostBridge.mcBarPreset == 0 && !hostBridge.barsLocked) {
    hostBridge.mcBarPreset = board.memoryController.windowBase | 1u;
  }
  p->hostBridge = &m.Add<HostBridgeFunction>(m, board.hostBridge.vendorId,
                                             board.hostBridge.deviceId, board.hostBridge.revision,
                                             hostBridge, p->processor->Mailbox(1),
                                             *p->memoryController);
  m.AttachPciFunction(0, 0, 0, *p->hostBridge);
  p->hubBridge = &m.Add<PciConfigFunction>("hub-bridge 0:31.0", board.hubBridge.vendorId,
                                           board.hubBridge.deviceId, board.hubBridge.revision);
  m.AttachPciFunction(0, 31, 0, *p->hubBridge);

  p->acpi = &m.Add<AcpiIoBlock>(m);
  p->powerManagement = &m.Add<PowerManagementFunction>(
      m, *p->acpi, board.powerManagement.vendorId, board.powerManagement.deviceId,
      board.acpiIoBase);
  m.AttachPciFunction(0, 31, 2, *p->powerManagement);

  p->spiController = &m.Add<PciConfigFunction>("spi 0:31.5", board.spiController.vendorId,
                                               board.spiController.deviceId,
                                               board.spiController.revision);
  p->spiController->DefineMemoryBar(0x10, 0x1000);
  m.AttachPciFunction(0, 31, 5, *p->spiController);

  p->privateRegs = &m.Add<PrivateRegWindow>();
  m.ClaimMmio(PrivateRegWindow::kBase, PrivateRegWindow::kBase + PrivateRegWindow::kSize - 1,
              *p->privateRegs);
  p->sidebandBridge =
      &m.Add<SidebandBridgeFunction>(board.sidebandBridge.vendorId, board.sidebandBridge.deviceId,
                                     board.sidebandBridge.revision, board.sidebandBridgeHidden);
  m.AttachPciFunction(0, 31, 1, *p->sidebandBridge);
  p->hpet = &m.Add<HpetTimer>(m, board.hpetCounterStart);
  m.ClaimMmio(HpetTimer::kBase, HpetTimer::kBase + HpetTimer::kBytes - 1, *p->hpet);
  p->memoryOps = std::make_unique<MemoryPlatformOps>(m, board.memoryCallbacks);
  return p;
}

}  // namespace sim

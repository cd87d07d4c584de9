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

  p->hostBridge = &m.Add<PciConfigFunction>("host-bridge 0:0.0", board.hostBridge.vendorId,
                                            board.hostBridge.deviceId, board.hostBridge.revision);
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
  p->memoryController = &m.Add<MemoryControllerWindow>(m, board.memoryController);
  const uint32_t mcBase = board.memoryController.windowBase;
  m.ClaimMmio(mcBase, mcBase + MemoryControllerWindow::kWindowBytes - 1, *p->memoryController);
  p->hpet = &m.Add<HpetTimer>(m, board.hpetCounterStart);
  m.ClaimMmio(HpetTimer::kBase, HpetTimer::kBase + HpetTimer::kBytes - 1, *p->hpet);
  p->memoryOps = std::make_unique<MemoryPlatformOps>(m, board.memoryCallbacks);
  p->dram = std::make_unique<DramDevices>(m, *p->memoryController, board.dram);
  DramDevices* dram = p->dram.get();
  p->memoryOps->onDramResetPin = [dram](uint32_t level) { dram->OnResetPin(level); };
  p->memoryOps->onDramSupplyChange = [dram](uint32_t mv) { dram->OnSupplyChange(mv); };
  p->vrefGenerator = std::make_unique<VrefGenerator>(m, *p->memoryController, board.vrefGenerator);
  return p;
}

}  // namespace sim

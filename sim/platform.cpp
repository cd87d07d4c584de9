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

  p->dramEyes = std::make_unique<DramEyes>();
  p->dramEyes->SetFromSeed(board.eyeSeed);
  p->ddrIo = std::make_unique<DdrIo>(*p->memoryController, board.ddrIo, board.dramKind);
  const uint8_t ranks[kSimChannels] = {BoardRankMask(board, 0), BoardRankMask(board, 1)};
  p->testEngine = std::make_unique<TestEngine>(*p->memoryController, *p->ddrIo, *p->dramEyes,
                                               board.testEngine, ranks);
  p->memoryController->Attach(*p->ddrIo);
  p->memoryController->Attach(*p->testEngine);
  return p;
}

uint8_t BoardRankMask(const Board& board, unsigned channel) {
  uint8_t mask = 0;
  for (const DimmSlot& slot : board.dimmSlots) {
    if (!slot.populated || slot.channel != channel) continue;
    for (unsigned i = 0; i < board.ranksPerDimm && i < 2; ++i) mask |= 1u << (2 * slot.dimm + i);
  }
  return mask;
}

}  // namespace sim

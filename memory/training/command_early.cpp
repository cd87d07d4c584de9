#include "memory/training/command_early.h"

#include "memory/training/lpddr_ca_training.h"

StepStatus TrainCommandEarly(MemoryInitContext* ctx) {
  if (ctx->Outputs.MemoryType == Lpddr3) return TrainLpddrCa(ctx);
  return StepSuccess;
}

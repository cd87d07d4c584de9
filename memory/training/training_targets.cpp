/*
 * Looks up a parameter's margin target in the pass's table copy, or in the built-in table when
 * there is no copy, and adjusts it to the memory in use. Additions for data rate, raw card and
 * processor class come first, the DDR4 scaling after them. A missing row or a column above 2 gives
 * 0.
 */
#include "memory/training/training_targets.h"

#include "memory/core/step_engine.h"
#include "memory/training/margin_param.h"

namespace {

constexpr UINT32 kWriteVrefHighRate = 1867;
constexpr UINT32 kWriteVrefHighRateAdd = 160;
constexpr UINT32 kWriteVrefRawCard5Add = 100;
constexpr UINT8 kRawCard5 = 5;
constexpr UINT32 kClassBColumn1Add = 120;

bool RawCard5Present(const MemoryInitContext* ctx) {
  for (const ChannelOutputRecord& c : ctx->Outputs.Controller.Channels) {
    if (c.Status != StatusPresent) continue;
    for (const DimmOutputRecord& d : c.Dimms) {
      if (d.Status == StatusPresent && d.RawCard == kRawCard5) return true;
    }
  }
  return false;
}

}  // namespace

UINT16 GetTrainingTargetValue(MemoryInitContext* ctx, UINT8 param, UINT8 column) {
  if (column > 2) return 0;
  // Outside a run (no pass copy) the table the passes start from stands in.
  const VOID* pass = ctx->RegisterShadowPtr != nullptr ? ctx->RegisterShadowPtr->TargetTable : nullptr;
  const TrainingTargetRow* rows =
      pass != nullptr ? static_cast<const TrainingTargetRow*>(pass) : kTrainingTargetTable;
  UINT32 value = 0;
  bool found = false;
  for (UINT32 i = 0; i < kTrainingTargetRows; ++i) {
    const TrainingTargetRow& row = rows[i];
    if (row.MarginParam == param) {
      value = row.Values[column];
      found = true;
      break;
    }
  }
  if (!found) return 0;
  const MemoryOutputs& out = ctx->Outputs;
  if (column < 2) {
    if (param == WriteVref) {
      if (out.DataRate > kWriteVrefHighRate) value += kWriteVrefHighRateAdd;
      if (out.MemoryType == Ddr3 && RawCard5Present(ctx)) value += kWriteVrefRawCard5Add;
    }
    if (column == 1 && ctx->Inputs.ProcessorClassB == 1) value += kClassBColumn1Add;
  }
  // Scaling follows the additions, so they shrink too: a row value of 300 plus 160 for the data
  // rate becomes 460 * 10 / 25 = 184. Column 2 is scaled although it gets no additions.
  if (param == WriteVref && out.MemoryType == Ddr4) value = value * 10 / 25;
  return static_cast<UINT16>(value > 0xFFFF ? 0xFFFF : value);
}

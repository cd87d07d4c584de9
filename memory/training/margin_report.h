// The margin report: rank by rank, how far each trained setting can move before the
// test-pattern engine sees errors, kept as whole steps in the channel records'
// margin-report fields. No trained setting changes.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

StepStatus ReportRankMargins(MemoryInitContext* ctx);

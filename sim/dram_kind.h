// The DRAM family of a simulated board's memory.
#pragma once

namespace sim {

enum class DramKind { Ddr4, Ddr3, Lpddr3 };
const char* DramKindName(DramKind kind);

}  // namespace sim

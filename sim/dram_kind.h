// The DRAM family of a simulated board's memory.
#pragma once

namespace sim {

enum class DramKind { Ddr4 = 0, Ddr3 = 1, Lpddr3 = 2 };
const char* DramKindName(DramKind kind);

}  // namespace sim

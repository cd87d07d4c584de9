// Packed record members are unaligned: a check copies them out first, since binding
// a reference to one (as the check macros do) is not allowed.
#pragma once

namespace memtest {
template <typename T>
T Val(T v) {
  return v;
}
}  // namespace memtest

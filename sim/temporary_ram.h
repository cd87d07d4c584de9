// The temporary RAM the earlier boot phase hands to the PEI phase (the processor's
// cache used as RAM), mapped in the host process at the address a board gives it, so
// that the pointers the module keeps are the addresses the hand-off HOB describes and
// every run sees the same ones. From the bottom up:
//
//   [IDT area | HOB list and pool, growing up ... | (slack) | guard page | stack, growing down]
//
// The HOB list and pool get exactly the bytes asked for; the slack up to the next page
// boundary is neither pool nor stack.
// The guard page is mapped without access, so a stack that grows into the pool stops
// at the fault instead of overwriting it. The stack is painted before a boot runs on
// it; the deepest word no longer holding the paint is the boot's peak stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace sim {

// Where the earlier boot phase leaves the temporary RAM on these boards.
constexpr uintptr_t kTemporaryRamBase = 0xFEF00000;
constexpr size_t kTemporaryRamIdtAreaBytes = 256;  // a small IDT at +128, the services pointer below it

class TemporaryRam {
 public:
  // `heapBytes` for the HOB list and pool, `stackBytes` for the stack.
  TemporaryRam(size_t heapBytes, size_t stackBytes, uintptr_t base = kTemporaryRamBase);
  ~TemporaryRam();
  TemporaryRam(const TemporaryRam&) = delete;
  TemporaryRam& operator=(const TemporaryRam&) = delete;

  uintptr_t Base() const { return base_; }
  size_t Bytes() const { return bytes_; }
  // False when the address was taken in this process and the RAM lies where the host
  // put it (the boot still runs; its pointers then differ from run to run).
  bool AtFixedAddress() const { return fixed_; }

  uintptr_t HeapBottom() const { return base_ + kTemporaryRamIdtAreaBytes; }
  uintptr_t HeapTop() const { return heapTop_; }  // the pool may grow up to here
  uintptr_t GuardPage() const { return guard_; }
  uintptr_t StackBottom() const { return stackBottom_; }
  uintptr_t StackTop() const { return base_ + bytes_; }
  size_t StackBytes() const { return StackTop() - StackBottom(); }

  bool Contains(uintptr_t address, size_t length) const {
    return address >= base_ && length <= bytes_ && address - base_ <= bytes_ - length;
  }

  // Fills the stack with the paint pattern.
  void PaintStack();
  // Bytes of the stack below its top that no longer hold the paint.
  size_t StackPeakBytes() const;

  // Runs `body` with the stack pointer at the top of this RAM's stack; returns when
  // it returns. `body` must not let an exception out (nothing may unwind through the
  // switch). The sanitizer build tells the sanitizer of both switches.
  void RunOnStack(const std::function<void()>& body);

 private:
  uintptr_t base_ = 0;
  size_t bytes_ = 0;
  uintptr_t heapTop_ = 0;
  uintptr_t guard_ = 0;
  uintptr_t stackBottom_ = 0;
  bool fixed_ = false;
};

}  // namespace sim

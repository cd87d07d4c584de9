#include "sim/temporary_ram.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#define SIM_SANITIZER_BUILD 1
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace sim {

namespace {

constexpr size_t kPageBytes = 4096;
constexpr uint32_t kPaint = 0x5AA5C33Cu;

size_t RoundUpToPage(size_t n) {
  return (n + kPageBytes - 1) & ~(kPageBytes - 1);
}

// The guard page of the temporary RAM a boot runs on now (one at a time).
volatile uintptr_t gActiveGuard = 0;

#if !defined(SIM_SANITIZER_BUILD)
void OnSegmentationFault(int, siginfo_t* info, void*) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  const uintptr_t guard = gActiveGuard;
  if (guard != 0 && at >= guard && at < guard + kPageBytes) {
    static const char kText[] =
        "simulated temporary RAM: the module's stack grew into the pool (guard page hit)\n";
    (void)!write(2, kText, sizeof(kText) - 1);
  }
  // The default action ends the process when the access is made again.
  signal(SIGSEGV, SIG_DFL);
}

// The fault handler needs a stack of its own: the one that overflowed is unusable.
void InstallGuardHandler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  static uint8_t alternate[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alternate;
  ss.ss_size = sizeof(alternate);
  if (sigaltstack(&ss, nullptr) != 0) return;
  struct sigaction sa {};
  sa.sa_sigaction = &OnSegmentationFault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
}
#endif

struct Trampoline {
  const std::function<void()>* body;
  const void* hostBottom;
  size_t hostBytes;
};

// The sanitizer is told of each switch, so that it knows which stack the code runs on
// (its checks and the unwinding of an exception depend on that).
extern "C" void SimTemporaryRamEnter(void* argument) {
  auto* trampoline = static_cast<Trampoline*>(argument);
#if defined(SIM_SANITIZER_BUILD)
  __sanitizer_finish_switch_fiber(nullptr, &trampoline->hostBottom, &trampoline->hostBytes);
#endif
  (*trampoline->body)();
#if defined(SIM_SANITIZER_BUILD)
  // This stack is left for good: its fake frames go with it.
  __sanitizer_start_switch_fiber(nullptr, trampoline->hostBottom, trampoline->hostBytes);
#endif
}

}  // namespace

// Calls fn(arg) with the stack pointer at `top` (16-byte aligned at the call, as the
// i386 System V ABI wants) and returns on the caller's stack.
extern "C" void SimCallOnStack(void (*fn)(void*), void* arg, void* top);
asm(R"(
  .text
  .globl SimCallOnStack
  .type SimCallOnStack, @function
SimCallOnStack:
  pushl %ebp
  movl %esp, %ebp
  movl 8(%ebp), %eax
  movl 12(%ebp), %ecx
  movl 16(%ebp), %edx
  movl %edx, %esp
  andl $-16, %esp
  subl $12, %esp
  pushl %ecx
  call *%eax
  movl %ebp, %esp
  popl %ebp
  ret
  .size SimCallOnStack, . - SimCallOnStack
)");

TemporaryRam::TemporaryRam(size_t heapBytes, size_t stackBytes, uintptr_t base) {
  const size_t lowBytes = RoundUpToPage(kTemporaryRamIdtAreaBytes + heapBytes + 8);
  stackBytes = RoundUpToPage(stackBytes);
  bytes_ = lowBytes + kPageBytes + stackBytes;
  void* want = reinterpret_cast<void*>(base);
  void* got = mmap(want, bytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED || got != want) {
    if (got != MAP_FAILED) munmap(got, bytes_);
    got = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (got == MAP_FAILED) throw std::runtime_error("no host memory for the temporary RAM");
  } else {
    fixed_ = true;
  }
  base_ = reinterpret_cast<uintptr_t>(got);
  heapTop_ = (base_ + kTemporaryRamIdtAreaBytes + heapBytes) & ~uintptr_t{7};
  guard_ = base_ + lowBytes;
  stackBottom_ = guard_ + kPageBytes;
  mprotect(reinterpret_cast<void*>(guard_), kPageBytes, PROT_NONE);
}

TemporaryRam::~TemporaryRam() {
  if (gActiveGuard == guard_) gActiveGuard = 0;
  munmap(reinterpret_cast<void*>(base_), bytes_);
}

void TemporaryRam::PaintStack() {
#if defined(SIM_SANITIZER_BUILD)
  // Frames of an earlier run at this address may have left their red zones marked.
  __asan_unpoison_memory_region(reinterpret_cast<void*>(stackBottom_), StackBytes());
#endif
  auto* word = reinterpret_cast<uint32_t*>(stackBottom_);
  for (size_t i = 0; i < StackBytes() / sizeof(uint32_t); ++i) word[i] = kPaint;
}

size_t TemporaryRam::StackPeakBytes() const {
  const auto* word = reinterpret_cast<const uint32_t*>(stackBottom_);
  const size_t words = StackBytes() / sizeof(uint32_t);
  size_t untouched = 0;
  while (untouched < words && word[untouched] == kPaint) ++untouched;
  return StackBytes() - untouched * sizeof(uint32_t);
}

void TemporaryRam::RunOnStack(const std::function<void()>& body) {
#if !defined(SIM_SANITIZER_BUILD)
  // The sanitizer build keeps its own fault handler.
  InstallGuardHandler();
#endif
  const uintptr_t previousGuard = gActiveGuard;
  gActiveGuard = guard_;
  Trampoline trampoline{&body, nullptr, 0};
#if defined(SIM_SANITIZER_BUILD)
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, reinterpret_cast<void*>(stackBottom_), StackBytes());
#endif
  SimCallOnStack(&SimTemporaryRamEnter, &trampoline, reinterpret_cast<void*>(StackTop()));
#if defined(SIM_SANITIZER_BUILD)
  __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
  __asan_unpoison_memory_region(reinterpret_cast<void*>(stackBottom_), StackBytes());
#endif
  gActiveGuard = previousGuard;
}

}  // namespace sim

// Preloaded into a program under test: its wall clock runs LATE_CLOCK_SHIFT
// seconds ahead (the monotonic clocks do not move). Both of the C library's
// interfaces are covered, as the kernel and the library would answer: the
// 64-bit-time calls of a 32-bit target (__time64 and friends, which the
// library uses when built with _TIME_BITS=64), and the plain calls, which on
// such a target fail with EOVERFLOW once the time no longer fits 32 bits.
// The variable and LD_PRELOAD are removed at load, so that the program's
// children run on the real clock. Built without <time.h>: it declares the
// library's own names with both widths of time_t, whatever the build's
// settings.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr int kRealtime = 0;
constexpr int kRealtimeCoarse = 5;

int64_t g_shift = 0;

__attribute__((constructor)) void Load() {
  if (const char* shift = std::getenv("LATE_CLOCK_SHIFT"))
    g_shift = std::strtoll(shift, nullptr, 10);
  unsetenv("LATE_CLOCK_SHIFT");
  unsetenv("LD_PRELOAD");
  // Under the user-mode emulator the library is preloaded by this variable.
  unsetenv("QEMU_SET_ENV");
}

// The kernel's struct __kernel_timespec.
struct KernelTimespec {
  int64_t sec;
  int64_t nsec;
};

int Now(int clock, KernelTimespec* now) {
#ifdef SYS_clock_gettime64
  const long call = SYS_clock_gettime64;
#else
  const long call = SYS_clock_gettime;
#endif
  if (syscall(call, clock, now) != 0) return -1;
  if (clock == kRealtime || clock == kRealtimeCoarse) now->sec += g_shift;
  return 0;
}

bool Fits(int64_t seconds) { return static_cast<long>(seconds) == seconds; }

}  // namespace

extern "C" {

// What time_t, timespec and timeval are with the target's default width
// (long, on every Linux target that this project builds for).
struct DefaultTimespec {
  long sec;
  long nsec;
};
struct DefaultTimeval {
  long sec;
  long usec;
};

long time(long* out) {
  KernelTimespec now;
  if (Now(kRealtime, &now) != 0) return -1;
  if (!Fits(now.sec)) {
    errno = EOVERFLOW;
    return -1;
  }
  if (out != nullptr) *out = static_cast<long>(now.sec);
  return static_cast<long>(now.sec);
}

int clock_gettime(int clock, DefaultTimespec* out) {
  KernelTimespec now;
  if (Now(clock, &now) != 0) return -1;
  if (!Fits(now.sec)) {
    errno = EOVERFLOW;
    return -1;
  }
  *out = {static_cast<long>(now.sec), static_cast<long>(now.nsec)};
  return 0;
}

int gettimeofday(DefaultTimeval* out, void*) {
  KernelTimespec now;
  if (Now(kRealtime, &now) != 0) return -1;
  if (!Fits(now.sec)) {
    errno = EOVERFLOW;
    return -1;
  }
  if (out != nullptr) *out = {static_cast<long>(now.sec), static_cast<long>(now.nsec / 1000)};
  return 0;
}

#ifdef SYS_clock_gettime64
// The library's 64-bit-time entries on a 32-bit target: struct __timespec64
// has a 32-bit tv_nsec and padding, the kernel's layout on little-endian.
int64_t __time64(int64_t* out) {
  KernelTimespec now;
  if (Now(kRealtime, &now) != 0) return -1;
  if (out != nullptr) *out = now.sec;
  return now.sec;
}

int __clock_gettime64(int clock, KernelTimespec* out) {
  KernelTimespec now;
  if (Now(clock, &now) != 0) return -1;
  *out = now;
  return 0;
}

int __gettimeofday64(KernelTimespec* out, void*) {
  KernelTimespec now;
  if (Now(kRealtime, &now) != 0) return -1;
  if (out != nullptr) *out = {now.sec, now.nsec / 1000};
  return 0;
}
#endif

}  // extern "C"

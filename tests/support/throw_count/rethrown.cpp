#include "quon_test/rethrown.h"

#include <dlfcn.h>

#include <atomic>
#include <exception>

namespace {

std::atomic<std::uint64_t> rethrown{0};

}  // namespace

// This program's calls of std::rethrow_exception come here: it counts and hands over to the runtime's own.
namespace std {
[[noreturn]] void rethrow_exception(exception_ptr error) {
  rethrown.fetch_add(1, memory_order_relaxed);
  using Rethrow = void (*)(exception_ptr);
  static const auto real = reinterpret_cast<Rethrow>(
      dlsym(RTLD_NEXT, "_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE"));
  real(std::move(error));
  __builtin_unreachable();
}
}  // namespace std

namespace quon_test {

std::uint64_t rethrown_exceptions() {
  return rethrown.load(std::memory_order_relaxed);
}

}  // namespace quon_test

#include "quon_test/thrown.h"

#include <dlfcn.h>

#include <atomic>
#include <typeinfo>

namespace {

std::atomic<std::uint64_t> thrown{0};

}  // namespace

// Every throw passes through the runtime's __cxa_throw: this one counts and hands over to it.
namespace __cxxabiv1 {
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  thrown.fetch_add(1, std::memory_order_relaxed);
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const auto real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  real(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace quon_test {

std::uint64_t thrown_exceptions() {
  return thrown.load(std::memory_order_relaxed);
}

}  // namespace quon_test

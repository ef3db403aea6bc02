/*
 * Flushes stdout, writes a last line of text to stderr and aborts the process.
 */
#include "quon_base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace quon_base {

void fatal(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quon_base

// The payload of the end-to-end update test: the "new version" writes its process id and its arguments,
// one a line, to the file named by QUON_STAND_IN_OUT and ends.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  const char* out = std::getenv("QUON_STAND_IN_OUT");
  if (out == nullptr) return 2;
  std::ofstream file(out);
  file << ::getpid() << "\n";
  for (int i = 1; i < argc; ++i) file << argv[i] << "\n";
  return file ? 0 : 1;
}

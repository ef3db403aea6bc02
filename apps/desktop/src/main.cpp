/*
 * Hands the command line to `run` and exits with its result.
 */
#include "quon_desktop_lib/run.h"

int main(int argc, char** argv) {
  return quon_desktop_lib::run(argc, argv);
}

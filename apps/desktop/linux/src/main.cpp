/*
 * Hands the command line to run and returns its result as the exit code.
 */
#include "quon_desktop_linux/run.h"

int main(int argc, char** argv) {
  return quon_desktop_lib::run(argc, argv);
}

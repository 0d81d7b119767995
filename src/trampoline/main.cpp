/*
 * Passes the process's arguments and environment to mainProgram and returns its status.
 */
#include "trampoline/entry.h"

int main(int argc, char** argv, char** envp) {
  return lumbrel::mainProgram(argc, argv, envp);
}

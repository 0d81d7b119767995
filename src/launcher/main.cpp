// main() of the launcher. The program's entry point is the warm path
// (warm/warm_main.cpp), which executes a cached tool before any library
// is set up; every other run reaches main() through the C library's start.
#include "launcher/entry.h"

int main(int argc, char** argv, char** envp) {
  return lumbrel::realMain(argc, argv, envp);
}

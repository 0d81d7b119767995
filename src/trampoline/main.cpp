#include "trampoline/entry.h"

int main(int argc, char** argv, char** envp) {
  return lumbrel::realMain(argc, argv, envp);
}

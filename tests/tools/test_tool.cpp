// A tool for the end-to-end tests.
//
//   test_tool [ARGS...]       prints "argv=<arg>" for each element of its
//                             argument vector and "env=<entry>" for each
//                             environment entry, then exits with the status
//                             in $TEST_TOOL_EXIT (default 0).
//   test_tool --fds           prints "fd=<n> <target>" for each descriptor
//                             it was started with (the target of its link
//                             in /proc/self/fd), then exits with 0.
//   test_tool --exec [--deleted] PATH N ENV1..ENVN ARGS...
//                             executes PATH with exactly the N environment
//                             entries and the argument vector ARGS (which
//                             may be empty). With --deleted the file is
//                             removed first and run through its descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--fds") == 0) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 3;
    while (struct dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(dir)) continue;
      char path[300], target[4096];
      snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
      ssize_t n = readlink(path, target, sizeof target - 1);
      target[n < 0 ? 0 : n] = '\0';
      printf("fd=%s %s\n", e->d_name, target);
    }
    closedir(dir);
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "--exec") == 0) {
    int i = 2;
    bool deleted = false;
    if (i < argc && strcmp(argv[i], "--deleted") == 0) {
      deleted = true;
      ++i;
    }
    if (i + 1 >= argc) return 2;
    const char* path = argv[i++];
    int n = atoi(argv[i++]);
    if (i + n > argc) return 2;
    char** env = argv + i;
    char* saved = env[n];
    // Split the tail into the environment and the argument vector.
    char** args = new char*[argc - i - n + 1];
    int k = 0;
    for (int j = i + n; j < argc; ++j) args[k++] = argv[j];
    args[k] = nullptr;
    char** envs = new char*[n + 1];
    for (int j = 0; j < n; ++j) envs[j] = env[j];
    envs[n] = nullptr;
    (void)saved;
    if (deleted) {
      int fd = open(path, O_RDONLY);
      if (fd < 0 || unlink(path) != 0) return 3;
      fexecve(fd, args, envs);
    } else {
      execve(path, args, envs);
    }
    perror("exec");
    return 4;
  }
  for (int i = 0; i < argc; ++i) printf("argv=%s\n", argv[i]);
  for (char** e = environ; *e != nullptr; ++e) printf("env=%s\n", *e);
  fflush(stdout);
  const char* status = getenv("TEST_TOOL_EXIT");
  return status ? atoi(status) : 0;
}

// The command line of lumbrel-cache.
#pragma once

namespace lumbrel {

// Runs lumbrel-cache with the process's arguments: reports on standard
// output, failures and usage problems on standard error. Returns the exit
// status: 0 on success, 1 on failure (or problems that verify found), 2 for
// a usage error.
int cacheMain(int argc, char** argv);

}  // namespace lumbrel

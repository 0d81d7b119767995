// The command line of lumbrel-publish.
#pragma once

namespace lumbrel {

// Runs lumbrel-publish with the process's arguments: prints what it changed
// on standard output, errors and usage problems on standard error. Returns
// the exit status: 0 on success, 1 when the work failed (nothing was
// changed), 2 for a usage error.
int publishMain(int argc, char** argv);

}  // namespace lumbrel

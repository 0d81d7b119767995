// The descriptors of the process, and keeping the launcher's own ones from
// the tool it executes while those it was handed pass on unchanged.
#pragma once

#include <vector>

namespace lumbrel {

// The descriptors open in this process, ascending: the entries of
// /proc/self/fd (without the descriptor that reads it), or where that
// cannot be read, every number up to the descriptor limit (at most 65536)
// that fcntl(2) knows.
std::vector<int> openDescriptors();

// Marks every open descriptor that is not in `kept` (ascending)
// close-on-exec; those in `kept` stay exactly as they are. Never fails: a
// descriptor that goes away meanwhile needs nothing.
void closeOnExecExcept(const std::vector<int>& kept);

}  // namespace lumbrel

// The process environment as the launcher reads it and hands it on, without
// the C++ standard library. An environment is a null-terminated array of
// NUL-terminated entries, normally of the form NAME=value.
#pragma once

#include <stddef.h>

#include "warm/str.h"

namespace lumbrel::lite {

// The number of entries before the terminating null; 0 for a null array.
size_t countEntries(char* const* list);

// The value of the variable `name`: the text after "=" of the first entry
// that starts with `name` and "=" (possibly empty), or null when there is
// none.
const char* lookupEnv(char* const* envp, Str name);

// The number of slots that copyEnvironment needs in its table for an
// environment of `count` entries (a power of two).
size_t envTableSize(size_t count);

// Copies the entries of `envp` as a tool receives them into `out`, in their
// order: empty entries dropped, and of entries that share a name (the text
// before the first "=") only the first; entries without "=" stay. Entries
// named `drop` (when it is not empty) are left out altogether, for a
// variable that the caller appends anew. `out` needs room for
// countEntries(envp) pointers; it is not terminated. `table`
// (envTableSize(countEntries(envp)) slots, contents irrelevant) is scratch
// space. Returns the number of entries copied.
size_t copyEnvironment(char* const* envp, char** out, unsigned* table,
                       size_t tableSize, Str drop = Str());

}  // namespace lumbrel::lite

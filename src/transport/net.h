// Telling transient transfer failures from final ones.
#pragma once

#include "base/error.h"

namespace lumbrel {

// Whether `err` stems from a transient network condition: a connection
// closed before the response, a name that did not resolve (timed out,
// temporary or not found), a timeout as the
// outermost timeout-aware error tells it, a connection refused, reset, with
// no route to its host or broken, or a body cut short. False for no error.
bool netRetriable(const Error& err);

// `err` marked with retry::ErrRetry when netRetriable holds; otherwise `err`
// unchanged (no error stays no error).
Error netRetriableError(Error err);

}  // namespace lumbrel

// The error for a response whose status is not the expected one.
#pragma once

#include "base/error.h"
#include "base/http.h"

namespace lumbrel {

// "METHOD URL failed: STATUS (BODY)" for the response, the URL's password
// shown as "***" and BODY its first 65536 bytes quoted ("..." inside the
// quotes when there were more, "<failed to read body>" when reading failed).
// Reads at most 65537 bytes of the body and leaves it open. Marked with
// retry::ErrRetry for 408, 429 and 500 and above; never empty.
Error httpUnexpected(HttpResponse& response);

}  // namespace lumbrel

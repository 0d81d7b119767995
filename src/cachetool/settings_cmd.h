// lumbrel-cache settings: the settings in effect and where each comes from.
#pragma once

#include "base/subcommand.h"

namespace lumbrel {

// Prints every known setting with its value in effect (user information
// in a URL replaced, secrets not shown at all) and its origin ("FILE:LINE",
// "environment" or "built in"), as lines or (with `json`) one JSON
// document; the settings files' warnings go to output.err. Returns 0, or
// kExitFailure when a settings file cannot be taken (said on output.err).
int printSettings(bool json, const Output& output);

}  // namespace lumbrel

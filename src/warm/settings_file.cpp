/*
 * Picks the machine's and the user's settings directories from the given environment, cleaning the
 * user's path with PathBuilder.
 */
#include "warm/settings_file.h"

#include "warm/env.h"
#include "warm/path.h"

namespace lumbrel::lite {

const char* systemSettingsDir([[maybe_unused]] char* const* envp) {
#ifdef LUMBREL_TEST_SETTINGS
  const char* dir = lookupEnv(envp, kTestSystemSettingsVar);
  if (dir != nullptr && *dir != '\0') return dir;
#endif
  return kSystemSettingsDir;
}

size_t userSettingsDir(char* const* envp, char* buf, size_t cap) {
  const char* xdg = lookupEnv(envp, "XDG_CONFIG_HOME");
  PathBuilder path(buf, cap);
  if (xdg != nullptr && xdg[0] == '/') {
    path.add(xdg).add("lumbrel");
  } else {
    const char* home = lookupEnv(envp, "HOME");
    if (home == nullptr || home[0] != '/') {
      if (cap > 0) buf[0] = '\0';
      return 0;
    }
    path.add(home).add(".config").add("lumbrel");
  }
  size_t len = path.finish();
  // On overflow the buffer becomes the empty path, so no cut-off directory name is left in it; a
  // `cap` of 0 leaves no byte to write.
  if (len == kNone && cap > 0) buf[0] = '\0';
  return len;
}

}  // namespace lumbrel::lite

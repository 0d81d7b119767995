#include "base/fs.h"

#include <errno.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include "base/path.h"

namespace lumbrel {

Error mkdirAll(const std::string& path, int mode, bool exactMode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return fileError("mkdir", path, ENOTDIR);
  }
  std::string parent = parentPath(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = mkdirAll(parent, mode, exactMode)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Error();
    }
    return fileError("mkdir", path, err);
  }
  if (exactMode && ::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return fileError("chmod", path, errno);
  }
  return Error();
}

Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) break;
    if (errno != ERANGE) return std::unexpected(fileError("getwd", ".", errno));
    buf.resize(buf.size() * 2);
  }
  buf.resize(strlen(buf.c_str()));
  return joinPath({buf, path});
}

}  // namespace lumbrel

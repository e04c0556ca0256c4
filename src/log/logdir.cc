/*
 * Makes a directory path from the top down: the function calls itself for the parent until it
 * meets one that exists, then makes each level on the way back.
 */
#include "log/logdir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace twa::log {

Error MakeLogDir(const std::string& dir) {
  if (dir.empty()) return Error();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Errorf("log directory %s: not a directory", dir);
  }
  if (errno != ENOENT)
    return Errorf("cannot create the log directory %s: %s", dir, std::strerror(errno));
  // Trailing slashes are skipped before the parent is cut off: for "/a/b//" end is 3, slash is 2
  // and the parent is "/a".
  const size_t end = dir.find_last_not_of('/');
  const size_t slash = end == std::string::npos ? std::string::npos : dir.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MakeLogDir(dir.substr(0, slash))) return e;
  }
  if (::mkdir(dir.c_str(), 0750) != 0) {
    if (errno == EEXIST) return Error();  // made meanwhile by someone else
    return Errorf("cannot create the log directory %s: %s", dir, std::strerror(errno));
  }
  // The umask may have taken bits away; the mode is meant as written.
  if (::chmod(dir.c_str(), 0750) != 0)
    return Errorf("cannot set the mode of the log directory %s: %s", dir, std::strerror(errno));
  return Error();
}

}  // namespace twa::log

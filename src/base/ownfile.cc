#include "base/ownfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace twa {

namespace {

std::string Dirname(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

std::string Basename(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

std::string Errno(int e) { return std::strerror(e); }

}  // namespace

std::string OwnDirProblem(const std::string& dir, uid_t owner, mode_t mode) {
  if (owner != 0 && owner != geteuid())
    return Format("directory %s is owned by uid %d, not by root or the agent's user", dir, owner);
  if (mode & (S_IWGRP | S_IWOTH))
    return Format("directory %s may be written by other users (mode %04o)", dir, mode & 07777);
  return {};
}

namespace {

// shown: the path a plain open error names (the file about to be opened in
// the directory, or the directory itself).
std::expected<int, Error> openOwnDir(const std::string& dir, const std::string& shown) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP || e == ENOTDIR) {
      struct stat st;
      if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(Errorf("directory %s is a symbolic link", dir));
    }
    return std::unexpected(Errorf("open %s: %s", shown, Errno(e)));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(Errorf("stat %s: %s", dir, Errno(e)));
  }
  if (std::string why = OwnDirProblem(dir, st.st_uid, st.st_mode); !why.empty()) {
    ::close(fd);
    return std::unexpected(Error(why));
  }
  return fd;
}

}  // namespace

std::expected<int, Error> OpenOwnDir(const std::string& dir) { return openOwnDir(dir, dir); }

Error MakeDirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return Error();  // a link is refused when opened
    return Errorf("mkdir %s: not a directory", dir);
  }
  std::string parent = Dirname(dir);
  if (parent != dir) {
    if (::stat(parent.c_str(), &st) != 0) {
      if (Error e = MakeDirAll(parent, mode)) return e;
    } else if (!S_ISDIR(st.st_mode)) {
      return Errorf("mkdir %s: not a directory", parent);
    }
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Errorf("mkdir %s: %s", dir, Errno(errno));
  return Error();
}

std::expected<int, Error> OpenOwnFileAt(int dirfd, const std::string& dir, const std::string& name, int flags,
                                        mode_t mode) {
  const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
  int fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return std::unexpected(Errorf("open %s: is a symbolic link", path));
    return std::unexpected(Errorf("open %s: %s", path, Errno(e)));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Errorf("open %s: not a regular file", path));
  }
  // Non-blocking only so that a FIFO put there could not hang the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::expected<int, Error> OpenOwnFile(const std::string& path, int flags, mode_t mode) {
  const std::string dir = Dirname(path), name = Basename(path);
  auto d = openOwnDir(dir, path);
  if (!d) return std::unexpected(d.error());
  auto f = OpenOwnFileAt(*d, dir, name, flags, mode);
  ::close(*d);
  return f;
}

}  // namespace twa

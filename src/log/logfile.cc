/*
 * Appends to a log file and rotates it by size. Write calls check first, which closes the file
 * when its path is gone or the pending bytes would pass the limit, has rotate rename it in the
 * second case, and then opens the path again. Backups are known by their names in the directory;
 * rotate combines that listing with the last stamp it used to choose the next name.
 */
#include "log/logfile.h"

#include "base/ownfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/format.h"

namespace twa::log {
namespace {

bool allDigits(std::string_view s) {
  // Empty text is refused, so a name that ends in a bare dot is not taken for a backup.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// rest is the part after "fileName.": DDDDDDDD.DDDD or DDDDDDDD.DDDD.N.
bool parseBackup(std::string_view rest, backupInfo* out) {
  // Thirteen is eight digits, a dot and four digits; the length test also keeps rest[8] and the
  // cuts below in range.
  if (rest.size() < 13 || rest[8] != '.') return false;
  std::string_view day = rest.substr(0, 8), hm = rest.substr(9, 4), tail = rest.substr(13);
  if (!allDigits(day) || !allDigits(hm)) return false;
  int index = 0;
  if (!tail.empty()) {
    if (tail[0] != '.' || !allDigits(tail.substr(1))) return false;
    std::string_view digits = tail.substr(1);
    // A suffix too long for an int does not name a backup we made.
    long long v = 0;
    // The limit is tested after each digit, so v cannot overflow however long the suffix is.
    for (char c : digits) {
      v = v * 10 + (c - '0');
      if (v > 0x7fffffff) return false;
    }
    index = static_cast<int>(v);
  }
  out->ts = std::string(rest.substr(0, 13));
  out->index = index;
  return true;
}

Error pathError(const char* op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

}  // namespace

std::string backupStamp(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y%m%d.%H%M", &tm);
  return std::string(buf, n);
}

std::vector<backupInfo> listBackups(const std::string& fileName) {
  std::vector<backupInfo> out;
  std::string dir = ".", base = fileName;
  size_t slash = fileName.rfind('/');
  if (slash != std::string::npos) {
    // For a file directly under the root the slash is at 0, and cutting there would leave an empty
    // directory name.
    dir = slash == 0 ? "/" : fileName.substr(0, slash);
    base = fileName.substr(slash + 1);
  }
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  std::string prefix = base + ".";
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    backupInfo b;
    if (!parseBackup(name.substr(prefix.size()), &b)) continue;
    b.name = fileName + std::string(name.substr(base.size()));
    out.push_back(std::move(b));
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const backupInfo& a, const backupInfo& b) {
    // Stamps have a fixed width, so text order is time order; the index is compared as a number,
    // which puts .10 ahead of .9.
    if (a.ts != b.ts) return a.ts > b.ts;
    if (a.index != b.index) return a.index > b.index;
    return a.name > b.name;  // name.stamp.0 beside name.stamp: any fixed order
  });
  return out;
}

logFileWriter::logFileWriter(std::string fileName, Options opts)
    : fileName_(std::move(fileName)), opts_(opts) {}

logFileWriter::~logFileWriter() { (void)Close(); }

Error logFileWriter::Close() {
  if (fd_ < 0) return Error();
  int fd = fd_;
  // Cleared before the close, so a failed close is not repeated on a number that another open may
  // have taken.
  fd_ = -1;
  if (::close(fd) != 0) return pathError("close", fileName_, errno);
  return Error();
}

Error logFileWriter::check(size_t n) {
  if (fd_ >= 0) {
    struct stat st;
    // Asked by path, because the descriptor would still reach a file that was renamed or removed.
    if (::stat(fileName_.c_str(), &st) != 0) {
      // Removed or moved away: start a new file at the path.
      (void)Close();
    } else if (opts_.MaxSize > 0 &&
               static_cast<int64_t>(st.st_size) + static_cast<int64_t>(n) > opts_.MaxSize) {
      (void)Close();
      rotate(now_ ? now_() : std::chrono::system_clock::now());
    }
  }
  if (fd_ < 0) {
    // Below a directory only we may write, never through a link.
    auto f = OpenOwnFile(fileName_, O_WRONLY | O_CREAT | O_APPEND, 0640);
    if (!f) return f.error();
    fd_ = *f;
  }
  return Error();
}

void logFileWriter::rotate(std::chrono::system_clock::time_point t) {
  std::vector<backupInfo> backups;
  bool listed = false;
  if (opts_.MaxBackups >= 1) {
    backups = listBackups(fileName_);
    listed = true;
    // Stops at one below MaxBackups to leave room for the file about to be renamed: with a limit
    // of 3 and 3 listed, the oldest, at the back, goes.
    while (static_cast<int>(backups.size()) >= opts_.MaxBackups) {
      // The file that was listed: a name rebuilt from stamp and index would
      // miss name.stamp.007 and hit name.stamp for name.stamp.0.
      (void)::unlink(backups.back().name.c_str());
      backups.pop_back();
    }
  }
  std::string stamp = backupStamp(t);
  std::string name = fileName_ + "." + stamp;
  // The first rotation takes the last stamp from disk, so numbering carries on after a restart.
  // With no backups the stamp is empty and matches no real one.
  if (!lastBackup_) {
    if (!listed) backups = listBackups(fileName_);
    lastBackup_ = std::make_unique<backupInfo>(backups.empty() ? backupInfo{} : backups.front());
  }
  // Rotations within one minute give .2359, .2359.1, .2359.2; rename replaces an existing target,
  // so a repeated name would lose a backup.
  if (lastBackup_->ts == stamp) {
    lastBackup_->index++;
    name += "." + std::to_string(lastBackup_->index);
  } else {
    *lastBackup_ = backupInfo{stamp, 0};
  }
  (void)::rename(fileName_.c_str(), name.c_str());
}

std::expected<size_t, Error> logFileWriter::Write(std::string_view bytes) {
  if (Error e = check(bytes.size())) return std::unexpected(e);
  size_t off = 0;
  // One write may take only part of the bytes, so the loop continues from off.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("write", fileName_, errno));
    }
    off += static_cast<size_t>(n);
  }
  return off;
}

std::expected<std::unique_ptr<logFileWriter>, Error> New(const std::string& path, int64_t maxSize,
                                                        int maxBackups, bool captureStderr,
                                                        bool captureStdout) {
  auto w = std::make_unique<logFileWriter>(
      path, Options{maxSize, maxBackups, captureStderr, captureStdout});
  // Opens the file now, so a bad path fails here and not at the first write. Nothing is open yet,
  // so this call does not rotate.
  if (Error e = w->check(0)) return std::unexpected(e);
  return w;
}

}  // namespace twa::log

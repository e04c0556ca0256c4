// The rotating log file. Each write checks the file on disk by path: a file
// removed or moved away from outside is recreated, and one that would grow
// beyond MaxSize is renamed to a backup named by the UTC minute of rotation
// (name.20240131.2359, then name.20240131.2359.1 within the same minute, also
// across restarts). Not thread-safe: the logger serialises writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace twa::log {

struct Options {
  int64_t MaxSize = 0;     // bytes; <= 0 disables rotation
  int MaxBackups = 0;      // <= 0 keeps every backup
  bool CaptureStderr = false;  // kept, not acted on
  bool CaptureStdout = false;  // kept, not acted on
};

// The stamp and numeric suffix of one backup name, and the name as listed
// (name.20240131.2359.007 and name.20240131.2359.7 are different files).
struct backupInfo {
  std::string ts;
  int index = 0;
  std::string name = {};  // the path as listed; empty when not from a listing
  bool operator==(const backupInfo& o) const { return ts == o.ts && index == o.index; }
};

class logFileWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  logFileWriter(std::string fileName, Options opts);
  ~logFileWriter();
  logFileWriter(const logFileWriter&) = delete;
  logFileWriter& operator=(const logFileWriter&) = delete;

  // Writes all bytes to the file (after the file check); the error of the
  // check or the write otherwise.
  std::expected<size_t, Error> Write(std::string_view bytes);
  Error Close();

  const std::string& FileName() const { return fileName_; }
  const Options& Opts() const { return opts_; }
  // The time used to stamp backups; the system clock unless replaced.
  void SetClock(Clock now) { now_ = std::move(now); }

  // Runs the file check for n pending bytes (opens the file when needed).
  Error check(size_t n);

 private:
  void rotate(std::chrono::system_clock::time_point t);

  std::string fileName_;
  int fd_ = -1;
  Options opts_;
  std::unique_ptr<backupInfo> lastBackup_;
  Clock now_;
};

// Opens (creating with mode 0640, appending) the log file at path.
std::expected<std::unique_ptr<logFileWriter>, Error> New(const std::string& path, int64_t maxSize,
                                                        int maxBackups, bool captureStderr,
                                                        bool captureStdout);

// The backups of fileName in its directory, newest first. Only names
// fileName.DDDDDDDD.DDDD or fileName.DDDDDDDD.DDDD.N count.
std::vector<backupInfo> listBackups(const std::string& fileName);

// The backup stamp of t: UTC "20240131.2359".
std::string backupStamp(std::chrono::system_clock::time_point t);

}  // namespace twa::log

#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fault.h"
#include "log/logfile.h"

namespace twa::log {
namespace internal {
std::atomic<int> gLevel{INFO};
}
namespace {

using internal::gLevel;
std::atomic<bool> gSource{false};
// Keeps the two stores of concurrent SetLevel calls from mixing, which could leave gSource on
// under a level other than DEBUG. Readers do not take it.
std::mutex gLevelMu;  // SetLevel

class StderrSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(2, line.data() + off, line.size() - off);
      if (n <= 0) return;  // the line is lost
      off += n;
    }
  }

 private:
  std::mutex mu_;
};

StderrSink gStderr;
std::atomic<Sink*> gSink{&gStderr};

class FileSink : public Sink {
 public:
  explicit FileSink(std::unique_ptr<logFileWriter> w) : w_(std::move(w)) {}
  void Write(std::string_view line) override {
    // logFileWriter has no lock of its own, and a write may close, rename and reopen the file.
    std::lock_guard<std::mutex> l(mu_);
    (void)w_->Write(line);  // errors lose the line
  }

 private:
  std::mutex mu_;
  std::unique_ptr<logFileWriter> w_;
};

// File sinks are never freed: a line may still be on its way through one
// when the next UseLogfile replaces it.
std::mutex gFileSinksMu;
// Growing the vector moves the pointers, not the sinks, so gSink stays valid.
std::vector<std::unique_ptr<FileSink>>* gFileSinks = nullptr;

}  // namespace

std::string LevelName(int level) {
  static const char* kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                 "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  if (level < 0 || level > 7) Panicf("invalid log level %d", level);
  return kNames[level];
}

void SetLevel(int n) {
  std::lock_guard<std::mutex> l(gLevelMu);
  if (n < 0) n = 0;
  if (n > 7) n = 7;
  if (n == SOURCE) {
    gLevel = DEBUG;
    gSource = true;
  } else {
    gLevel = n;
    gSource = false;
  }
}

// The caller keeps ownership, and a thread that loaded the old sink may still be writing to it
// after this returns.
void SetSink(Sink* sink) { gSink = sink ? sink : &gStderr; }

Error UseLogfile(const std::string& path, const Options* opts) {
  Options o = opts ? *opts : Options{};
  auto w = New(path, o.MaxSize, o.MaxBackups, o.CaptureStderr, o.CaptureStdout);
  if (!w) return w.error();
  std::lock_guard<std::mutex> l(gFileSinksMu);
  if (!gFileSinks) gFileSinks = new std::vector<std::unique_ptr<FileSink>>;
  gFileSinks->push_back(std::make_unique<FileSink>(std::move(*w)));
  gSink = gFileSinks->back().get();
  return Error();
}

namespace internal {

namespace {
void appendPrefix(std::string& line, const std::source_location& loc) {
  // Date and time in local time: 2024/01/31 23:59:07
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char ts[32];
  size_t n = strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S ", &tm);
  line.append(ts, n);
  if (gSource.load(std::memory_order_relaxed)) {
    std::string_view file = loc.file_name();
    size_t slash = file.rfind('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    AppendFormat(line, "%s:%d: ", file, loc.line());
  }
}
}  // namespace

namespace {
// A fatal line also goes to standard error when the log goes elsewhere: whoever
// started the program sees why it ended, not only the log file's reader.
void writeFatal(const std::string& line) {
  Sink* sink = gSink.load();
  sink->Write(line);
  if (sink != &gStderr) gStderr.Write(line);
}
}  // namespace

void OutputBase(std::string_view text, const std::source_location& loc) {
  std::string line;
  line.reserve(text.size() + 48);
  appendPrefix(line, loc);
  line.append(text);
  // The prefix is already in line, so back() is valid even for empty text.
  if (line.back() != '\n') line += '\n';
  gSink.load()->Write(line);
}

void OutputFatal(std::string_view text, const std::source_location& loc) {
  std::string line;
  line.reserve(text.size() + 48);
  appendPrefix(line, loc);
  line.append(text);
  if (line.back() != '\n') line += '\n';
  writeFatal(line);
}

void Output(int level, std::string_view msg, const std::source_location& loc) {
  std::string line;
  line.reserve(msg.size() + 64);
  appendPrefix(line, loc);
  if (Level() < INFO)
    AppendFormat(line, "[%s] %s", LevelName(level), msg);
  else
    AppendFormat(line, "[%s] pid[%d] %s", LevelName(level), static_cast<int>(getpid()), msg);
  if (line.back() != '\n') line += '\n';
  if (level == FATAL)
    writeFatal(line);
  else
    gSink.load()->Write(line);
}

void StartExitGuard(int status) {
  // Detached, since nobody joins it: either it ends the process or the process ends first.
  std::thread([status] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    _exit(status);
  }).detach();
}

void FlushStdio() {
  std::fflush(stdout);
  std::fflush(stderr);
}

void Exit(int status) {
  // Other threads keep running while the process ends: running static
  // destructors under them could crash or hang, so end at once like _exit,
  // after flushing stdio.
  FlushStdio();
  _exit(status);
}

}  // namespace internal
}  // namespace twa::log

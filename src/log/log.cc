#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/fault.h"

namespace twa::log {
namespace {

std::atomic<int> gLevel{INFO};
std::atomic<bool> gSource{false};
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

}  // namespace

std::string LevelName(int level) {
  static const char* kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                 "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  if (level < 0 || level > 7) Panicf("invalid log level %d", level);
  return kNames[level];
}

int Level() { return gLevel.load(std::memory_order_relaxed); }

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

void SetSink(Sink* sink) { gSink = sink ? sink : &gStderr; }

namespace internal {

void Output(int level, std::string_view msg, const std::source_location& loc) {
  std::string line;
  line.reserve(msg.size() + 48);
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
  if (Level() < INFO)
    AppendFormat(line, "[%s] %s", LevelName(level), msg);
  else
    AppendFormat(line, "[%s] pid[%d] %s", LevelName(level), static_cast<int>(getpid()), msg);
  if (line.back() != '\n') line += '\n';
  gSink.load()->Write(line);
}

void Exit(int status) {
  // exit() runs destructors and handlers that may hang: force it after 5 s.
  std::thread([status] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    _exit(status);
  }).detach();
  std::exit(status);
}

}  // namespace internal
}  // namespace twa::log

// Profiles of the running process through gperftools. The processor profile
// needs only libprofiler; the heap profile needs the tcmalloc allocator in
// the binary, which we look for at run time so that builds without it (the
// sanitizer build) still link.
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "api/traffic.h"
#include "base/duration.h"
#include "log/log.h"

extern "C" {
int HeapProfilerStart(const char* prefix) __attribute__((weak));
void HeapProfilerStop() __attribute__((weak));
char* GetHeapProfile() __attribute__((weak));
}

namespace twa::api {

namespace {

// The option's profile types; the stack listing is called "goroutine" as the
// API knows it.
enum class Kind { kCpu, kHeap, kBlock, kMutex, kStacks, kThreadCreate, kBad };

Kind KindOf(std::string_view t) {
  if (t == "cpu") return Kind::kCpu;
  if (t == "heap") return Kind::kHeap;
  if (t == "block") return Kind::kBlock;
  if (t == "mutex") return Kind::kMutex;
  if (t == "goroutine") return Kind::kStacks;
  if (t == "threadcreate") return Kind::kThreadCreate;
  return Kind::kBad;
}

// Waits one interval; false when stop was closed.
bool Wait(Signal* stop, Duration d) {
  if (!stop) {
    std::this_thread::sleep_for(d);
    return true;
  }
  bool timedOut = false;
  stop->RecvUntil(std::chrono::steady_clock::now() + d, &timedOut);
  return timedOut;
}

// Reads a dump and removes it; a link in its place is neither followed nor
// read.
std::string TakeDump(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  ::unlink(path.c_str());
  return out;
}

// Removes every dump left in dir (the heap profiler writes its own now and
// then).
void RemoveDumps(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code ignored;
    std::filesystem::remove(e.path(), ignored);
  }
}

}  // namespace

Error Profile(Client& client, uint64_t host, const std::string& agentName, const std::string& option,
              Signal* stop) {
  size_t slash = option.find('/');
  if (slash == std::string::npos || option.find('/', slash + 1) != std::string::npos)
    return Errorf("prof: option '%s' isn't type/duration", option);
  std::string type = option.substr(0, slash);
  auto interval = ParseDuration(std::string_view(option).substr(slash + 1));
  if (!interval)
    return Errorf("prof: bad duration in option '%s': %v", option,
                  Error("time: invalid duration " + Quote(option.substr(slash + 1))));
  Kind kind = KindOf(type);
  if (kind == Kind::kBad) return Errorf("prof: bad profile type in option '%s'", option);
  if (kind != Kind::kCpu && kind != Kind::kHeap)
    return Errorf("prof: %s profiles are not available on this platform (only cpu and heap)", type);
  if (kind == Kind::kHeap && (!HeapProfilerStart || !GetHeapProfile))
    return Errorf("prof: heap profiles need the tcmalloc allocator, which this build does not use");
  if (interval->count() <= 0) interval = std::chrono::milliseconds(1);

  // A fresh directory only we can enter (0700): the profiler writes its
  // dumps by name, so nobody else may place anything there.
  std::error_code tmpErr;
  std::string dir = (std::filesystem::temp_directory_path(tmpErr) / "twa-prof-XXXXXX").string();
  if (tmpErr || !mkdtemp(dir.data()))
    return Errorf("prof: cannot create a scratch directory %s: %s", dir,
                  tmpErr ? tmpErr.message() : std::string(strerror(errno)));
  struct Cleanup {
    std::string dir;
    bool heap;
    ~Cleanup() {
      if (heap && HeapProfilerStop) HeapProfilerStop();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir, kind == Kind::kHeap};
  if (kind == Kind::kHeap) HeapProfilerStart((dir + "/heap").c_str());

  log::Printf("will send %s profile every %v", type, *interval);
  for (;;) {
    std::string buf;
    if (kind == Kind::kCpu) {
      std::string path = dir + "/cpu.prof";
      if (!ProfilerStart(path.c_str())) return Errorf("prof: error starting CPU profile: %v", Error("profiler refused to start"));
      bool more = Wait(stop, *interval);
      ProfilerStop();
      buf = TakeDump(path);
      if (!more) return {};
    } else {
      if (!Wait(stop, *interval)) return {};
      char* p = GetHeapProfile();
      if (p) {
        buf = p;
        free(p);
      }
      RemoveDumps(dir);
    }
    auto r = client.Agents.SendProfile(host, agentName, type, buf);
    if (r.err) {
      log::Warnln("error sending", type, "profile:", r.err);
    } else {
      log::Println("sent", type, "profile");
    }
  }
}

}  // namespace twa::api

// A stand-in capture helper for tests. It records, as it finds them at its
// start, its arguments, its blocked and ignored signals and its open
// descriptors in $TWA_FAKE_HELPER_DIR (args, sigs, fds), says a line on
// standard error, writes the capture stream in header.bin + records.bin of
// that directory to standard output, and then ends as $TWA_FAKE_HELPER_MODE
// says: "exit:N" exits with N, "loop" writes the records again every 50 ms
// until it is killed.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(1, data.data() + done, data.size() - done);
    if (n <= 0) std::exit(2);
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("TWA_FAKE_HELPER_DIR");
  if (!env) return 100;
  const std::string dir = env;

  // Descriptors first, before this program opens any of its own (except the
  // directory being read).
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(d)) continue;
      char buf[4096];
      ssize_t n = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), buf, sizeof buf);
      fds += std::string(e->d_name) + " " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0) +
             "\n";
    }
    closedir(d);
  }
  std::ofstream(dir + "/fds") << fds;
  std::string sigs;
  std::istringstream status(slurp("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) sigs += line + "\n";
  }
  std::ofstream(dir + "/sigs") << sigs;
  std::ofstream args(dir + "/args");
  for (int i = 1; i < argc; i++) args << argv[i] << "\n";
  args.close();

  std::cerr << "helper: listening" << std::endl;
  const std::string records = slurp(dir + "/records.bin");
  writeAll(slurp(dir + "/header.bin") + records);
  const char* m = std::getenv("TWA_FAKE_HELPER_MODE");
  std::string mode = m ? m : "exit:0";
  if (mode == "loop") {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      writeAll(records);
    }
  }
  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  return 101;
}

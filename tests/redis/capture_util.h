// Recording real Redis traffic for tests (tools/record_redis_capture.sh) and
// reading what the server counted.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace twa::redis::testing {

inline bool HaveTools() {
  return geteuid() == 0 && std::system(
                               "command -v redis-server tcpdump redis-benchmark redis-cli "
                               ">/dev/null 2>&1") == 0;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// Records COMMAND into dir (env: extra environment for the recorder, such
// as "REC_NETNS=1"); returns the server's "host:port", empty on failure or
// when the kernel dropped packets (a capture with holes is no ground truth),
// after three tries.
inline std::string Record(const std::string& dir, const std::string& command,
                          const std::string& env = "") {
  std::string script = std::string(TWA_SOURCE_DIR) + "/tools/record_redis_capture.sh";
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string cmd = env + " " + script + " " + dir + " " + ShellQuote(command) + " > " + dir +
                      "/port.txt 2>" + dir + "/record.log";
    if (std::system(cmd.c_str()) == 0 &&
        ReadFile(dir + "/tcpdump.log").find("\n0 packets dropped by kernel") != std::string::npos) {
      std::string ep = ReadFile(dir + "/endpoint.txt");
      while (!ep.empty() && (ep.back() == '\n' || ep.back() == '\r')) ep.pop_back();
      return ep;
    }
  }
  return "";
}

// calls + rejected_calls per command name; "config|get" counts as config.
inline std::map<std::string, uint64_t> ServerCounts(const std::string& dir) {
  std::map<std::string, uint64_t> out;
  std::regex re(R"(^cmdstat_([^:|]+)(\|[^:]*)?:calls=(\d+),.*rejected_calls=(\d+))");
  std::istringstream in(ReadFile(dir + "/commandstats.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, re)) out[m[1]] += std::stoull(m[3]) + std::stoull(m[4]);
  }
  return out;
}

}  // namespace twa::redis::testing

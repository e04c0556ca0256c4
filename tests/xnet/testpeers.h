// Real peers for networking tests: temp dirs, free loopback ports, child
// processes (fake API, microsocks, tinyproxy) that are killed by pid when the
// test ends.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/process.h"

namespace twa::testpeers {

inline std::string SourceDir() { return TWA_SOURCE_DIR; }

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "twa-net-XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using testutil::FreePort;

// A listening socket on 127.0.0.1 at a port the kernel chose (*port).
inline int ListenLoopback(int* port, int backlog = 16) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

inline bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path + ".tmp");
  f << text;
  f.close();
  std::filesystem::rename(path + ".tmp", path);
}

inline bool WaitForFile(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A child process, killed (by its own pid) and reaped on destruction.
class Process {
 public:
  Process() = default;
  explicit Process(const std::vector<std::string>& argv) { Start(argv); }
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Start(const std::vector<std::string>& argv) {
    pid_ = fork();
    if (pid_ == 0) {
      // Keep the test's own output pipes (a death test waits for their end).
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Throw-away CA and server certificate (127.0.0.1, ::1, localhost, 192.0.2.1).
struct Certs {
  std::string dir, ca, cert, key;
  bool Make(const std::string& d) {
    dir = d;
    ca = d + "/ca.pem";
    cert = d + "/server.pem";
    key = d + "/server.key";
    std::string cmd = SourceDir() + "/tools/fakeapi/mkcerts.sh " + d;
    return system(cmd.c_str()) == 0;
  }
};

// The fake API of tools/fakeapi over HTTPS (or HTTP when certs is null).
class FakeApi {
 public:
  bool Start(const std::string& dir, const Certs* certs, const std::string& bind = "127.0.0.1") {
    log_ = dir + "/requests.log";
    routes_ = dir + "/routes.json";
    std::string portFile = dir + "/port";
    std::vector<std::string> argv = {"/usr/bin/python3", SourceDir() + "/tools/fakeapi/fakeapi.py",
                                     "--log", log_, "--routes", routes_, "--port-file", portFile,
                                     "--bind", bind};
    if (certs) {
      argv.insert(argv.end(), {"--cert", certs->cert, "--key", certs->key});
    }
    proc_.Start(argv);
    if (!WaitForFile(portFile)) return false;
    port_ = std::stoi(ReadFile(portFile));
    return true;
  }
  int Port() const { return port_; }
  void SetRoutes(const std::string& json) { WriteFile(routes_, json); }
  // Every recorded request, one JSON text per line.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::ifstream f(log_);
    std::string line;
    while (std::getline(f, line))
      if (!line.empty()) out.push_back(line);
    return out;
  }
  void ClearLog() { std::filesystem::remove(log_); }

 private:
  Process proc_;
  std::string log_, routes_;
  int port_ = 0;
};

}  // namespace twa::testpeers

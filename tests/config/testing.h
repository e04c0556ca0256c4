// A registry wired for tests: no process environment, output to a temporary
// file, and exits turned into exceptions.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"

namespace twa::config::testing {

struct Exited {
  int status;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cfgtest.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }

 private:
  std::string path_;
};

// Captures what the registry prints.
class Output {
 public:
  Output() : f_(std::tmpfile()) {}
  ~Output() { std::fclose(f_); }
  std::FILE* file() { return f_; }
  std::string Text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

inline void Wire(Config& c, Output& out) {
  c.Name = "prog";
  c.Version = "1.2.3";
  c.EnvPrefix = "TW";
  c.BuildVersion = "built now";
  c.Environ = std::vector<std::string>{};
  c.Out = out.file();
  c.Exit = [](int status) { throw Exited{status}; };
}

}  // namespace twa::config::testing

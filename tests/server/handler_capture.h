// Test helpers for the message handlers: standard output captured into a file (the service logger and
// the diagnostic lines go to descriptor 1 through the output queue, flushed whenever the capture is read or
// swapped), and a private working directory.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/base/stdout.h"

namespace kiv::test {

// Redirects descriptor 1 to a temporary file until Stop(). Stop before asserting: GoogleTest reports
// failures on standard output too.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    FlushStdout();
    char path[] = "/tmp/kiv-stdout-XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
  }
  ~StdoutCapture() { Stop(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far (capture goes on).
  std::string Text() const {
    FlushStdout();
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Restores descriptor 1 and returns everything written while captured.
  std::string Stop() {
    if (saved_ < 0) return text_;
    std::fflush(stdout);
    FlushStdout();
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    text_ = Text();
    ::close(fd_);
    ::unlink(path_.c_str());
    return text_;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
  std::string text_;
};

inline size_t CountOf(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + what.size()))
    ++n;
  return n;
}

// A fresh temporary working directory for the test's lifetime; the previous one is restored after.
class TempWorkDir {
 public:
  TempWorkDir() : old_(std::filesystem::current_path()) {
    char tmpl[] = "/tmp/kiv-work-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::current_path(dir_);
  }
  ~TempWorkDir() {
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempWorkDir(const TempWorkDir&) = delete;
  TempWorkDir& operator=(const TempWorkDir&) = delete;

  void Write(const std::string& name, std::string_view text) const {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
  }

 private:
  std::filesystem::path old_;
  std::filesystem::path dir_;
};

}  // namespace kiv::test

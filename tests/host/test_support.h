// Shared pieces of the host tests: a private data folder per test, fakes for
// the window shell, file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "interfaces.h"

namespace paperwick::testing {

namespace fs = std::filesystem;

// Points XDG_DATA_HOME at a fresh temporary folder for the life of the test.
class TempDataHome {
 public:
  TempDataHome() {
    std::string tmpl = (fs::temp_directory_path() / "paperwick-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    const char* old = std::getenv("XDG_DATA_HOME");
    if (old != nullptr) old_ = old;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  ~TempDataHome() {
    if (old_) {
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path folder() const { return root_ / "com.paperwick.app"; }
  fs::path file(const std::string& name) const { return folder() / name; }

 private:
  fs::path root_;
  std::optional<std::string> old_;
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class RecordingSink : public EventSink {
 public:
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    if (event == "notes-changed-ids") {
      id_notices.push_back(payload);
    } else {
      events.emplace_back(event, payload);
    }
  }
  std::vector<std::pair<std::string, Json>> events;
  // The payloads of the notice naming the changed ids, which follows every
  // notes-changed; kept apart so `events` reads as the other events alone.
  std::vector<Json> id_notices;

 private:
  std::mutex mutex_;
};

class RecordingWindows : public WindowRegistry {
 public:
  void destroy_window(const std::string& label) override { destroyed.push_back(label); }
  std::vector<std::string> destroyed;
};

// A sink and a registry that fail, to show their failures change nothing.
class ThrowingSink : public EventSink {
 public:
  void emit(const std::string&, const Json&) override { throw std::runtime_error("no windows"); }
};
class ThrowingWindows : public WindowRegistry {
 public:
  void destroy_window(const std::string&) override { throw std::runtime_error("gone"); }
};

}  // namespace paperwick::testing

// Test support of the acp package: temporary folders, executables made on the fly and
// environment variables put back after a test.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace kelpwing::agent::acp::acptest {

namespace fs = std::filesystem;

// A temporary folder removed at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kw-acp-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline void makeExecutable(const fs::path& p, const std::string& body = "#!/bin/sh\nexit 0\n") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << body;
  fs::permissions(p, fs::perms::owner_all);
}

// Keeps PATH and a few variables as they were before the test.
struct EnvGuard {
  std::map<std::string, std::optional<std::string>> saved;
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved.contains(name)) {
      const char* v = std::getenv(name.c_str());
      saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved) Set(k, v);
  }
};

}  // namespace kelpwing::agent::acp::acptest

// Test helpers for code that drives Chrome: a real headless Chromium started with a fresh profile
// folder and a debugging port of the system's choice, and a loopback HTTP server for its pages.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/httplib_server.h"

namespace grelkin::cdp::testing {

class Chromium {
 public:
  // Starts /usr/bin/chromium headless and waits until it has written DevToolsActivePort. With a
  // profile folder given, that folder is used (and kept); else a fresh one is made (and removed).
  // Host names other than 127.0.0.1 do not resolve, so pages never leave this machine.
  // `extra_args` are added to the command line; one that sets --host-resolver-rules replaces
  // the default rules (it should keep mapping every other host to ~NOTFOUND).
  static kelpwing::base::Result<std::unique_ptr<Chromium>> Start(
      std::filesystem::path dir = {}, std::vector<std::string> extra_args = {});
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;
  // Kills the browser and removes its profile folder.
  ~Chromium();

  const std::filesystem::path& ProfileDir() const { return dir_; }
  // The debugging port from DevToolsActivePort.
  int Port() const { return port_; }
  // Kills the browser's whole process group and reaps it; the profile folder stays.
  void Kill();

 private:
  Chromium(pid_t pid, std::filesystem::path dir, bool owns_dir)
      : pid_(pid), dir_(std::move(dir)), owns_dir_(owns_dir) {}
  pid_t pid_;
  std::filesystem::path dir_;
  bool owns_dir_;
  int port_ = 0;
};

// An HTTP server on 127.0.0.1 with a port of the system's choice, running until destroyed. It
// serves from construction on: routes are added on Server() before the pages that use them are
// asked for.
class PageServer {
 public:
  explicit PageServer(kelpwing::net::LoopbackOptions options = {});
  httplib::Server& Server() { return srv_.Server(); }
  std::string URL(std::string_view path) const;
  int Port() const { return srv_.Port(); }

 private:
  kelpwing::net::HttplibServer srv_;
};

}  // namespace grelkin::cdp::testing

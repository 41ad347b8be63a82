// Test support: runs the stand-in Kelpwing server of devserver/ as a child process on a free
// loopback port, for end-to-end tests of the server's clients. Header-only, beside nodepeer.h.
//
//   auto srv = mcp::nodepeer::DevServer::Start(KW_SOURCE_DIR);
//   if (!srv) GTEST_SKIP() << "devserver not installed";   // scripts/setup installs it
//   api::Client c(srv->URL(), srv->Token());
//
// The server's admin paths (loopback only, no token) set fault rules, quotas and tokens:
// POST /admin/faults {"path","method","count","action":"status"|"stall"|"cut","status",
// "after_events"}, DELETE /admin/faults, POST /admin/tokens {"ttl_seconds"} → {"token"},
// POST /admin/quotas {"enrichments","byok_attempts","server_attempts"}, POST /admin/datasets
// {"name","rows":[{"cells":{...}}]} → a board with those cell values, POST /admin/clock
// {"advance_seconds"} (leases and tokens run out), POST|GET|DELETE /admin/journal (a journal of
// every request: method, url, headers, body), GET /admin/attempts?turn_id= (model-usage attempts
// with their start and finish).
//
// One DevServer is used by one test thread; the server itself serves any number of clients.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mcp/nodepeer.h"

namespace kelpwing::mcp::nodepeer {

class DevServer {
 public:
  // The devserver folder of the source tree, or empty when its packages are not installed.
  static std::filesystem::path Dir(const std::filesystem::path& source_dir) {
    auto dir = source_dir / "devserver";
    if (!std::filesystem::exists(dir / "node_modules/fastify/package.json")) return {};
    return dir;
  }

  // Starts `node devserver/start.mjs --port 0 args...` and waits (up to a minute: a loaded
  // machine starts Node slowly) for its "listening on http://..." line. Nothing when the
  // server is not installed or did not start.
  static std::unique_ptr<DevServer> Start(const std::filesystem::path& source_dir,
                                          std::vector<std::string> args = {}) {
    auto dir = Dir(source_dir);
    if (dir.empty()) return nullptr;
    auto srv = std::unique_ptr<DevServer>(new DevServer());
    args.insert(args.begin(), {"--port", "0"});
    if (!srv->node_.Start(dir, "start.mjs", args)) return nullptr;
    while (auto line = srv->node_.ReadLine(std::chrono::seconds(60))) {
      if (auto at = line->find("http://"); at != std::string::npos) {
        srv->url_ = line->substr(at);
        return srv;
      }
    }
    return nullptr;
  }

  // The base URL, "http://127.0.0.1:<port>", without a trailing slash.
  const std::string& URL() const { return url_; }
  // The demo user's bearer token.
  std::string Token() const { return "dev-token"; }

  // Stops the server (SIGTERM) and waits for it; also done by the destructor.
  void Stop() { node_.Stop(); }

 private:
  DevServer() = default;
  Process node_;
  std::string url_;
};

}  // namespace kelpwing::mcp::nodepeer

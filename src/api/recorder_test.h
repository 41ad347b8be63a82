// A loopback stand-in of the server for the client's tests: it records every request that
// arrives and answers through a handler the test sets.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/httplib_server.h"

namespace kelpwing::api {

struct Recorded {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool Has(const std::string& lower_name) const { return headers.contains(lower_name); }
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

class Recorder {
 public:
  using Handler = std::function<void(const Recorded&, httplib::Response&)>;

  Recorder() {
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      Recorded r{req.method, req.target, {}, req.body};
      for (const auto& [k, v] : req.headers) {
        std::string lower;
        for (char c : k) lower.push_back(static_cast<char>(std::tolower(c)));
        r.headers[lower] = v;
      }
      Handler h;
      {
        std::lock_guard lk(mu_);
        seen_.push_back(r);
        h = handler_;
      }
      if (h) {
        h(r, res);
      } else {
        res.status = 204;
      }
    };
    auto& s = srv_.Server();
    s.Get(".*", route);
    s.Post(".*", route);
    s.Delete(".*", route);
    started_ = static_cast<bool>(srv_.Start());
  }

  bool Started() const { return started_; }
  std::string URL() const { return srv_.URL(); }
  net::HttplibServer& Server() { return srv_; }
  void Handle(Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }
  std::vector<Recorded> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  Handler handler_;
  std::vector<Recorded> seen_;
  bool started_ = false;
  net::HttplibServer srv_;  // last: stopped first, while the rest is still alive
};

}  // namespace kelpwing::api

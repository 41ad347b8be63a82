// A stand-in of the VK API method endpoint on a loopback port, for tests and benchmarks.
// Serves groups.getById and paged groups.getMembers like the real API, answers error 5 to a
// wrong token, can be scripted to fail a request (an API error code or a raw body), and records
// the parameters of every request it receives.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "net/httplib_server.h"

namespace grelkin::vk::testing {

using kelpwing::base::Json;

class FakeVK {
 public:
  struct Reply {
    int code = 0;     // an API error with this code
    std::string raw;  // else this body as it is; both empty: answer normally
  };
  struct Call {
    std::string method;
    std::map<std::string, std::string> params;
  };

  explicit FakeVK(std::string token) : token_(std::move(token)) {
    srv_.Server().set_keep_alive_max_count(1);
    srv_.Server().Get(R"(/method/([A-Za-z.]+))",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        res.set_content(answer(req), "application/json; charset=utf-8");
                      });
  }

  ~FakeVK() { srv_.Stop(); }
  FakeVK(const FakeVK&) = delete;
  FakeVK& operator=(const FakeVK&) = delete;

  kelpwing::base::Status Start() { return srv_.Start(); }
  // The method endpoint, for Config::base.
  std::string Base() const { return srv_.URL() + "/method"; }
  void Stop() { srv_.Stop(); }

  // The groups.getById answer (the "response" value) for a group_id parameter.
  void SetGroup(const std::string& group_id, Json response) {
    std::lock_guard lock(mu_);
    groups_[group_id] = std::move(response);
  }
  void SetMembers(std::vector<Json> members) {
    std::lock_guard lock(mu_);
    members_ = std::move(members);
    member_count_ = 0;
    make_member_ = nullptr;
  }
  // Members made on demand, page by page (for communities too large to hold): `make(i)` is the
  // member at list position i.
  void SetMemberSource(size_t count, std::function<Json(size_t)> make) {
    std::lock_guard lock(mu_);
    members_.clear();
    member_count_ = count;
    make_member_ = std::move(make);
  }
  // Queues replies for the next requests of a method, one per request.
  void Script(const std::string& method, std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) script_[method].push_back(std::move(r));
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  static Json Member(int64_t id, std::string first, std::string last, std::string screen = "",
                     std::string city = "") {
    Json m = {{"id", id},
              {"first_name", first},
              {"last_name", last},
              {"domain", "id" + std::to_string(id)},
              {"can_access_closed", true}};
    if (!screen.empty()) m["screen_name"] = screen;
    if (!city.empty()) m["city"] = {{"id", 1}, {"title", city}};
    return m;
  }

 private:
  static std::string error(int code, const std::string& msg) {
    return kelpwing::base::Dump(Json{
        {"error", {{"error_code", code}, {"error_msg", msg}, {"request_params", Json::array()}}}});
  }

  std::string answer(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    Call call{req.matches[1].str(), {}};
    for (const auto& [k, v] : req.params) call.params[k] = v;
    calls_.push_back(call);
    const auto& p = call.params;
    auto param = [&](const char* k) { return p.count(k) ? p.at(k) : std::string(); };

    if (auto it = script_.find(call.method); it != script_.end() && !it->second.empty()) {
      Reply r = it->second.front();
      it->second.pop_front();
      if (r.code != 0) return error(r.code, "scripted failure " + std::to_string(r.code));
      if (!r.raw.empty()) return r.raw;
    }
    if (param("access_token") != token_) {
      return error(5, "User authorization failed: invalid access_token (4).");
    }
    if (call.method == "groups.getById") {
      auto it = groups_.find(param("group_id"));
      if (it == groups_.end())
        return error(
            100, "One of the parameters specified was missing or invalid: group_id is undefined");
      return kelpwing::base::Dump(Json{{"response", it->second}});
    }
    if (call.method == "groups.getMembers") {
      size_t offset = std::stoul(param("offset"));
      size_t count = std::stoul(param("count"));
      size_t total = make_member_ ? member_count_ : members_.size();
      Json items = Json::array();
      for (size_t i = offset; i < total && i < offset + count; ++i) {
        items.push_back(make_member_ ? make_member_(i) : members_[i]);
      }
      return kelpwing::base::Dump(
          Json{{"response", {{"count", total}, {"items", std::move(items)}}}});
    }
    return error(3, "Unknown method passed.");
  }

  std::string token_;
  kelpwing::net::HttplibServer srv_;
  mutable std::mutex mu_;
  std::map<std::string, Json> groups_;
  std::vector<Json> members_;
  size_t member_count_ = 0;
  std::function<Json(size_t)> make_member_;
  std::map<std::string, std::deque<Reply>> script_;
  std::vector<Call> calls_;
};

}  // namespace grelkin::vk::testing

#include "agent/localchan/localchan.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <thread>

#include "base/log.h"
#include "net/curl.h"
#include "net/sse.h"

namespace kelpwing::agent::localchan {
namespace {

// Bounds of what the server may send on the stream: one line and one event's data.
constexpr size_t kMaxLine = 8u << 20;
constexpr size_t kMaxEvent = 8u << 20;
// Calls running at once; a server that sends more gets an error result for the extra ones.
constexpr size_t kMaxRunning = 64;
// What is read of a result post's answer before it is dropped.
constexpr size_t kMaxPostAnswer = 64u << 10;

std::string stringMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A thread of the attachment (a call or a turn cancellation) and whether it has finished.
struct Worker {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};

}  // namespace

void to_json(Json& j, const Tool& v) {
  j = Json{{"name", v.name},
           {"description", v.description},
           {"input_schema", v.input_schema.is_object() ? v.input_schema : Json::object()}};
}

void to_json(Json& j, const Attach& v) {
  j = Json{{"tools", v.tools}, {"instructions", v.instructions}};
}

void to_json(Json& j, const Result& v) {
  j = Json{{"output", v.output}};
  if (v.is_error) j["is_error"] = true;
}

base::Result<Message> ParseMessage(std::string_view data) {
  auto j = base::ParseJson(data);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("localchan: event is not an object");
  Message m;
  m.attached = stringMember(*j, "attached");
  if (auto it = j->find("call"); it != j->end() && it->is_object()) {
    Call c{.id = stringMember(*it, "id"),
           .turn = stringMember(*it, "turn"),
           .tool = stringMember(*it, "tool")};
    if (auto a = it->find("args"); a != it->end() && !a->is_null()) c.args = a->dump();
    if (!c.id.empty() && !c.tool.empty()) m.call = std::move(c);
  }
  m.cancel = stringMember(*j, "cancel");
  m.turn_cancelled = stringMember(*j, "turn_cancelled");
  return m;
}

Client::Client(Options options) : o_(std::move(options)) {
  if (!o_.http) o_.http = net::DefaultTransport();
  if (o_.backoff <= std::chrono::milliseconds::zero()) o_.backoff = std::chrono::seconds(2);
  base_ = o_.url;
  while (base_.ends_with('/')) base_.pop_back();
}

base::Status Client::Run(const base::Context& ctx) {
  const std::chrono::milliseconds base_delay = o_.backoff;
  std::chrono::milliseconds next = base_delay;
  for (;;) {
    Attempt a = attachOnce(ctx);
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (a.refused) return base::Fail(kErrRefused);
    if (!a.status) base::log::Debug("localchan: " + a.status.error().Message());
    auto delay = a.attached ? base_delay : next;
    if (auto st = base::SleepFor(ctx, delay); !st) return st;
    next = std::min<std::chrono::milliseconds>(delay * 2, kMaxBackoff);
  }
}

Client::Attempt Client::attachOnce(const base::Context& ctx) {
  net::Request req{.method = "POST",
                   .url = base_ + "/chats/" + net::PathEscape(o_.chat) + "/local",
                   .body = Json(o_.attach).dump(-1, ' ', false, Json::error_handler_t::replace)};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "text/event-stream");
  if (std::string token = o_.token ? o_.token() : ""; !token.empty()) {
    req.headers.Set("Authorization", "Bearer " + token);
  }
  auto resp = o_.http->RoundTrip(ctx, req);
  if (!resp) return {.status = base::Fail(resp.error())};
  if (resp->status == 403 || resp->status == 404) {
    resp->body->Close();
    return {.refused = true};
  }
  if (resp->status != 200) {
    resp->body->Close();
    return {.status =
                base::Fail(fmt::format("localchan: attach: {}", net::StatusLine(resp->status)))};
  }

  Attempt out;
  base::Context att_ctx = ctx.WithCancel();
  std::mutex mu;  // guards attachment, calls and serial
  std::string attachment;
  std::map<std::string, std::pair<uint64_t, base::Context>> calls;
  uint64_t serial = 0;
  std::vector<Worker> workers;  // touched by this thread only

  // A call or cancellation runs on a thread of its own; a thread the system refuses is an
  // error value for the caller to report.
  auto start = [&](std::function<void()> work) -> base::Status {
    std::erase_if(workers, [](const Worker& w) { return w.done->load(); });
    Worker w;
    auto t = base::StartThread(o_.start_thread, [work = std::move(work), done = w.done] {
      work();
      done->store(true);
    });
    if (!t) return base::Fail(t.error());
    w.thread = std::move(*t);
    workers.push_back(std::move(w));
    return {};
  };

  net::SseReader reader(*resp->body, kMaxLine, kMaxEvent);
  for (;;) {
    auto ev = reader.Next();
    if (!ev) {
      out.status = base::Fail(ev.error());
      break;
    }
    if (!*ev) break;
    auto m = ParseMessage((*ev)->data);
    if (!m) continue;  // data the channel does not speak is skipped
    if (!m->attached.empty()) {
      {
        std::lock_guard lk(mu);
        attachment = m->attached;
      }
      out.attached = true;
      std::call_once(ready_once_, [this] {
        ready_.store(true);
        if (o_.on_ready) o_.on_ready();
      });
    } else if (m->call) {
      Call c = std::move(*m->call);
      std::erase_if(workers, [](const Worker& w) { return w.done->load(); });
      if (workers.size() >= kMaxRunning) {
        std::string att;
        {
          std::lock_guard lk(mu);
          att = attachment;
        }
        postResult(att_ctx, att, c.id, {"Слишком много одновременных вызовов.", true});
        continue;
      }
      base::Context call_ctx = att_ctx.WithCancel();
      uint64_t mine = 0;
      {
        std::lock_guard lk(mu);
        mine = ++serial;
        calls.insert_or_assign(c.id, std::pair{mine, call_ctx});
      }
      std::string id = c.id;
      auto started =
          start([this, c = std::move(c), call_ctx, att_ctx, mine, &mu, &calls, &attachment] {
            Result r = o_.exec->Call(call_ctx, c.turn, c.tool, c.args);
            std::string att;
            {
              std::lock_guard lk(mu);
              if (auto it = calls.find(c.id); it != calls.end() && it->second.first == mine) {
                calls.erase(it);
              }
              att = attachment;
            }
            if (!call_ctx.Done()) postResult(att_ctx, att, c.id, r);
            call_ctx.Cancel();
          });
      if (!started) {
        std::string att;
        {
          std::lock_guard lk(mu);
          calls.erase(id);
          att = attachment;
        }
        postResult(att_ctx, att, id,
                   {"Не удалось запустить вызов: " + started.error().Message(), true});
      }
    } else if (!m->cancel.empty()) {
      std::lock_guard lk(mu);
      if (auto it = calls.find(m->cancel); it != calls.end()) it->second.second.Cancel();
    } else if (!m->turn_cancelled.empty()) {
      // It waits for the turn's running call, so it cannot run on this reader thread.
      if (auto st = start([this, turn = m->turn_cancelled] { o_.exec->TurnCancelled(turn); });
          !st) {
        base::log::Warn(fmt::format("localchan: the cancelled turn {} was not handed on: {}",
                                    m->turn_cancelled, st.error().Message()));
      }
    }
  }
  // The stream is gone: running calls stop and their results are not posted.
  att_ctx.Cancel();
  workers.clear();  // joins every call and cancellation thread
  resp->body->Close();
  return out;
}

void Client::postResult(const base::Context& ctx, const std::string& attachment,
                        const std::string& call_id, const Result& result) {
  net::Request req{
      .method = "POST",
      .url = base_ + "/chats/" + net::PathEscape(o_.chat) + "/local/" + net::PathEscape(call_id),
      .body = Json(result).dump(-1, ' ', false, Json::error_handler_t::replace)};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("X-Kelpwing-Local", attachment);
  if (std::string token = o_.token ? o_.token() : ""; !token.empty()) {
    req.headers.Set("Authorization", "Bearer " + token);
  }
  auto resp = o_.http->RoundTrip(ctx, req);
  if (!resp) return;  // the server then sees no result for this call
  (void)net::ReadAll(*resp->body, kMaxPostAnswer);
  resp->body->Close();
}

}  // namespace kelpwing::agent::localchan

#include "api/client.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "base/random.h"
#include "net/curl.h"
#include "platform/files.h"

#ifndef KELPWING_DEFAULT_API_URL
#define KELPWING_DEFAULT_API_URL ""
#endif

namespace kelpwing::api {

namespace {

constexpr size_t kMaxErrorBody = 300;

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

std::string Path(std::initializer_list<std::string_view> segments) {
  std::string out;
  for (auto s : segments) {
    out.push_back('/');
    out += net::PathEscape(s);
  }
  return out;
}

std::string Error::Text() const {
  if (err) return fmt::format("{} {} → бэкенд недоступен: {}", method, path, err->Message());
  return fmt::format("{} {} → {}: {}", method, path, status, body);
}

std::optional<Json> Error::Detail() const {
  auto j = base::ParseJson(body);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("detail");
  if (it == j->end() || !it->is_object()) return std::nullopt;
  return *it;
}

base::Error MakeError(Error e) {
  std::string text = e.Text();
  std::optional<base::Error> cause = e.err;
  base::Error out = base::Error::WithDetail(std::move(text), std::move(e));
  if (cause) out = out.WithCause(*cause);
  return out;
}

std::string BaseURL(std::string_view explicit_url) {
  if (!explicit_url.empty()) return std::string(explicit_url);
  if (auto env = platform::Getenv("KELPWING_API_URL"); env && !env->empty()) return *env;
  if (std::string_view def = KELPWING_DEFAULT_API_URL; !def.empty()) return std::string(def);
  return "http://127.0.0.1:8001";
}

bool NeedsIdempotencyKey(std::string_view method, std::string_view path) {
  if (method != "POST") return false;
  if (path == "/datasets" || path == "/datasets/discover") return true;
  for (std::string_view end : {"/columns", "/discover", "/fill", "/heat"}) {
    if (path.ends_with(end)) return true;
  }
  return false;
}

Client::Client(std::string_view base_url, std::string token,
               std::shared_ptr<net::Transport> transport)
    : base_url_(api::BaseURL(base_url)),
      http_(transport ? std::move(transport) : net::DefaultTransport()),
      token_(std::move(token)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::shared_ptr<Client> Client::New(std::string_view base_url, std::string token,
                                    std::shared_ptr<net::Transport> transport) {
  return std::make_shared<Client>(base_url, std::move(token), std::move(transport));
}

void Client::BindChat(std::string chat_id) {
  std::unique_lock lk(mu_);
  chat_id_ = std::move(chat_id);
}

void Client::SetToken(std::string token) {
  std::unique_lock lk(mu_);
  token_ = std::move(token);
}

std::string Client::Token() const {
  std::shared_lock lk(mu_);
  return token_;
}

base::Status Client::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                        const Json* body, Json* out) {
  if (out == nullptr) {
    auto text = send(ctx, method, path, body, false);
    if (!text) return base::Fail(text.error());
    return {};
  }
  return DoInto(ctx, method, path, body, *out);
}

base::Result<net::Response> Client::roundTrip(const base::Context& ctx, std::string_view method,
                                              std::string_view path, const Json* body) {
  net::Request req;
  if (NeedsIdempotencyKey(method, path)) {
    try {
      req.headers.Set("Idempotency-Key", base::RandomHex(16));
    } catch (const std::exception& e) {
      return base::Fail(e.what());
    }
  }
  if (body != nullptr) {
    try {
      req.body = base::Dump(*body);
    } catch (const std::exception& e) {
      return base::Fail(e.what());
    }
  }
  std::string token, chat;
  {
    std::shared_lock lk(mu_);
    token = token_;
    chat = chat_id_;
  }
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  req.headers.Set("Content-Type", "application/json");
  if (!chat.empty()) req.headers.Set("X-Kelpwing-Chat", chat);
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);

  auto resp = http_->RoundTrip(ctx, req);
  if (!resp) {
    return base::Fail(MakeError(
        Error{.method = std::string(method), .path = std::string(path), .err = resp.error()}));
  }
  return std::move(*resp);
}

base::Error Client::answerError(std::string_view method, std::string_view path,
                                net::Response& resp) {
  auto text = net::ReadAll(*resp.body, kMaxAnswer);
  resp.body->Close();
  if (!text && !base::Is(text.error(), net::kErrBodyTooLarge)) {
    return MakeError(
        Error{.method = std::string(method), .path = std::string(path), .err = text.error()});
  }
  std::string cut = text ? std::move(*text) : std::string();
  if (cut.size() > kMaxErrorBody) {
    cut.resize(kMaxErrorBody);
    cut += "…";
  }
  return MakeError(Error{.method = std::string(method),
                         .path = std::string(path),
                         .status = resp.status,
                         .body = std::move(cut)});
}

base::Result<std::string> Client::send(const base::Context& ctx, std::string_view method,
                                       std::string_view path, const Json* body, bool want_answer) {
  auto resp = roundTrip(ctx, method, path, body);
  if (!resp) return base::Fail(resp.error());
  if (resp->status >= 400) return base::Fail(answerError(method, path, *resp));
  auto fail = [&](base::Error err) {
    return base::Fail(MakeError(
        Error{.method = std::string(method), .path = std::string(path), .err = std::move(err)}));
  };
  auto text = net::ReadAll(*resp->body, kMaxAnswer);
  resp->body->Close();
  if (!text && base::Is(text.error(), net::kErrBodyTooLarge)) {
    return fail(
        base::Error(kErrAnswerTooLarge, fmt::format("ответ больше {} МиБ", kMaxAnswer >> 20)));
  }
  if (!text) return fail(text.error());
  if (!want_answer || isBlank(*text)) return std::string();
  return std::move(*text);
}

}  // namespace kelpwing::api

#include "net/curl.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace kelpwing::net {

namespace {

constexpr size_t kMaxIdleMultis = 16;
// Bytes asked of the connection at a time (libcurl's default is 16 KiB): a fast stream then
// costs fewer system calls and callbacks.
constexpr long kReceiveBuffer = 64 << 10;
// Most bytes one drive of the reader takes in before it hands them over.
constexpr size_t kBatch = 256u << 10;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Multi handles keep the connection and name caches; finished transfers return theirs here so
// the next request can reuse an open connection.
class MultiPool {
 public:
  ~MultiPool() {
    for (CURLM* m : idle_) curl_multi_cleanup(m);
  }
  CURLM* Get() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void Put(CURLM* m) {
    {
      std::lock_guard lk(mu_);
      if (idle_.size() < kMaxIdleMultis) {
        idle_.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

 private:
  std::mutex mu_;
  std::vector<CURLM*> idle_;
};

// Secrets of a request that must not reach an error text: the URL's credentials and query, and
// the proxy's credentials.
std::vector<std::string> secretsOf(const std::string& url, const CurlOptions& opts) {
  std::vector<std::string> out;
  auto add = [&](std::string_view s) {
    if (s.size() >= 3) out.emplace_back(s);
  };
  std::string_view u = url;
  if (auto q = u.find_first_of("?#"); q != std::string_view::npos) add(u.substr(q + 1));
  for (std::string_view v : {std::string_view(url), std::string_view(opts.proxy)}) {
    auto scheme = v.find("://");
    if (scheme == std::string_view::npos) continue;
    auto authority = v.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      auto userinfo = authority.substr(0, at);
      add(userinfo);
      if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
        add(userinfo.substr(0, colon));
        add(userinfo.substr(colon + 1));
      }
    }
  }
  add(opts.proxy_user);
  add(opts.proxy_password);
  // Longest first, so a secret containing another is removed whole.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    for (size_t at; (at = text.find(s)) != std::string::npos;) text.replace(at, s.size(), "…");
  }
  return text;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

bool hasField(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
  }
  return false;
}

// Whether libcurl, told to follow redirects, may follow this answer: any 3xx with a Location.
// Such a head is handed back only if it turns out final (its body arrives, or the transfer ends
// on it), so the caller never gets one answer's head with the next answer's body.
bool mayBeFollowed(int status, const Fields& fields) {
  return status >= 300 && status <= 399 && hasField(fields, "Location");
}

Headers toHeaders(Fields fields) {
  Headers h;
  for (auto& [k, v] : fields) h.Add(k, std::move(v));
  return h;
}

// One request in flight. Owned by RoundTrip until the head arrives, then by the response body.
//
// RoundTrip's caller drives the exchange until the final head has arrived (or the exchange is
// over), then leaves the transfer to the body's reader: Read drives libcurl itself on the
// reader's thread. No thread of our own stands between libcurl and either of them, so a request
// costs no thread start and received bytes no hand-over between threads.
// The bytes of one drive wait in in_; past buffer_limit the transfer pauses until they are read.
// The context hook and Close may come from any thread: they set flags under mu_ and wake
// whichever thread waits in curl_multi_poll.
class Transfer {
 public:
  Transfer(std::shared_ptr<MultiPool> pool, std::shared_ptr<const CurlOptions> opts,
           base::Context ctx, const Request& req)
      : pool_(std::move(pool)),
        opts_(std::move(opts)),
        ctx_(std::move(ctx)),
        body_(req.body),
        secrets_(secretsOf(req.url, *opts_)) {
    multi_ = pool_->Get();
    easy_ = curl_easy_init();
  }

  ~Transfer() {
    Abort(false);
    after_.Stop();
    {
      std::lock_guard driving(drive_mu_);
      if (!doneLocked()) finish(CURLE_ABORTED_BY_CALLBACK, false);
    }
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) {
      if (reusable_) {
        pool_->Put(multi_);
      } else {
        curl_multi_cleanup(multi_);
      }
    }
  }

  base::Status Setup(const Request& req) {
    if (multi_ == nullptr || easy_ == nullptr) return base::Fail("curl: cannot create a handle");
    // A control character in a field would end the line there and start one of its own (a CR
    // or LF) or garble it: no such request is sent, whoever built it.
    for (const auto& [k, v] : req.headers.All()) {
      if (k.empty() || base::text::HasControl(k) || base::text::HasControl(v)) {
        return base::Fail(fmt::format(
            "заголовок {} не отправлен: в нём управляющие символы (например, перевод строки)",
            base::Quote(base::text::ToValidUTF8(k.substr(0, 64)))));
      }
    }
    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!opts_->ca_file.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, opts_->ca_file.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, opts_->ca_file.c_str());
    }
    // An empty proxy string turns off the environment's proxy variables.
    curl_easy_setopt(e, CURLOPT_PROXY, opts_->proxy.c_str());
    if (!opts_->proxy.empty()) {
      if (!opts_->proxy_user.empty() || !opts_->proxy_password.empty()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, opts_->proxy_user.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, opts_->proxy_password.c_str());
      }
      curl_easy_setopt(e, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    }
    if (opts_->redirects == CurlOptions::Redirects::kFollow) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opts_->max_redirects));
    } else {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (opts_->connect_timeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(opts_->connect_timeout.count()));
    }
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);

    const std::string& m = req.method;
    if (m == "GET" && body_.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      bool send_body = !body_.empty() || m == "POST" || m == "PUT" || m == "PATCH";
      if (send_body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
      }
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    bool has_type = false, has_accept = false;
    for (const auto& [k, v] : req.headers.All()) {
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      headers_ = curl_slist_append(headers_, line.c_str());
      if (strcasecmp(k.c_str(), "Content-Type") == 0) has_type = true;
      if (strcasecmp(k.c_str(), "Accept") == 0) has_accept = true;
    }
    // Nothing the caller did not ask for: no form content type, no "Accept: */*", no
    // "Expect: 100-continue" round trip.
    if (!has_type) headers_ = curl_slist_append(headers_, "Content-Type:");
    if (!has_accept) headers_ = curl_slist_append(headers_, "Accept:");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    return {};
  }

  // Drives the exchange until the final head has arrived. On failure the transfer is over.
  base::Result<Response> AwaitHead(const std::string& method, const std::string& url) {
    after_ = ctx_.AfterFunc([this] { Abort(false); });
    {
      std::lock_guard driving(drive_mu_);
      curl_multi_add_handle(multi_, easy_);
      for (;;) {
        drive();
        std::lock_guard lk(mu_);
        if (done_) break;
        if (head_ready_) {
          handed_over_ = true;
          break;
        }
      }
    }
    std::lock_guard lk(mu_);
    if (aborted_ && !head_ready_) return base::Fail(abortedError());
    if (!head_ready_) {
      // The transfer ended before a final head.
      if (result_ == CURLE_OK) {
        long code = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
        status_ = static_cast<int>(code);
        headers_in_ = toHeaders(std::move(pending_));
        head_ready_ = true;
      } else {
        std::string msg = fmt::format("{} {}: {}", method, RedactURL(url), errorTextLocked());
        if (result_ == CURLE_COULDNT_CONNECT) return base::Fail(base::Error(kErrConnect, msg));
        return base::Fail(msg);
      }
    }
    Response resp;
    resp.status = status_;
    resp.headers = headers_in_;
    return resp;
  }

  base::Result<size_t> Read(char* buf, size_t cap) {
    if (cap == 0) return size_t{0};
    auto got = ReadView(cap);
    if (!got) return base::Fail(got.error());
    if (!got->empty()) std::memcpy(buf, got->data(), got->size());
    return got->size();
  }

  // Up to cap of the bytes received, where they lie in in_: the view stays valid until the next
  // call (only then are they dropped from in_).
  base::Result<std::string_view> ReadView(size_t cap = SIZE_MAX) {
    if (auto err = ctx_.Err()) return base::Fail(*err);
    std::lock_guard driving(drive_mu_);
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (closed_) return std::string_view();
        if (aborted_) return base::Fail(abortedError());
      }
      if (pos_ == in_.size()) {
        in_.clear();
        pos_ = 0;
      }
      if (pos_ < in_.size()) {
        const std::string_view got = std::string_view(in_).substr(pos_, cap);
        pos_ += got.size();
        return got;
      }
      {
        std::lock_guard lk(mu_);
        if (done_) {
          if (result_ != CURLE_OK)
            return base::Fail(fmt::format("reading body: {}", errorTextLocked()));
          return std::string_view();
        }
      }
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);  // delivers what waited, as far as in_ has room
        if (pos_ < in_.size()) continue;
      }
      drive();
    }
  }

  void Close() {
    Abort(true);
    std::lock_guard driving(drive_mu_);
    if (!doneLocked()) finish(CURLE_ABORTED_BY_CALLBACK, false);
  }

 private:
  // Stops the transfer; closing also makes later reads give 0.
  void Abort(bool close) {
    {
      std::lock_guard lk(mu_);
      if (close) closed_ = true;
      if (done_) return;
      aborted_ = true;
    }
    curl_multi_wakeup(multi_);
  }

  std::string errorTextLocked() const {
    std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : "";
    std::string base = curl_easy_strerror(result_);
    if (detail.empty() || detail == base) return base;
    return withoutSecrets(base + ": " + detail, secrets_);
  }

  base::Error abortedError() {
    if (auto err = ctx_.Err()) return *err;
    return base::Error("request aborted");
  }

  bool doneLocked() {
    std::lock_guard lk(mu_);
    return done_;
  }

  // Lets libcurl do what it can now and, when nothing came in for the driving thread, waits for
  // the connection (or a wake-up). Ends the transfer once libcurl is done with it or it is
  // aborted.
  void drive() {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return finish(CURLE_FAILED_INIT, false);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) return finish(msg->data.result, true);
    }
    if (running == 0) return finish(CURLE_OK, false);
    bool aborted = false, head_for_the_reader = false;
    {
      std::lock_guard lk(mu_);
      aborted = aborted_;
      head_for_the_reader = head_ready_ && !handed_over_;
    }
    if (aborted) return finish(CURLE_OK, false);
    if (head_for_the_reader || pos_ < in_.size()) return;
    if (curl_multi_poll(multi_, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      finish(CURLE_FAILED_INIT, false);
    }
  }

  // Takes the easy handle out of the multi and records the outcome; `finished` when libcurl
  // completed the exchange.
  void finish(CURLcode result, bool finished) {
    curl_multi_remove_handle(multi_, easy_);
    std::lock_guard lk(mu_);
    if (!finished && result == CURLE_OK) result = CURLE_ABORTED_BY_CALLBACK;
    result_ = result;
    done_ = true;
    // Only a connection that ended a complete exchange is worth keeping.
    reusable_ = finished && result == CURLE_OK && !aborted_;
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    std::string_view line(p, len);
    if (t->head_seen_) return len;  // trailers
    if (line.starts_with("HTTP/")) {
      t->pending_.clear();
      t->pending_status_ = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        int code = 0;
        for (char c : rest.substr(0, 3)) {
          if (c < '0' || c > '9') break;
          code = code * 10 + (c - '0');
        }
        t->pending_status_ = code;
      }
      return len;
    }
    std::string_view trimmed = trimSpace(line);
    if (trimmed.empty()) {
      int status = t->pending_status_;
      if (status >= 100 && status < 200) return len;  // interim answer
      bool follow = t->opts_->redirects == CurlOptions::Redirects::kFollow;
      if (follow && mayBeFollowed(status, t->pending_)) return len;
      t->head_seen_ = true;
      std::lock_guard lk(t->mu_);
      t->status_ = status;
      t->headers_in_ = toHeaders(std::move(t->pending_));
      t->head_ready_ = true;
      return len;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded continuation of the previous field.
      if (!t->pending_.empty()) t->pending_.back().second += " " + std::string(trimmed);
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->pending_.emplace_back(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
    return len;
  }

  static size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    if (!t->head_seen_) {
      // Body bytes without a head taken as final (a 3xx that is not followed after all).
      t->head_seen_ = true;
      std::lock_guard lk(t->mu_);
      t->status_ = t->pending_status_;
      t->headers_in_ = toHeaders(std::move(t->pending_));
      t->head_ready_ = true;
    }
    // While the head is awaited, one piece of the body at most is taken. The reader takes
    // batches of at most kBatch: a bigger buffer costs more fresh pages (each a page fault) than
    // it saves. (handed_over_ changes only in AwaitHead, before the reader's first drive.)
    const size_t limit = !t->handed_over_ ? 1 : std::min(t->opts_->buffer_limit, kBatch);
    if (t->in_.size() - t->pos_ >= limit) {
      t->paused_ = true;  // libcurl keeps these bytes and hands them over again when resumed
      return CURL_WRITEFUNC_PAUSE;
    }
    // The reader's room for a whole batch and the piece that passes it, taken once: growing
    // step by step would copy the bytes into fresh pages at every step.
    if (t->handed_over_ && t->in_.capacity() < kBatch + kReceiveBuffer) {
      t->in_.reserve(kBatch + kReceiveBuffer);
    }
    t->in_.append(p, len);
    return len;
  }

  std::shared_ptr<MultiPool> pool_;
  std::shared_ptr<const CurlOptions> opts_;
  base::Context ctx_;
  std::string body_;
  const std::vector<std::string> secrets_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  base::AfterFuncHandle after_;

  // Used by whichever thread drives the transfer: RoundTrip's caller up to the head, then the
  // reader (under drive_mu_).
  std::mutex drive_mu_;
  std::string in_;  // received, not yet read: in_[pos_...]
  size_t pos_ = 0;
  bool paused_ = false;
  Fields pending_;
  int pending_status_ = 0;
  bool head_seen_ = false;

  std::mutex mu_;
  bool head_ready_ = false;
  int status_ = 0;
  Headers headers_in_;
  bool handed_over_ = false;  // the head is in: the reader drives the transfer
  bool done_ = false;
  bool aborted_ = false;
  bool closed_ = false;
  bool reusable_ = false;
  CURLcode result_ = CURLE_OK;
};

class CurlBody : public Body {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  base::Result<size_t> Read(char* buf, size_t cap) override { return t_->Read(buf, cap); }
  bool CanView() const override { return true; }
  base::Result<std::string_view> ReadView() override { return t_->ReadView(); }
  void Close() override { t_->Close(); }

 private:
  std::unique_ptr<Transfer> t_;
};

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(CurlOptions opts)
      : opts_(std::make_shared<const CurlOptions>(std::move(opts))),
        pool_(std::make_shared<MultiPool>()) {}

  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto t = std::make_unique<Transfer>(pool_, opts_, ctx, req);
    if (auto st = t->Setup(req); !st) return base::Fail(st.error());
    auto resp = t->AwaitHead(req.method, req.url);
    if (!resp) return resp;
    resp->body = std::make_unique<CurlBody>(std::move(t));
    return resp;
  }

 private:
  // Shared with the transfers: a body may outlive the transport.
  std::shared_ptr<const CurlOptions> opts_;
  std::shared_ptr<MultiPool> pool_;
};

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(CurlOptions options) {
  globalInit();
  return std::make_shared<CurlTransport>(std::move(options));
}

std::shared_ptr<Transport> DefaultTransport() {
  static const std::shared_ptr<Transport> transport = NewCurlTransport();
  return transport;
}

}  // namespace kelpwing::net

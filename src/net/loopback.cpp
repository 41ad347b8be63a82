#include "net/loopback.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "net/loopback_module.h"
#include "platform/module.h"

namespace kelpwing::net {
namespace {

// Whether `dir` is `root` or lies below it.
bool within(const std::filesystem::path& dir, const std::filesystem::path& root) {
  auto rel = dir.lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// The module's entry, loaded once for the life of the process, from beside the executable. Test
// and benchmark programs live in sub-folders of the build, so a program inside the build folder
// takes the build's module; an installed program never looks anywhere but beside itself.
base::Result<LoopbackEntry> loopbackEntry() {
  static const base::Result<LoopbackEntry> entry = []() -> base::Result<LoopbackEntry> {
    auto dir = platform::ExecutableDir();
    if (!dir) return std::unexpected(dir.error());
    const std::filesystem::path build = KELPWING_LOOPBACK_BUILD_DIR;
    std::filesystem::path path = *dir / KELPWING_LOOPBACK_MODULE;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && within(*dir, build)) {
      path = build / KELPWING_LOOPBACK_MODULE;
    }
    auto fn = platform::LoadModuleFunction(path, kLoopbackEntry);
    if (!fn) return std::unexpected(fn.error());
    return reinterpret_cast<LoopbackEntry>(*fn);
  }();
  return entry;
}

}  // namespace

// One request from the moment its handler runs until its answer is written.
struct LoopbackServer::Exchange {
  Exchange(base::Context server, LoopbackHangupWatch watch)
      : server_ctx(std::move(server)), watch_hangup(std::move(watch)) {}
  ~Exchange() {
    if (ctx) ctx->Cancel();
  }

  base::Context Context() {
    if (!ctx) {
      ctx = server_ctx.WithCancel();
      watch_hangup([c = *ctx] { c.Cancel(); });
    }
    return *ctx;
  }

  base::Context server_ctx;
  LoopbackHangupWatch watch_hangup;
  std::optional<base::Context> ctx;  // made when first asked for

  // The exchange the handler or stream on this thread serves.
  static inline thread_local Exchange* current = nullptr;
  struct Scope {
    explicit Scope(Exchange* e) : prev(std::exchange(current, e)) {}
    ~Scope() { current = prev; }
    Exchange* prev;
  };
};

LoopbackServer::LoopbackServer(LoopbackOptions options)
    : options_(std::move(options)), ctx_(base::Context::Background().WithCancel()) {}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Handle(std::string path, LoopbackHandler handler) {
  routes_.insert_or_assign(std::move(path), std::move(handler));
}

base::Status LoopbackServer::Start() {
  if (port_ != 0) return base::Fail("loopback server already started");
  auto entry = loopbackEntry();
  if (!entry) return base::Fail("loopback server: " + entry.error().Message());
  backend_.reset(
      (*entry)(options_, [this](const LoopbackRequest& req, LoopbackResponse& res,
                                const LoopbackHangupWatch& watch) { serve(req, res, watch); }));
  std::string error;
  int port = backend_->Start(error);
  if (port <= 0) return base::Fail(error);
  port_ = port;
  return {};
}

std::string LoopbackServer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void LoopbackServer::Stop() {
  ctx_.Cancel();
  if (backend_) backend_->Stop();
}

base::Context LoopbackServer::RequestContext() {
  Exchange* e = Exchange::current;
  return e != nullptr ? e->Context() : base::Context::Background();
}

void LoopbackServer::serve(const LoopbackRequest& req, LoopbackResponse& res,
                           const LoopbackHangupWatch& watch) {
  auto exchange = std::make_shared<Exchange>(ctx_, watch);
  {
    Exchange::Scope scope(exchange.get());
    auto route = routes_.find(req.path);
    if (route == routes_.end()) route = routes_.find("*");
    if (route == routes_.end()) {
      res.status = 404;
      // Its body was not read, so the connection cannot carry another request.
      res.AddHeader("Connection", "close");
      res.SetContent("404 page not found", "text/plain; charset=utf-8");
      return;
    }
    route->second(req, res);
  }
  if (res.stream) {
    res.stream = [inner = std::move(res.stream), exchange](LoopbackWriter& w) {
      Exchange::Scope scope(exchange.get());
      inner(w);
    };
  }
}

}  // namespace kelpwing::net

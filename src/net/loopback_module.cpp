// The loopback module: net::LoopbackServer's requests served by net::HttplibServer. Its entry is
// the only symbol it exports.
#include "net/loopback_module.h"

#include <memory>
#include <optional>
#include <type_traits>

#include "net/httplib_server.h"

namespace kelpwing::net {
namespace {

// Fields httplib adds to a request's headers for its handlers; the client sent none of them.
bool addedByHttplib(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

class SinkWriter : public LoopbackWriter {
 public:
  explicit SinkWriter(httplib::DataSink& sink) : sink_(sink) {}
  bool Write(std::string_view data) override {
    ok_ = ok_ && sink_.write(data.data(), data.size());
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  httplib::DataSink& sink_;
  bool ok_ = true;
};

class HttplibBackend : public LoopbackBackend {
 public:
  HttplibBackend(const LoopbackOptions& options, LoopbackServe serve)
      : srv_(options), serve_(std::move(serve)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      answer(req, res);
    };
    httplib::Server& s = srv_.Server();
    s.Get(".*", handler);
    s.Post(".*", handler);
    s.Put(".*", handler);
    s.Patch(".*", handler);
    s.Delete(".*", handler);
    s.Options(".*", handler);
  }

  int Start(std::string& error) override {
    if (auto st = srv_.Start(); !st) {
      error = st.error().Message();
      return 0;
    }
    return srv_.Port();
  }

  void Stop() override { srv_.Stop(); }

 private:
  void answer(const httplib::Request& in, httplib::Response& out) {
    LoopbackRequest req{.method = in.method, .target = in.target, .path = in.path};
    for (const auto& p : in.params) req.params.insert(p);
    for (const auto& [name, value] : in.headers) {
      if (!addedByHttplib(name)) req.headers.emplace_back(name, value);
    }
    req.body = in.body;

    // The hook lives as long as the executable's side keeps the watch: through the stream.
    auto hook = std::make_shared<std::optional<base::AfterFuncHandle>>();
    LoopbackHangupWatch watch = [hook](std::function<void()> fn) {
      *hook = HttplibServer::RequestContext().AfterFunc(std::move(fn));
    };
    LoopbackResponse res;
    serve_(req, res, watch);

    out.status = res.status;
    for (auto& [name, value] : res.headers) out.set_header(name, value);
    if (res.stream) {
      out.set_chunked_content_provider(
          res.content_type, [stream = std::move(res.stream)](size_t, httplib::DataSink& sink) {
            SinkWriter writer(sink);
            stream(writer);
            if (!writer.ok()) return false;
            sink.done();
            return true;
          });
    } else if (!res.body.empty() || !res.content_type.empty()) {
      out.set_content(std::move(res.body), res.content_type);
    }
  }

  HttplibServer srv_;
  LoopbackServe serve_;
};

}  // namespace
}  // namespace kelpwing::net

extern "C" __attribute__((visibility("default"))) kelpwing::net::LoopbackBackend*
kelpwing_loopback_new(const kelpwing::net::LoopbackOptions& options,
                      kelpwing::net::LoopbackServe serve) {
  static_assert(std::is_same_v<decltype(&kelpwing_loopback_new), kelpwing::net::LoopbackEntry>);
  return new kelpwing::net::HttplibBackend(options, std::move(serve));
}

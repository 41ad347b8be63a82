// Feeds arbitrary bytes as a model's answer to the usage meter, read through it three times: in
// one piece, and in pieces of varying size, copied and in place. Whatever the answer holds, each
// attempt ends exactly once, and how the bytes were split and read must not change what is
// reported (model, usage, outcome, completion): the meter puts event-stream lines together
// across reads.
//
// The first byte chooses an event stream or a plain answer (bit 0), the status (bit 1: 200 or
// 429) and the piece sizes (the rest).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/meter/meter.h"
#include "piece_body.h"

namespace {

namespace net = kelpwing::net;
namespace meter = kelpwing::agent::meter;
using kelpwing::api::AttemptFinish;
using kelpwing::base::Context;
using kelpwing::base::Result;

using kelpwing::fuzz::PieceBody;

// Answers with the scripted body: whole (seed 0), or in pieces chosen by the seed, copied or
// (views) in place.
class Scripted : public net::Transport {
 public:
  Scripted(std::string_view body, bool sse, int status, unsigned seed, bool views)
      : body_(body), sse_(sse), status_(status), seed_(seed), views_(views) {}
  Result<net::Response> RoundTrip(const Context&, const net::Request&) override {
    net::Response r{.status = status_};
    r.headers.Set("Content-Type", sse_ ? "text/event-stream" : "application/json");
    if (seed_ == 0) {
      r.body = std::make_unique<net::StringBody>(std::string(body_));
    } else {
      r.body = std::make_unique<PieceBody>(body_, seed_, views_);
    }
    return r;
  }

 private:
  std::string_view body_;
  bool sse_;
  int status_;
  unsigned seed_;
  bool views_;
};

AttemptFinish readThrough(std::string_view body, bool sse, int status, unsigned seed, bool views) {
  std::vector<AttemptFinish> finished;
  {
    meter::Meter m(
        std::make_shared<Scripted>(body, sse, status, seed, views),
        [](const Context&, const meter::Request&) -> Result<std::string> { return "att_1"; },
        [&](const std::string&, const AttemptFinish& f) { finished.push_back(f); });
    auto resp = m.RoundTrip(Context::Background(), {.method = "POST",
                                                    .url = "https://llm.example/v1/responses",
                                                    .body = R"({"model":"m","stream":true})"});
    if (!resp) std::abort();
    std::string buf(body.size() + 1, '\0');
    for (;;) {
      // The scripted body never fails.
      const size_t n = views ? resp->body->ReadView().value().size()
                             : resp->body->Read(buf.data(), buf.size()).value();
      if (n == 0) break;
    }
  }
  if (finished.size() != 1) std::abort();
  return finished[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool sse = (data[0] & 1) != 0;
  const int status = (data[0] & 2) != 0 ? 429 : 200;
  const unsigned seed = (data[0] >> 2) | 0x100u;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const AttemptFinish whole = readThrough(body, sse, status, 0, false);
  for (bool views : {false, true}) {
    const AttemptFinish pieces = readThrough(body, sse, status, seed, views);
    if (whole.usage != pieces.usage || whole.outcome != pieces.outcome ||
        whole.completed != pieces.completed || whole.model != pieces.model) {
      std::abort();
    }
  }
  if (whole.outcome != "success" && whole.outcome != "error" && whole.outcome != "cancel") {
    std::abort();
  }
  return 0;
}

// A scripted OpenAI-style model server on the loopback address, for tests and benchmarks. It
// answers POST /chat/completions and POST /responses with server-sent event streams in the wire
// form of each API, one scripted step per request, and can break a stream in the ways real
// servers do (cut mid-text or mid-call, an error event, a malformed chunk, an error status, a
// stream that stalls until the client goes away).
//
// Thread-safe: the test thread scripts and inspects while server threads answer.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "net/httplib_server.h"

namespace kelpwing::llm::testing {

struct ScriptCall {
  std::string id;
  std::string name;
  std::string args;  // sent in two fragments
};

struct ScriptStep {
  enum class Fault {
    kNone,
    kCutInText,   // half the text, then the connection ends
    kCutInCall,   // the text, every call but the last, the last call's first fragment, then cut
    kErrorEvent,  // the text, then an error event
    kMalformed,   // the text, then a chunk that is not JSON
    kStall,       // the text, then nothing until the client disconnects or the server stops
  };
  std::vector<std::string> text;  // text deltas
  std::vector<ScriptCall> calls;
  // Responses: a reasoning item with this id (a summary and encrypted content) comes first.
  std::string reasoning_id;
  int64_t input_tokens = 10;
  int64_t output_tokens = 5;
  int64_t reasoning_tokens = 0;
  int64_t cached_tokens = 0;
  Fault fault = Fault::kNone;
  int status = 200;  // another status answers {"error": {...}} with it instead of a stream
};

struct SeenRequest {
  std::string path;
  std::string authorization;
  base::Json body;
};

class FakeModel {
 public:
  FakeModel();
  bool Started() const { return started_; }
  std::string URL() const { return srv_.URL(); }

  // Steps answered in order; once they are used up the last one is repeated (a model that
  // calls tools forever). An empty script answers 500.
  void Script(std::vector<ScriptStep> steps);
  std::vector<SeenRequest> Seen();
  // Blocks until a stalled stream has sent its text.
  void WaitStalled();

  net::HttplibServer& Server() { return srv_; }

 private:
  void serve(const httplib::Request& req, httplib::Response& res, bool responses);
  // The answer of step `step` for `model` on one API, in the batches it is written in; built at
  // its first request and kept until the next script, so that a request costs the server only
  // the sending (a benchmark measures the client). Called with mu_ held.
  std::shared_ptr<const std::vector<std::string>> stream(size_t step, bool responses,
                                                         const std::string& model);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ScriptStep> steps_;
  size_t next_ = 0;
  std::map<std::tuple<size_t, bool, std::string>, std::shared_ptr<const std::vector<std::string>>>
      streams_;
  std::vector<SeenRequest> seen_;
  bool stalled_ = false;
  bool started_ = false;
  net::HttplibServer srv_;  // last: stopped first, while the state above is alive
};

// The events of one scripted answer, each a whole "data: ...\n\n" block (with its "event:" line
// for the Responses API), up to the point where the fault strikes.
std::vector<std::string> ChatEvents(const ScriptStep& step, const std::string& model);
std::vector<std::string> ResponsesEvents(const ScriptStep& step, const std::string& model);

}  // namespace kelpwing::llm::testing

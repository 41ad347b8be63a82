#include "jsonrpc/jsonrpc.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/thread.h"

namespace kelpwing::jsonrpc {
namespace {

using base::Context;
using namespace std::chrono_literals;

TEST(Classify, Shapes) {
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{}})", Kind::kRequest},
      {R"({"jsonrpc":"2.0","id":"a","method":"m"})", Kind::kRequest},
      {R"({"jsonrpc":"2.0","method":"m"})", Kind::kNotification},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", Kind::kResponse},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})", Kind::kResponse},
      {R"({"jsonrpc":"1.0","id":1,"method":"m"})", Kind::kInvalid},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", Kind::kInvalid},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":3})", Kind::kInvalid},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{}})", Kind::kInvalid},
      {R"([1])", Kind::kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(Json::parse(c.text)), c.kind) << c.text;
}

TEST(Errors, CodeSurvivesWrapAndRoundTrip) {
  auto err = base::Wrap(NewError(kInvalidParams, "bad", Json{{"field", "x"}}), "tool: %w");
  Json obj = ErrorObject(err);
  EXPECT_EQ(obj["code"], kInvalidParams);
  EXPECT_EQ(obj["message"], "tool: bad");
  EXPECT_EQ(obj["data"]["field"], "x");
  EXPECT_EQ(ErrorObject(base::Error("plain"))["code"], kInternalError);
  auto back = FromErrorObject(obj);
  ASSERT_NE(base::As<RpcError>(back), nullptr);
  EXPECT_EQ(base::As<RpcError>(back)->code, kInvalidParams);
}

// Two peers over an in-memory pipe, each serving "echo" and failing everything else.
struct Peers {
  Peers() {
    auto [a, b] = Pipe();
    auto handler = [this](const Context& ctx, const std::string& method,
                          const Json& params) -> base::Result<Json> {
      if (method == "echo") return params;
      if (method == "block") {
        (void)blocked.TrySend(1);
        ctx.Wait();
        return base::Fail(*ctx.Err());
      }
      return base::Fail(NewError(kMethodNotFound, "Method not found"));
    };
    left =
        std::make_unique<Conn>(std::move(a), handler, [this](const std::string& m, const Json& p) {
          std::lock_guard lock(mu);
          notes.push_back({m, p});
        });
    right = std::make_unique<Conn>(std::move(b), handler, nullptr, [this](const Json& id) {
      (void)right->Notify(Context::Background(), "cancel", Json{{"id", id}});
    });
    left->Start();
    right->Start();
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> notes;
  base::Chan<int> blocked{16};  // one value each time a "block" handler starts
  // Waits (at most 30 s) for the next "block" handler to start.
  bool awaitBlocked() {
    auto got = blocked.Recv(Context::Background().WithTimeout(30s));
    return got && got->has_value();
  }
  std::unique_ptr<Conn> left, right;
};

TEST(Conn, CallsBothWaysAndErrors) {
  Peers p;
  auto ctx = Context::Background().WithTimeout(30s);
  auto r1 = p.left->Call(ctx, "echo", Json{{"x", 1}});
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ((*r1)["x"], 1);
  auto r2 = p.right->Call(ctx, "echo", Json::array({"y"}));
  ASSERT_TRUE(r2);
  EXPECT_EQ((*r2)[0], "y");
  auto r3 = p.left->Call(ctx, "nope", nullptr);
  ASSERT_FALSE(r3);
  ASSERT_NE(base::As<RpcError>(r3.error()), nullptr);
  EXPECT_EQ(base::As<RpcError>(r3.error())->code, kMethodNotFound);
}

TEST(Conn, AbandonedCallTellsPeerAndCloseFailsWaiters) {
  Peers p;
  // The call is given up once the peer is serving it (a time limit alone could end it before
  // the request was even sent, with nothing to tell the peer).
  auto ctx = Context::Background().WithCancel();
  std::jthread giving_up([&] {
    EXPECT_TRUE(p.awaitBlocked());
    ctx.Cancel();
  });
  auto r = p.right->Call(ctx, "block", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  // The abandon hook sent "cancel" with the request id; notifications arrive in order, so a
  // following call's answer means the note is there.
  ASSERT_TRUE(p.right->Call(Context::Background().WithTimeout(30s), "echo", Json::object()));
  {
    std::lock_guard lock(p.mu);
    ASSERT_EQ(p.notes.size(), 1u);
    EXPECT_EQ(p.notes[0].first, "cancel");
    EXPECT_EQ(p.notes[0].second["id"], 1);
  }
  // The blocked handler on the left is still running; closing the left end while a second call
  // waits for its answer ends it and fails that call.
  std::jthread closer([&] {
    EXPECT_TRUE(p.awaitBlocked());
    p.left->Close();
  });
  auto blocked = p.right->Call(Context::Background().WithTimeout(30s), "block", nullptr);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), kErrClosed));
  EXPECT_TRUE(p.right->Done().WaitFor(30s));
}

// A request arriving when the system cannot start a thread is answered with an error (before, the
// thread's exception escaped the reader and ended the program). The child process takes all the
// address space a thread stack would need, so no thread can start there; the sanitizers reserve
// address space of their own, so this runs in the plain build only.
TEST(Conn, ARequestNoThreadCanServeIsAnsweredWithAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address space limits do not mix with the sanitizers";
#else
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(60);  // a hang fails the test instead of holding it
    Peers p;
    auto ctx = Context::Background();
    // Both readers have read once; the thread that served this call is on the right, whose
    // finished threads are joined (and their stacks freed for reuse) only by a later request.
    if (!p.left->Call(ctx, "echo", Json::object())) ::_exit(2);
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages <= 0) ::_exit(3);
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (16 << 20);
    if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(4);
    // Stacks of finished threads are kept for reuse: park threads until none can start.
    base::Chan<int> release{1};
    std::vector<std::jthread> parked;
    for (;;) {
      auto t = base::StartThread([&release] { (void)release.Recv(); });
      if (!t) break;
      parked.push_back(std::move(*t));
      if (parked.size() > 64) ::_exit(5);
    }
    auto r = p.right->Call(ctx, "echo", Json::object());
    if (r) ::_exit(6);
    const RpcError* rpc = base::As<RpcError>(r.error());
    if (rpc == nullptr || rpc->code != kInternalError) ::_exit(7);
    if (r.error().Message().rfind("no thread to serve: ", 0) != 0) ::_exit(8);
    ::_exit(0);  // parked threads and the peers are left to the exit
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

TEST(LineStream, FramesLinesAndReportsBadJson) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int peer = sv[1];
  auto stream = LineStream(sv[0], ::dup(sv[0]));
  std::string input =
      "{\"jsonrpc\":\"2.0\",\"method\":\"a\"}\r\n\n{oops}\n{\"jsonrpc\":\"2.0\",\"method\":"
      "\"\xd0\xb1\"}\n";
  // Split mid-character to check framing across reads.
  ASSERT_EQ(::write(peer, input.data(), 40), 40);
  auto ctx = Context::Background().WithTimeout(30s);
  auto m1 = stream->Read(ctx);
  ASSERT_TRUE(m1) << m1.error().Message();
  EXPECT_EQ((*m1)["method"], "a");
  ASSERT_EQ(::write(peer, input.data() + 40, input.size() - 40),
            static_cast<ssize_t>(input.size() - 40));
  auto bad = stream->Read(ctx);
  ASSERT_FALSE(bad);
  ASSERT_NE(base::As<RpcError>(bad.error()), nullptr);
  EXPECT_EQ(base::As<RpcError>(bad.error())->code, kParseError);
  auto m2 = stream->Read(ctx);
  ASSERT_TRUE(m2);
  EXPECT_EQ((*m2)["method"], "б");

  ASSERT_TRUE(stream->Write(ctx, Json{{"k", "v"}}));
  char buf[64] = {};
  ssize_t n = ::read(peer, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "{\"k\":\"v\"}\n");

  // A read waiting on a quiet stream returns when its context ends.
  auto short_ctx = Context::Background().WithTimeout(30ms);
  auto timed = stream->Read(short_ctx);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(base::Is(timed.error(), base::kDeadlineExceeded));
  ::close(peer);
  auto eof = stream->Read(ctx);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(base::Is(eof.error(), kErrClosed));
}

// A Conn serving "echo" over a line stream, and the raw other end of the socket.
struct LinePeer {
  LinePeer() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peer = sv[1];
    conn = std::make_unique<Conn>(LineStream(sv[0], ::dup(sv[0])),
                                  [](const Context&, const std::string&, const Json& params) {
                                    return base::Result<Json>(params);
                                  });
    conn->Start();
  }
  ~LinePeer() {
    conn->Close();
    ::close(peer);
  }
  void send(const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(peer, text.data() + off, text.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  // The next line the Conn wrote, parsed.
  Json next() {
    while (buf.find('\n') == std::string::npos) {
      char chunk[4096];
      ssize_t n = ::read(peer, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf.append(chunk, static_cast<size_t>(n));
    }
    size_t nl = buf.find('\n');
    Json j = Json::parse(buf.substr(0, nl));
    buf.erase(0, nl + 1);
    return j;
  }
  int peer = -1;
  std::string buf;
  std::unique_ptr<Conn> conn;
};

TEST(LineStream, OverDeepLinesAndNestedBatchesAreAnsweredNotRecursed) {
  LinePeer p;
  struct Case {
    std::string line;
    int code;  // of the error answer
  } cases[] = {
      {std::string(100000, '[') + std::string(100000, ']'), kParseError},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"echo\",\"params\":" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       kParseError},
      // A batch inside a batch is one invalid message (the inner list is not looked into).
      {"[" + std::string(400, '[') + "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"echo\"}" +
           std::string(400, ']') + "]",
       kInvalidRequest},
  };
  for (const auto& c : cases) {
    p.send(c.line + "\n");
    Json answer = p.next();
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["error"]["code"], c.code);
  }
  // The connection still serves.
  p.send("{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"echo\",\"params\":[1]}\n");
  Json answer = p.next();
  EXPECT_EQ(answer["id"], 3);
  EXPECT_EQ(answer["result"], Json::array({1}));
}

}  // namespace
}  // namespace kelpwing::jsonrpc

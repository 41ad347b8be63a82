#include "mcp/mcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>

#include "base/chan.h"
#include "net/curl.h"
#include "net/httplib_server.h"
#include "net/loopback.h"

namespace kelpwing::mcp {
namespace {

using base::Context;
using namespace std::chrono_literals;

Context testCtx() { return Context::Background().WithTimeout(60s); }

// A server with three tools (listed two per page), a resource and instructions. "wait" blocks
// until its request is cancelled and reports that on `cancelled`.
struct Fixture {
  Fixture() {
    server = std::make_shared<Server>(
        ServerOptions{{"test_server", "Тестовый сервер", "1.2.3"}, "Инструкции: только тест.", 2});
    server->AddTool({"echo", "Эхо", "returns its text",
                     Json::parse(R"({"type":"object","properties":{"text":{"type":"string"},
                       "n":{"type":"integer"}},"required":["text"]})")},
                    [](const Context&, const Json& args) -> base::Result<CallToolResult> {
                      CallToolResult r = TextResult(args["text"].get<std::string>());
                      r.content.push_back(TextContent("второй"));
                      return r;
                    });
    server->AddTool({"fail", "", "", Json{{"type", "object"}}},
                    [](const Context&, const Json&) -> base::Result<CallToolResult> {
                      return base::Fail("сломалось");
                    });
    server->AddTool({"wait", "", "", Json{{"type", "object"}}},
                    [this](const Context& ctx, const Json&) -> base::Result<CallToolResult> {
                      (void)started.TrySend(true);
                      ctx.Wait();
                      (void)cancelled.TrySend(true);
                      return TextResult("late");
                    });
    server->AddResource(
        {"skill://test/SKILL.md", "skill", "", "", "text/markdown"},
        [](const Context&, const std::string& uri) -> base::Result<std::vector<ResourceContents>> {
          return std::vector<ResourceContents>{{uri, "", "# Навык"}};
        });
  }
  std::shared_ptr<Server> server;
  base::Chan<bool> cancelled{1};
  base::Chan<bool> started{4};
};

enum class Mode { kMemory, kHttpJson, kHttpSse };

class ClientServer : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (GetParam() == Mode::kMemory) {
      auto [a, b] = jsonrpc::Pipe();
      serve_ctx = Context::Background().WithCancel();
      serving = std::jthread(
          [this, b = std::move(b)]() mutable { (void)f.server->Serve(serve_ctx, std::move(b)); });
      transport = StreamClientTransport(std::move(a));
      return;
    }
    auto handler =
        HttpHandler(f.server, HttpOptions{.json_response = GetParam() == Mode::kHttpJson});
    Mount(http, "/mcp",
          [this, handler](const net::LoopbackRequest& req, net::LoopbackResponse& res) {
            if (req.Header("X-Chat") != "chat-1") missing_header = true;
            ++requests;
            handler(req, res);
          });
    ASSERT_TRUE(http.Start());
    transport = HttpClientTransport(net::DefaultTransport(), http.URL() + "/mcp",
                                    [](const Context&) -> base::Result<net::Headers> {
                                      net::Headers h;
                                      h.Set("X-Chat", "chat-1");
                                      return h;
                                    });
  }
  void TearDown() override {
    serve_ctx.Cancel();
    http.Stop();
  }

  Fixture f;
  net::LoopbackServer http;
  Context serve_ctx = Context::Background();
  std::jthread serving;
  std::unique_ptr<ClientTransport> transport;
  std::atomic<bool> missing_header{false};
  std::atomic<int> requests{0};
};

TEST_P(ClientServer, InitializeListCallRead) {
  auto ctx = testCtx();
  auto client = Client::Connect(ctx, std::move(transport), {"kelpwing-test", "", "1"});
  ASSERT_TRUE(client) << client.error().Message();
  auto& c = **client;
  EXPECT_EQ(c.Initialized().protocol_version, kLatestProtocolVersion);
  EXPECT_EQ(c.Initialized().server_info.name, "test_server");
  EXPECT_EQ(c.Initialized().server_info.title, "Тестовый сервер");
  EXPECT_EQ(c.Initialized().instructions, "Инструкции: только тест.");
  EXPECT_TRUE(c.Initialized().capabilities.contains("resources"));

  auto first = c.ListToolsPage(ctx, "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tools.size(), 2u);
  EXPECT_FALSE(first->next_cursor.empty());
  auto tools = c.ListTools(ctx);
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[0].name, "echo");
  EXPECT_EQ((*tools)[0].title, "Эхо");
  EXPECT_EQ((*tools)[0].input_schema["required"][0], "text");
  EXPECT_EQ((*tools)[2].name, "wait");

  auto echo = c.CallTool(ctx, "echo", Json{{"text", "привет"}});
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_FALSE(echo->is_error);
  ASSERT_EQ(echo->content.size(), 2u);
  EXPECT_EQ(echo->content[0]["text"], "привет");
  EXPECT_EQ(echo->content[1]["text"], "второй");

  struct Bad {
    Json args;
    const char* why;
  } bad[] = {{Json::object(), "missing required property text"},
             {Json{{"text", 5}}, "arguments.text: expected \"string\""},
             {Json{{"text", "x"}, {"n", "3"}}, "arguments.n: expected \"integer\""}};
  for (const auto& b : bad) {
    auto r = c.CallTool(ctx, "echo", b.args);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_error);
    EXPECT_NE(r->content[0]["text"].get<std::string>().find(b.why), std::string::npos)
        << r->content[0]["text"];
  }
  // Whole numbers of any size pass an integer schema (1e300 is one) without overflowing.
  for (auto n : {Json(3.0), Json(1e300), Json(-1e300)}) {
    auto r = c.CallTool(ctx, "echo", Json{{"text", "x"}, {"n", n}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->is_error) << n;
  }
  auto fraction = c.CallTool(ctx, "echo", Json{{"text", "x"}, {"n", 2.5}});
  ASSERT_TRUE(fraction);
  EXPECT_TRUE(fraction->is_error);
  auto failed = c.CallTool(ctx, "fail", Json::object());
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->is_error);
  EXPECT_EQ(failed->content[0]["text"], "сломалось");

  auto unknown = c.CallTool(ctx, "nope", Json::object());
  ASSERT_FALSE(unknown);
  ASSERT_NE(base::As<jsonrpc::RpcError>(unknown.error()), nullptr);
  EXPECT_EQ(base::As<jsonrpc::RpcError>(unknown.error())->code, jsonrpc::kInvalidParams);

  auto resources = c.ListResources(ctx);
  ASSERT_TRUE(resources);
  ASSERT_EQ(resources->size(), 1u);
  auto read = c.ReadResource(ctx, "skill://test/SKILL.md");
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].text, "# Навык");
  EXPECT_EQ((*read)[0].mime_type, "text/markdown");
  auto missing = c.ReadResource(ctx, "skill://none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::As<jsonrpc::RpcError>(missing.error())->code, kResourceNotFound);
  EXPECT_TRUE(c.Ping(ctx));

  if (GetParam() != Mode::kMemory) {
    EXPECT_FALSE(missing_header.load());
    EXPECT_GT(requests.load(), 10);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientServer,
                         ::testing::Values(Mode::kMemory, Mode::kHttpJson, Mode::kHttpSse));

TEST(InMemory, GivingUpOnACallCancelsItOnTheServer) {
  Fixture f;
  auto [a, b] = jsonrpc::Pipe();
  auto serve_ctx = Context::Background().WithCancel();
  base::Chan<base::Status> served{1};
  std::jthread serving([&, b = std::move(b)]() mutable {
    (void)served.TrySend(f.server->Serve(serve_ctx, std::move(b)));
  });
  auto client = Client::Connect(testCtx(), StreamClientTransport(std::move(a)), {"t", "", "1"});
  ASSERT_TRUE(client);
  auto short_ctx = Context::Background().WithTimeout(50ms);
  auto r = (*client)->CallTool(short_ctx, "wait", Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded));
  auto got = f.cancelled.Recv(testCtx());
  ASSERT_TRUE(got && *got);
  // Stopping the server ends Serve and fails the client's later calls.
  serve_ctx.Cancel();
  auto st = served.Recv(testCtx());
  ASSERT_TRUE(st && *st);
  EXPECT_FALSE(**st);
  EXPECT_FALSE((*client)->Ping(testCtx()));
}

// Raw HTTP exchanges with the stateless handler.
class RawHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    Mount(http, "/mcp", HttpHandler(f.server));
    ASSERT_TRUE(http.Start());
  }
  net::Response post(const std::string& body, net::Headers extra = {}) {
    net::Request req;
    req.method = "POST";
    req.url = http.URL() + "/mcp";
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    for (const auto& [k, v] : extra.All()) req.headers.Set(k, v);
    req.body = body;
    auto resp = net::DefaultTransport()->RoundTrip(testCtx(), req);
    EXPECT_TRUE(resp);
    return std::move(*resp);
  }
  static Json bodyJson(net::Response& r) {
    auto text = net::ReadAll(*r.body);
    auto j = base::ParseJson(text ? *text : "");
    return j ? *j : Json();
  }
  Fixture f;
  net::LoopbackServer http;
};

TEST_F(RawHttp, VersionNegotiation) {
  struct Case {
    const char* offered;
    const char* answered;
  } cases[] = {
      {"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"}, {"2099-01-01", "2025-11-25"}};
  for (const auto& c : cases) {
    auto r = post(base::Dump(Json{{"jsonrpc", "2.0"},
                                  {"id", 7},
                                  {"method", "initialize"},
                                  {"params",
                                   {{"protocolVersion", c.offered},
                                    {"capabilities", Json::object()},
                                    {"clientInfo", {{"name", "raw"}, {"version", "0"}}}}}}));
    EXPECT_EQ(r.status, 200);
    Json j = bodyJson(r);
    EXPECT_EQ(j["id"], 7);
    EXPECT_EQ(j["result"]["protocolVersion"], c.answered);
  }
}

TEST_F(RawHttp, TransportRules) {
  net::Headers bad_version;
  bad_version.Set("MCP-Protocol-Version", "1999-01-01");
  net::Headers evil_origin;
  evil_origin.Set("Origin", "http://evil.example");
  net::Headers local_origin;
  local_origin.Set("Origin", "http://localhost:5173");
  net::Headers sse_only;
  sse_only.Set("Accept", "text/event-stream");
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  struct Case {
    std::string body;
    net::Headers headers;
    int status;
    int rpc_code;  // 0: a result, not an error
  } cases[] = {
      {list, {}, 200, 0},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}, 202, 0},
      {"{not json", {}, 400, jsonrpc::kParseError},
      {R"({"jsonrpc":"2.0","id":1,"method":"nope"})", {}, 200, jsonrpc::kMethodNotFound},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"zz"}})",
       {},
       200,
       jsonrpc::kInvalidParams},
      {list, bad_version, 400, jsonrpc::kInvalidRequest},
      {list, evil_origin, 403, jsonrpc::kInvalidRequest},
      {list, local_origin, 200, 0},
  };
  for (auto& c : cases) {
    auto r = post(c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 202) continue;
    Json j = bodyJson(r);
    if (c.rpc_code == 0) {
      EXPECT_TRUE(j.contains("result")) << j;
    } else {
      EXPECT_EQ(j["error"]["code"], c.rpc_code) << c.body << " " << j;
    }
  }
  // A client that accepts only event streams gets one.
  auto r = post(list, sse_only);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type").value_or("").rfind("text/event-stream", 0), 0u);
  auto text = net::ReadAll(*r.body);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("event: message\ndata: {", 0), 0u) << *text;

  // No standalone stream and no sessions to end.
  for (const char* method : {"GET", "DELETE"}) {
    net::Request req;
    req.method = method;
    req.url = http.URL() + "/mcp";
    req.headers.Set("Accept", "text/event-stream");
    auto resp = net::DefaultTransport()->RoundTrip(testCtx(), req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 405) << method;
    resp->body->Close();
  }
}

TEST(Client, RefusesAServerOfAnUnknownVersion) {
  net::HttplibServer http;
  http.Server().Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
    auto j = Json::parse(req.body);
    res.set_content(base::Dump(Json{{"jsonrpc", "2.0"},
                                    {"id", j["id"]},
                                    {"result",
                                     {{"protocolVersion", "2023-01-01"},
                                      {"capabilities", Json::object()},
                                      {"serverInfo", {{"name", "old"}, {"version", "0"}}}}}}),
                    "application/json");
  });
  ASSERT_TRUE(http.Start());
  auto c = Client::Connect(
      testCtx(), HttpClientTransport(net::DefaultTransport(), http.URL() + "/mcp"), {"t", "", "1"});
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), kErrUnsupportedVersion));
}

TEST(HttpServer, AToolSeesItsClientLeaveAndTheServerStop) {
  Fixture f;
  net::LoopbackServer http;
  Mount(http, "/mcp", HttpHandler(f.server));
  ASSERT_TRUE(http.Start());
  auto client = Client::Connect(
      testCtx(), HttpClientTransport(net::DefaultTransport(), http.URL() + "/mcp"), {"t", "", "1"});
  ASSERT_TRUE(client) << client.error().Message();

  // The client gives up: the tool's context ends.
  auto r = (*client)->CallTool(Context::Background().WithTimeout(300ms), "wait", Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().Message();
  auto got = f.cancelled.Recv(testCtx());
  ASSERT_TRUE(got && *got);
  ASSERT_TRUE(f.started.Recv(testCtx()));

  // The server stops while a tool runs: the tool's context ends and Stop does not wait for it.
  std::jthread caller([&] { (void)(*client)->CallTool(testCtx(), "wait", Json::object()); });
  ASSERT_TRUE(f.started.Recv(testCtx()));
  auto begin = std::chrono::steady_clock::now();
  http.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  got = f.cancelled.Recv(testCtx());
  ASSERT_TRUE(got && *got);
}

// An MCP server whose calls answer on event streams that it closes after an event ID and before
// the answer, `closes` times in a row; the answer comes on the stream resumed after that (a GET
// with Last-Event-ID). Without `ids`, its events carry no ID, so nothing can be resumed.
class ResumingServer {
 public:
  ResumingServer(int closes, bool ids) : closes_(closes), ids_(ids) {
    http.Server().Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      auto j = base::ParseJson(req.body);
      if (!j || !j->is_object() || !j->contains("id")) {
        res.status = 202;
        return;
      }
      if (j->value("method", "") == "initialize") {
        Json result = {{"protocolVersion", kLatestProtocolVersion},
                       {"capabilities", Json::object()},
                       {"serverInfo", {{"name", "resuming"}, {"version", "1"}}}};
        res.set_content(base::Dump(jsonrpc::MakeResult((*j)["id"], result)), "application/json");
        return;
      }
      std::lock_guard lock(mu_);
      call_id_ = (*j)["id"];
      // The priming event: an ID and empty data, then the stream ends.
      res.set_content(std::string(ids_ ? "id: e0\n" : "") + "retry: 5\ndata: \n\n",
                      "text/event-stream");
    });
    http.Server().Get("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      resumed_from_.push_back(req.get_header_value("Last-Event-ID"));
      int n = static_cast<int>(resumed_from_.size());
      std::string event = "id: e" + std::to_string(n) + "\ndata: ";
      if (n < closes_) {
        // Something else than the answer, and the stream ends again.
        event += base::Dump(jsonrpc::MakeNotification("notifications/message",
                                                      Json{{"level", "info"}, {"data", n}}));
      } else {
        Json result = {{"content", Json::array({Json{{"type", "text"}, {"text", "done"}}})}};
        event += base::Dump(jsonrpc::MakeResult(call_id_, result));
      }
      res.set_content(event + "\n\n", "text/event-stream");
    });
    started_ = http.Start();
  }
  std::vector<std::string> ResumedFrom() {
    std::lock_guard lock(mu_);
    return resumed_from_;
  }
  bool started() const { return static_cast<bool>(started_); }
  std::string URL() const { return http.URL() + "/mcp"; }

 private:
  const int closes_;
  const bool ids_;
  std::mutex mu_;
  Json call_id_;
  std::vector<std::string> resumed_from_;
  base::Status started_;
  net::HttplibServer http;  // last: stopped first
};

TEST(Client, ResumesAnEventStreamTheServerClosedEarly) {
  for (int closes : {1, 5}) {
    ResumingServer srv(closes, true);
    ASSERT_TRUE(srv.started());
    auto client = Client::Connect(
        testCtx(), HttpClientTransport(net::DefaultTransport(), srv.URL()), {"t", "", "1"});
    ASSERT_TRUE(client) << client.error().Message();
    auto r = (*client)->CallTool(testCtx(), "anything", Json::object());
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->content.size(), 1u);
    EXPECT_EQ(r->content[0]["text"], "done");
    std::vector<std::string> want;
    for (int i = 0; i < closes; i++) want.push_back("e" + std::to_string(i));
    EXPECT_EQ(srv.ResumedFrom(), want) << closes;
  }
}

TEST(Client, StopsResumingWhenTheCallEnds) {
  ResumingServer never(1000000, true);
  ASSERT_TRUE(never.started());
  auto client = Client::Connect(
      testCtx(), HttpClientTransport(net::DefaultTransport(), never.URL()), {"t", "", "1"});
  ASSERT_TRUE(client) << client.error().Message();
  auto r =
      (*client)->CallTool(Context::Background().WithTimeout(300ms), "anything", Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().Message();
  EXPECT_FALSE(never.ResumedFrom().empty());

  // A stream without event IDs cannot be resumed: its early end fails the call.
  ResumingServer no_ids(1, false);
  ASSERT_TRUE(no_ids.started());
  client = Client::Connect(testCtx(), HttpClientTransport(net::DefaultTransport(), no_ids.URL()),
                           {"t", "", "1"});
  ASSERT_TRUE(client) << client.error().Message();
  r = (*client)->CallTool(testCtx(), "anything", Json::object());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("ended without an answer"), std::string::npos)
      << r.error().Message();
  EXPECT_TRUE(no_ids.ResumedFrom().empty());
}

// A peer whose answers a test writes: `answers` maps a method to its result.
struct ScriptedPeer {
  explicit ScriptedPeer(std::map<std::string, Json> answers) {
    auto [a, b] = jsonrpc::Pipe();
    conn = std::make_unique<jsonrpc::Conn>(
        std::move(b),
        [answers = std::move(answers)](const Context&, const std::string& method,
                                       const Json&) -> base::Result<Json> {
          auto it = answers.find(method);
          if (it == answers.end()) return Json::object();
          return it->second;
        });
    conn->Start();
    transport = StreamClientTransport(std::move(a));
  }
  ~ScriptedPeer() { conn->Close(); }
  std::unique_ptr<jsonrpc::Conn> conn;
  std::unique_ptr<ClientTransport> transport;
};

TEST(Client, OddFieldsInAnswersAreErrorsNotExceptions) {
  Json init = {{"protocolVersion", "2025-06-18"},
               {"capabilities", Json::object()},
               {"serverInfo", {{"name", "s"}, {"version", "1"}}}};
  auto with = [](Json base, const std::string& key, Json v) {
    base[key] = std::move(v);
    return base;
  };
  // Null stays empty.
  {
    Json ok = init;
    ok["serverInfo"]["title"] = nullptr;
    ok["instructions"] = nullptr;
    ScriptedPeer peer({{"initialize", ok},
                       {"tools/list", {{"tools", Json::array()}, {"nextCursor", nullptr}}},
                       {"resources/list",
                        {{"resources", {{{"uri", "u"}, {"name", "n"}, {"title", nullptr}}}},
                         {"nextCursor", nullptr}}},
                       {"resources/read", {{"contents", {{{"uri", "u"}, {"text", nullptr}}}}}}});
    auto c = Client::Connect(testCtx(), std::move(peer.transport), {"t", "", "1"});
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->Initialized().server_info.title, "");
    auto tools = (*c)->ListTools(testCtx());
    ASSERT_TRUE(tools) << tools.error().Message();
    auto res = (*c)->ListResources(testCtx());
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ((*res)[0].title, "");
    auto read = (*c)->ReadResource(testCtx(), "u");
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ((*read)[0].text, "");
  }
  // Another type fails the call.
  Json bad_info = init;
  bad_info["serverInfo"]["title"] = 5;
  for (const auto& answer :
       {with(init, "protocolVersion", 20250618), bad_info, with(init, "serverInfo", "s"),
        with(init, "instructions", Json::array()), with(init, "capabilities", 1)}) {
    ScriptedPeer peer({{"initialize", answer}});
    auto c = Client::Connect(testCtx(), std::move(peer.transport), {"t", "", "1"});
    EXPECT_FALSE(c) << answer;
  }
  struct Case {
    const char* method;
    Json answer;
  } cases[] = {
      {"tools/list", {{"tools", Json::array()}, {"nextCursor", 7}}},
      {"resources/list", {{"resources", Json::array()}, {"nextCursor", false}}},
      {"resources/list", {{"resources", {{{"uri", 1}}}}}},
      {"resources/list", {{"resources", {"not an object"}}}},
      {"resources/read", {{"contents", {{{"uri", "u"}, {"mimeType", 3}}}}}},
      {"resources/read", {{"contents", {{{"text", Json::object()}}}}}},
  };
  for (const auto& k : cases) {
    ScriptedPeer peer({{"initialize", init}, {k.method, k.answer}});
    auto c = Client::Connect(testCtx(), std::move(peer.transport), {"t", "", "1"});
    ASSERT_TRUE(c) << c.error().Message();
    bool ok = true;
    if (std::string(k.method) == "tools/list") ok = bool((*c)->ListTools(testCtx()));
    if (std::string(k.method) == "resources/list") ok = bool((*c)->ListResources(testCtx()));
    if (std::string(k.method) == "resources/read") ok = bool((*c)->ReadResource(testCtx(), "u"));
    EXPECT_FALSE(ok) << k.method << " " << k.answer;
  }
}

TEST(HttpServer, OverDeepBodyIsAParseError) {
  Fixture f;
  net::LoopbackServer http;
  Mount(http, "/mcp", HttpHandler(f.server, HttpOptions{.json_response = true}));
  ASSERT_TRUE(http.Start());
  net::Request req;
  req.method = "POST";
  req.url = http.URL() + "/mcp";
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  req.body =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":" + std::string(100000, '[') +
      std::string(100000, ']') + "}";
  auto resp = net::DefaultTransport()->RoundTrip(testCtx(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  auto text = net::ReadAll(*resp->body, 1 << 20);
  resp->body->Close();
  ASSERT_TRUE(text);
  EXPECT_EQ(resp->status, 400);
  auto j = base::ParseJson(*text);
  ASSERT_TRUE(j) << *text;
  EXPECT_EQ((*j)["error"]["code"], jsonrpc::kParseError);
}

}  // namespace
}  // namespace kelpwing::mcp

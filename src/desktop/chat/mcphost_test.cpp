// The MCP host over real loopback HTTP: a recording backend for what is forwarded, the stand-in
// server and the real local tools for MCP end to end.
#include "desktop/chat/mcphost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/random.h"
#include "desktop/localtools/localtools.h"
#include "mcp/devserver.h"
#include "net/curl.h"
#include "net/httplib_server.h"

namespace kelpwing::chat {
namespace {

namespace fs = std::filesystem;
using base::Json;

// A backend that records the last request to its MCP path and answers as told.
struct RecordingBackend {
  struct Seen {
    std::string method, target, path, body;
    httplib::Headers headers;
  };
  std::mutex mu;
  int requests = 0;
  Seen last;
  net::HttplibServer srv;  // last: stops before the fields its handler uses

  RecordingBackend() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        ++requests;
        last = {req.method, req.target, req.path, req.body, req.headers};
      }
      if (req.get_header_value("Authorization") == "Bearer expired") {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer realm=\"kelpwing\"");
        res.set_content("{\"error\":\"unauthorized\"}", "application/json");
        return;
      }
      res.set_header("Mcp-Answer", "yes");
      res.set_content("{\"echo\":" + req.body + "}", "application/json");
    };
    srv.Server().Post("/api/mcp", handler);
    srv.Server().Get("/api/mcp", handler);
    EXPECT_TRUE(srv.Start());
  }
  Seen Last() {
    std::lock_guard lock(mu);
    return last;
  }
  int Requests() {
    std::lock_guard lock(mu);
    return requests;
  }
};

base::Context testCtx() {
  return base::Context::Background().WithTimeout(std::chrono::seconds(60));
}

// The local side is an MCP server of its own in these tests; the end-to-end test uses the real
// local tools.
mcp::HttpHandlerFunc echoTools() {
  auto server = std::make_shared<mcp::Server>(mcp::ServerOptions{{"local", "", "1"}});
  server->AddTool({.name = "ping"}, [](const base::Context&, const Json&) {
    return base::Result<mcp::CallToolResult>(mcp::TextResult("pong"));
  });
  return mcp::HttpHandler(server);
}

class McpHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_client = api::Client::New(backend.srv.URL() + "/api/", "user-token");
    auto h = McpHost::Start(echoTools(), backend_client, "chat-1");
    ASSERT_TRUE(h) << h.error().Message();
    host = std::move(*h);
    secret = host->Servers()[0]["headers"][0]["value"].get<std::string>().substr(7);
  }
  net::Response send(const std::string& method, const std::string& path,
                     std::vector<std::pair<std::string, std::string>> headers,
                     std::string body = "{}") {
    net::Request req{.method = method, .url = host->URL() + path, .body = std::move(body)};
    req.headers.Set("Content-Type", "application/json");
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    auto r = http->RoundTrip(testCtx(), req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : net::Response{};
  }
  static std::string bodyOf(net::Response& r) {
    return r.body ? net::ReadAll(*r.body).value_or("<read failed>") : "";
  }

  std::shared_ptr<net::Transport> http = net::NewCurlTransport();
  RecordingBackend backend;
  std::shared_ptr<api::Client> backend_client;
  std::unique_ptr<McpHost> host;
  std::string secret;
};

TEST_F(McpHostTest, ServerListAndSecret) {
  Json servers = host->Servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]["name"], "kelpwing");
  EXPECT_EQ(servers[0]["type"], "http");
  EXPECT_EQ(servers[0]["url"], host->URL() + "/kelpwing/mcp");
  EXPECT_EQ(servers[1]["name"], "kelpwing_local");
  EXPECT_EQ(servers[1]["url"], host->URL() + "/local/mcp");
  EXPECT_EQ(servers[1]["headers"], servers[0]["headers"]);
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(host->URL().rfind("http://127.0.0.1:", 0), 0u);

  auto other = McpHost::Start(echoTools(), backend_client, "chat-2");
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->URL(), host->URL());
  EXPECT_NE((*other)->Servers()[0]["headers"], servers[0]["headers"]);
}

TEST_F(McpHostTest, RefusedRequestsReachNothing) {
  struct Case {
    std::string name, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string method = "POST";
  };
  std::string wrong = base::RandomHex(32);
  const Case cases[] = {
      {"no secret", "/kelpwing/mcp", {}, 401, "unauthorized"},
      {"wrong secret",
       "/kelpwing/mcp",
       {{"Authorization", "Bearer " + wrong}},
       401,
       "unauthorized"},
      {"lower-case scheme",
       "/local/mcp",
       {{"Authorization", "bearer " + secret}},
       401,
       "unauthorized"},
      {"secret with a tail",
       "/local/mcp",
       {{"Authorization", "Bearer " + secret + "0"}},
       401,
       "unauthorized"},
      {"foreign page",
       "/kelpwing/mcp",
       {{"Authorization", "Bearer " + secret}, {"Origin", "https://evil.example"}},
       403,
       "forbidden"},
      {"foreign page, local route",
       "/local/mcp",
       {{"Authorization", "Bearer " + secret}, {"Origin", "http://localhost.evil.example"}},
       403,
       "forbidden"},
      {"no secret, unknown path", "/other", {}, 401, "unauthorized"},
      {"unknown path",
       "/other",
       {{"Authorization", "Bearer " + secret}},
       404,
       "404 page not found"},
      {"method the backend route does not take",
       "/kelpwing/mcp",
       {{"Authorization", "Bearer " + secret}},
       405,
       "method not allowed",
       "PUT"},
  };
  // One client with kept-alive connections: a refused request must not spoil the next one.
  for (const auto& c : cases) {
    auto r = send(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(bodyOf(r), c.body) << c.name;
  }
  EXPECT_EQ(backend.Requests(), 0);
}

TEST_F(McpHostTest, ForwardsWithTheUsersTokenAndTheChat) {
  auto r = send("POST", "/kelpwing/mcp?token=x&a=b",
                {{"Authorization", "Bearer " + secret},
                 {"Origin", "http://localhost:5173"},
                 {"X-Kelpwing-Chat", "other-chat"},
                 {"Mcp-Protocol-Version", "2025-06-18"}},
                R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Mcp-Answer"), "yes");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(bodyOf(r), R"({"echo":{"jsonrpc":"2.0","id":1,"method":"ping"}})");
  auto seen = backend.Last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/mcp");
  auto header = [&seen](const std::string& name) {
    auto it = seen.headers.find(name);
    return it == seen.headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("Authorization"), "Bearer user-token");
  EXPECT_EQ(header("X-Kelpwing-Chat"), "chat-1");
  EXPECT_EQ(header("Origin"), "<none>");
  EXPECT_EQ(header("Mcp-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(header("Host"), backend.srv.URL().substr(7));
  EXPECT_EQ(seen.headers.count("Authorization"), 1u);

  // A token replaced between calls is the one the next call carries; the backend's 401 reaches
  // the agent without its challenge.
  backend_client->SetToken("expired");
  r = send("GET", "/kelpwing/mcp", {{"Authorization", "Bearer " + secret}}, "");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers.Get("WWW-Authenticate"), std::nullopt);
  EXPECT_EQ(bodyOf(r), R"({"error":"unauthorized"})");
  EXPECT_EQ(backend.Last().method, "GET");
  auto again = backend.Last();
  EXPECT_EQ(again.headers.find("Authorization")->second, "Bearer expired");
}

// The resident memory of this process, in MiB.
long residentMiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE) / (1 << 20);
}

// Local processes without the secret attack the host (only on loopback, bounded in count and
// time): many idle connections, heads or bodies trickled a byte at a time, large bodies. The
// secret is checked on the head, so none of them makes the host read a body or hold one of the
// threads its requests are served on: an authenticated tool call still answers at once, and the
// bodies do not pile up in memory.
TEST_F(McpHostTest, ClientsWithoutTheSecretCannotStarveTheHost) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &files);
  int port = std::stoi(host->URL().substr(host->URL().rfind(':') + 1));
  std::string head = "POST /local/mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Shape {
    std::string name;
    int count;
    std::string opening;  // sent at once
    std::string trickle;  // then one byte of it every 200 ms
    size_t flood = 0;     // or this many body bytes as fast as they go
  };
  const std::string big = "Content-Length: 16777215\r\n";
  const Shape shapes[] = {
      {"idle connections", 600, "", ""},
      {"head trickled", 150, "", head + "X-Slow: 1\r\n"},
      {"body trickled, no secret", 150, head + big + "\r\n", std::string(64, 'x')},
      {"body trickled, wrong secret", 150,
       head + "Authorization: Bearer " + std::string(64, '0') + "\r\n" + big + "\r\n",
       std::string(64, 'x')},
      {"large bodies, no secret", 16, head + big + "\r\n", "", (size_t{16} << 20) - 1},
  };
  auto call = [&] {
    net::Request req{.method = "POST",
                     .url = host->URL() + "/kelpwing/mcp",
                     .body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"};
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Authorization", "Bearer " + secret);
    // A connection of its own, as a new client's: a kept-alive one would skip the queue.
    auto fresh = net::NewCurlTransport();
    auto started = std::chrono::steady_clock::now();
    auto r =
        fresh->RoundTrip(base::Context::Background().WithTimeout(std::chrono::seconds(8)), req);
    bool ok = r && r->status == 200 && bodyOf(*r).find("ping") != std::string::npos;
    return std::pair{ok, std::chrono::steady_clock::now() - started};
  };
  ASSERT_TRUE(call().first);
  long memory_before = residentMiB();
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<int> socks;
    for (int i = 0; i < shape.count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      if (!shape.opening.empty()) {
        (void)::send(fd, shape.opening.data(), shape.opening.size(), MSG_NOSIGNAL);
      }
      socks.push_back(fd);
    }
    std::atomic<bool> stop = false;
    std::vector<std::jthread> senders;
    if (!shape.trickle.empty()) {
      senders.emplace_back([&] {
        for (size_t i = 0; !stop && i < shape.trickle.size(); ++i) {
          for (int fd : socks) (void)::send(fd, &shape.trickle[i], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      });
    }
    for (int fd : shape.flood > 0 ? socks : std::vector<int>{}) {
      senders.emplace_back([&, fd] {
        std::string chunk(1 << 16, 'x');
        for (size_t left = shape.flood; !stop && left > 0;) {
          ssize_t n = ::send(fd, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
          if (n <= 0) return;
          left -= static_cast<size_t>(n);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    auto [ok, took] = call();
    EXPECT_TRUE(ok) << "the authenticated call did not answer within 8 s";
    EXPECT_LT(took, std::chrono::seconds(3));
    stop = true;
    for (int fd : socks) ::shutdown(fd, SHUT_RDWR);
    senders.clear();
    for (int fd : socks) ::close(fd);
  }
  EXPECT_LT(residentMiB() - memory_before, 100) << "bodies without the secret were kept";
  EXPECT_TRUE(call().first);
}

TEST_F(McpHostTest, UnreachableBackendIsBadGateway) {
  std::string gone_url;
  {
    net::HttplibServer gone;
    ASSERT_TRUE(gone.Start());
    gone_url = gone.URL();
  }
  auto h = McpHost::Start(echoTools(), api::Client::New(gone_url, "t"), "c");
  ASSERT_TRUE(h);
  std::string s = (*h)->Servers()[0]["headers"][0]["value"];
  net::Request req{.method = "POST", .url = (*h)->URL() + "/kelpwing/mcp", .body = "{}"};
  req.headers.Set("Authorization", s);
  auto r = http->RoundTrip(testCtx(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
}

// A streamed answer reaches the agent piece by piece: the backend sends its second event only
// after the first one has come out of the host.
TEST(McpHostStream, EachPieceIsPassedOnAtOnce) {
  auto release = std::make_shared<base::Chan<int>>(1);
  net::HttplibServer backend;
  backend.Server().Get(
      "/mcp", [&backend, release](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "text/event-stream",
            [&backend, release, sent = 0](size_t, httplib::DataSink& sink) mutable {
              if (sent++ == 0) return sink.write("data: one\n\n", 11);
              auto go = release->Recv(backend.Context());
              if (!go || !*go) return false;
              sink.write("data: two\n\n", 11);
              sink.done();
              return true;
            });
      });
  ASSERT_TRUE(backend.Start());
  auto h = McpHost::Start(echoTools(), api::Client::New(backend.URL(), "t"), "c");
  ASSERT_TRUE(h);
  net::Request req{.method = "GET", .url = (*h)->URL() + "/kelpwing/mcp"};
  req.headers.Set("Authorization", (*h)->Servers()[0]["headers"][0]["value"].get<std::string>());
  auto r = net::NewCurlTransport()->RoundTrip(testCtx(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/event-stream");
  std::string got;
  char buf[64];
  while (got.size() < 11) {
    auto n = r->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "data: one\n\n");
  ASSERT_TRUE(release->Send(1));
  auto rest = net::ReadAll(*r->body);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "data: two\n\n");
}

TEST(McpHostStart, BackendAddressThatIsNoURL) {
  for (std::string bad : {"127.0.0.1:8001", "ftp://host", "http://", "http:// host"}) {
    auto h = McpHost::Start(echoTools(), api::Client::New(bad, "t"), "c");
    ASSERT_FALSE(h) << bad;
    EXPECT_EQ(h.error().Message().rfind("адрес бэкенда: ", 0), 0u) << h.error().Message();
  }
}

TEST(McpHostProvider, AgentWithoutHttpGetsAWarningAndNoServers) {
  RecordingBackend backend;
  auto h = McpHost::Start(echoTools(), api::Client::New(backend.srv.URL(), "t"), "c");
  ASSERT_TRUE(h);
  agent::events::Recorder em;
  auto provide = McpServers(em, **h);
  auto with = provide(Json{{"http", true}, {"sse", false}});
  ASSERT_TRUE(with);
  EXPECT_EQ(*with, (*h)->Servers());
  EXPECT_TRUE(em.Events().empty());
  for (const Json& caps : {Json{{"http", false}}, Json::object(), Json{{"http", "yes"}}, Json()}) {
    auto without = provide(caps);
    ASSERT_TRUE(without);
    EXPECT_EQ(*without, Json::array()) << caps;
  }
  auto events = em.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], Json::parse(R"({"status":"warning","message":"Агент не умеет подключать )"
                                   R"(HTTP-инструменты — доски ему недоступны."})"));
}

// Our MCP client, configured from the server list exactly as an agent is, reaches the stand-in
// server's tools (bound to the chat, with the user's token) and the real local tools.
TEST(McpHostEndToEnd, BothServersThroughTheHost) {
  auto dev = mcp::nodepeer::DevServer::Start(KW_SOURCE_DIR);
  ASSERT_TRUE(dev) << "the stand-in server is needed (scripts/setup installs it)";
  auto api = api::Client::New(dev->URL(), dev->Token());
  Json chat;
  ASSERT_TRUE(api->Do(testCtx(), "POST", "/chats", nullptr, &chat));
  std::string chat_id = chat["id"];
  fs::path dir = fs::temp_directory_path() / ("mcphost-" + base::RandomHex(6));
  fs::create_directories(dir);
  std::shared_ptr<localstore::Store> store(*localstore::Store::Open(dir / "store.db"));
  auto state = std::make_shared<localtools::State>(
      localtools::State::Deps{api, store, nullptr, nullptr, nullptr, chat_id, ""});
  auto h = McpHost::Start(localtools::Handler(state), api, chat_id);
  ASSERT_TRUE(h) << h.error().Message();
  McpHost& host = **h;

  auto http = net::NewCurlTransport();
  auto connect = [&](const Json& server) {
    auto headers = [server](const base::Context&) -> base::Result<net::Headers> {
      net::Headers hs;
      for (const auto& f : server["headers"]) hs.Set(f["name"].get<std::string>(), f["value"]);
      return hs;
    };
    auto c = mcp::Client::Connect(testCtx(), mcp::HttpClientTransport(http, server["url"], headers),
                                  {"agent", "", "1"});
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  };
  Json servers = host.Servers();
  auto remote = connect(servers[0]);
  auto local = connect(servers[1]);
  ASSERT_TRUE(remote && local);

  auto remote_tools = remote->ListTools(testCtx());
  ASSERT_TRUE(remote_tools) << remote_tools.error().Message();
  EXPECT_GT(remote_tools->size(), 4u);  // more than one page, followed through the host
  auto boards = remote->CallTool(testCtx(), "list_boards", Json::object());
  ASSERT_TRUE(boards) << boards.error().Message();
  EXPECT_FALSE(boards->is_error);

  auto local_tools = local->ListTools(testCtx());
  ASSERT_TRUE(local_tools) << local_tools.error().Message();
  EXPECT_TRUE(std::ranges::any_of(*local_tools,
                                  [](const mcp::Tool& t) { return t.name == "read_local_cells"; }));

  // The user's token, replaced mid-session, is what the next call carries.
  api->SetToken("revoked-token");
  auto refused = remote->CallTool(testCtx(), "list_boards", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), mcp::kErrHttpStatus)) << refused.error().Message();
  api->SetToken(dev->Token());
  EXPECT_TRUE(remote->CallTool(testCtx(), "list_boards", Json::object()));

  // The official SDK's client (what Node agents use) through the same list: keep-alive
  // connections, paged listings and a call.
  auto interop = mcp::nodepeer::InteropDir(KW_SOURCE_DIR);
  ASSERT_FALSE(interop.empty()) << "interop/ is needed (scripts/setup installs it)";
  for (const Json& server : servers) {
    Json headers = Json::object();
    for (const auto& f : server["headers"]) headers[f["name"].get<std::string>()] = f["value"];
    bool is_remote = server["name"] == "kelpwing";
    mcp::nodepeer::Process node;
    ASSERT_TRUE(node.Start(
        interop, "mcp_client.mjs",
        {server["url"], is_remote ? R"([{"name":"list_boards"}])" : "[]", base::Dump(headers)}));
    auto out = node.ReadAll(std::chrono::seconds(120));
    ASSERT_TRUE(out);
    EXPECT_EQ(node.Wait(), 0) << *out;
    auto j = base::ParseJson(*out);
    ASSERT_TRUE(j) << *out;
    EXPECT_EQ((*j)["tools"].size(), is_remote ? remote_tools->size() : local_tools->size());
    if (is_remote) {
      ASSERT_EQ((*j)["results"].size(), 1u);
      EXPECT_EQ((*j)["results"][0].value("isError", true), false) << *out;
    }
  }

  remote.reset();
  local.reset();
  host.Close();
  store.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelpwing::chat

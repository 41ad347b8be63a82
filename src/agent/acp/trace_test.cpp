#include "agent/acp/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agent/acp/testing/fixtures.h"

namespace kelpwing::agent::acp {
namespace {

using acptest::EnvGuard;
using acptest::TempDir;
using base::Json;

std::vector<Json> records(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<Json> out;
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

TEST(TraceTest, OffWithoutTheVariableOrAFolder) {
  struct Case {
    std::optional<std::string> variable;
    bool folder;
  };
  const Case cases[] = {{std::nullopt, true}, {"", true}, {"1", false}};
  for (const auto& c : cases) {
    TempDir tmp;
    EnvGuard env;
    env.Set("ACP_DEBUG", c.variable);
    EXPECT_EQ(NewTracer(c.folder ? tmp.path.string() : ""), nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
  }
}

TEST(TraceTest, RecordsOneLineEach) {
  TempDir tmp;
  EnvGuard env;
  env.Set("ACP_DEBUG", "1");
  auto tr = NewTracer(tmp.path.string());
  ASSERT_NE(tr, nullptr);
  auto file = tmp.path / std::string(kTraceFile);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})";
  const std::string session_new =
      R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/w","mcpServers":[)"
      R"({"type":"http","name":"kelpwing","url":"http://127.0.0.1:9/mcp","headers":[)"
      R"({"name":"Authorization","value":"Bearer secret"}]}]}})";
  // Two writes of one message each; the reader gets the bytes in pieces, with a line too long
  // to keep between two short ones.
  TraceWrite(*tr, answer + "\r\n");
  TraceWrite(*tr, session_new + "\n");
  LineSplitter splitter(tr);
  std::string huge(LineSplitter::kMaxLine + 10, 'x');
  for (std::string_view piece :
       {std::string_view("not json {\n[1,"), std::string_view("2]\n"), std::string_view(huge),
        std::string_view("\n\n{\"method\":\"session/update\"}\n")}) {
    splitter.Feed(piece);
  }
  tr->Close();
  tr->Event(kDirApp, "after_close", Json::object());

  auto recs = records(file);
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[0]["kind"], "trace_started");
  EXPECT_EQ(recs[0]["dir"], "app");
  EXPECT_EQ(recs[0]["payload"], (Json{{"pid", getpid()}}));
  struct Want {
    std::string dir, kind;
    Json payload;
  };
  Json masked = Json::parse(session_new);
  masked["params"]["mcpServers"][0]["headers"][0]["value"] = std::string(kTraceMask);
  const Want want[] = {
      {"app→agent", "raw", Json::parse(answer)},
      {"app→agent", "session/new", masked},
      {"agent→app", "raw", "not json {"},
      {"agent→app", "raw", Json::array({1, 2})},
      {"agent→app", "session/update", {{"method", "session/update"}}},
  };
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(recs[i + 1]["dir"], want[i].dir) << i;
    EXPECT_EQ(recs[i + 1]["kind"], want[i].kind) << i;
    EXPECT_EQ(recs[i + 1]["payload"], want[i].payload) << i;
    EXPECT_TRUE(recs[i + 1]["at"].is_string());
  }
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_EQ(text.str().find("secret"), std::string::npos);
  EXPECT_NE(text.str().find("http://127.0.0.1:9/mcp"), std::string::npos);
}

TEST(TraceTest, TimeIsRfc3339) {
  std::string t = TraceTime();
  EXPECT_GE(t.size(), 20u) << t;
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], 'T');
  EXPECT_TRUE(t.back() == 'Z' || t[t.size() - 3] == ':') << t;
}

}  // namespace
}  // namespace kelpwing::agent::acp

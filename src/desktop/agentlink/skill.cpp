// The Kelpwing skill: read from the server over MCP, and the skill files in an agent's folder.
#include <fmt/format.h>

#include <system_error>

#include "desktop/agentlink/agentlink.h"
#include "mcp/mcp.h"
#include "net/curl.h"
#include "platform/files.h"

namespace kelpwing::agentlink {

namespace fs = std::filesystem;

namespace {
constexpr auto kSkillLimit = std::chrono::seconds(30);
constexpr size_t kSkillFileLimit = size_t{1} << 20;
}  // namespace

base::Result<std::string> FetchKelpwingSkill(const base::Context& ctx, std::string_view base_url,
                                             std::string_view token, std::string_view workspace,
                                             std::shared_ptr<net::Transport> http) {
  if (workspace.empty()) return base::Fail("нет пространства, чтобы прочитать скилл kelpwing");
  base::Context limited = ctx.WithTimeout(kSkillLimit);
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/mcp";
  mcp::HeaderFunc headers = [bearer = "Bearer " + std::string(token), ws = std::string(workspace)](
                                const base::Context&) -> base::Result<net::Headers> {
    net::Headers h;
    h.Set("Authorization", bearer);
    h.Set("X-Kelpwing-Workspace", ws);
    return h;
  };
  auto transport = mcp::HttpClientTransport(http ? std::move(http) : net::DefaultTransport(),
                                            std::move(url), std::move(headers));
  auto client = mcp::Client::Connect(limited, std::move(transport), {"kelpwing-desktop", "", "1"});
  if (!client) return base::Fail(base::Wrap(client.error(), "сервер Келпвинг не ответил: %w"));
  auto contents = (*client)->ReadResource(limited, std::string(kSkillURI));
  (*client)->Close();
  if (!contents)
    return base::Fail(base::Wrap(contents.error(), "скилл kelpwing не прочитался: %w"));
  for (const auto& item : *contents) {
    if (item.text.starts_with("---")) return item.text;
  }
  return base::Fail("сервер вернул скилл kelpwing пустым");
}

base::Status WriteSkill(const fs::path& skills, std::string_view name, std::string_view text) {
  fs::path dir = skills / platform::PathFromUTF8(name);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return base::Fail(
        fmt::format("не удалось создать папку {}: {}", platform::PathToUTF8(dir), ec.message()));
  }
  fs::permissions(dir, fs::perms(0755), ec);
  fs::path file = dir / "SKILL.md";
  if (auto st = platform::WriteFile(file, text); !st) return st;
  fs::permissions(file, fs::perms(0644), ec);
  return {};
}

bool HasSkill(const fs::path& skills, std::string_view name) {
  std::error_code ec;
  return fs::exists(skills / platform::PathFromUTF8(name) / "SKILL.md", ec);
}

std::pair<bool, base::Status> RemoveSkillFolder(const fs::path& skills) {
  fs::path dir = skills / "grelkin";
  auto text = platform::ReadFile(dir / "SKILL.md", kSkillFileLimit);
  if (!text) return {false, {}};
  // Only a folder whose skill declares itself grelkin; one the user made for something else stays.
  std::string body = "\n" + *text + "\n";
  for (char& c : body) {
    if (c == '\r') c = '\n';
  }
  if (body.find("\nname: grelkin\n") == std::string::npos) return {false, {}};
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    return {true, base::Fail(fmt::format("не удалось убрать папку {}: {}",
                                         platform::PathToUTF8(dir), ec.message()))};
  }
  return {true, {}};
}

}  // namespace kelpwing::agentlink

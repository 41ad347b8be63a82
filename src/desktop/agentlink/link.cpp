// The agents' registrations: statuses and connecting, through the agents' own `mcp` commands.
#include <fmt/format.h>

#include <array>
#include <thread>

#include "agent/acp/registry.h"
#include "base/text.h"
#include "base/thread.h"
#include "desktop/agentlink/agentlink.h"
#include "desktop/agentlink/internal.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/process.h"

namespace kelpwing::agentlink {

namespace fs = std::filesystem;

namespace {

constexpr auto kGetLimit = std::chrono::seconds(30);
constexpr auto kAddServerLimit = std::chrono::seconds(300);
constexpr auto kAddGrelkinLimit = std::chrono::seconds(30);
// What an agent program may print that is kept (its answers are a few lines).
constexpr size_t kOutputLimit = size_t{256} << 10;

constexpr std::array<Agent, 2> kAgents{{
    {.Kind = "claude",
     .Label = "Claude Code",
     .CLI = "claude",
     .Skills = ".claude/skills",
     .ServerSkill = true},
    {.Kind = "codex",
     .Label = "Codex",
     .CLI = "codex",
     .Skills = ".agents/skills",
     .ServerSkill = false},
}};

bool isClaude(const Agent& a) { return a.Kind == "claude"; }

std::vector<std::string> addServerArgs(const Agent& a, const std::string& url) {
  if (isClaude(a)) {
    return {"mcp", "add", "--scope", "user", "--transport", "http", std::string(kServerName), url};
  }
  return {"mcp", "add", std::string(kServerName), "--url", url};
}

std::vector<std::string> addGrelkinArgs(const Agent& a, const std::string& exe) {
  if (isClaude(a)) {
    return {"mcp", "add", "--scope", "user", std::string(kGrelkinName), "--", exe, "mcp"};
  }
  return {"mcp", "add", std::string(kGrelkinName), "--", exe, "mcp"};
}

std::vector<std::string> removeGrelkinArgs(const Agent& a) {
  if (isClaude(a)) return {"mcp", "remove", "--scope", "user", std::string(kGrelkinName)};
  return {"mcp", "remove", std::string(kGrelkinName)};
}

std::vector<std::string> getArgs(std::string_view name) {
  return {"mcp", "get", std::string(name)};
}

}  // namespace

std::span<const Agent> Agents() { return kAgents; }

const Agent* FindAgent(std::string_view kind) {
  for (const auto& a : kAgents) {
    if (a.Kind == kind) return &a;
  }
  return nullptr;
}

void to_json(base::Json& j, const Status& s) {
  j = base::Json{{"kind", s.Kind},     {"label", s.Label},     {"cli", s.CLI},
                 {"server", s.Server}, {"grelkin", s.Grelkin}, {"kelpwing", s.Kelpwing}};
}

RunResult run(const base::Context& ctx, std::chrono::milliseconds limit, const std::string& program,
              const std::vector<std::string>& args) {
  platform::SpawnSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // Tools installed beside the program (Node.js next to an npm-installed CLI) are found first.
  std::string dir = platform::PathToUTF8(platform::PathFromUTF8(program).parent_path());
  std::string path = platform::Getenv("PATH").value_or("");
  const char* sep = platform::kWindows ? ";" : ":";
  spec.add_env.push_back("PATH=" + (path.empty() ? dir : dir + sep + path));
  base::Context limited = ctx.WithTimeout(limit);
  auto c = platform::RunCollected(limited, std::move(spec), kOutputLimit);
  RunResult out{.output = std::move(c.output), .status = std::move(c.status)};
  if (!out.status && limited.Done() && !ctx.Done()) {
    out.status =
        base::Fail(fmt::format("{} не ответил за {}", program, base::text::FormatDuration(limit)));
  }
  return out;
}

std::string firstLine(const std::string& output, const base::Status& status) {
  std::string_view rest = output;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = base::text::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return status ? std::string() : status.error().Message();
}

fs::path Linker::home() const {
  if (!settings_.home.empty()) return settings_.home;
  if (auto h = platform::HomeDir()) return *h;
  return {};
}

Status Linker::status(const base::Context& ctx, const Agent& agent) const {
  Status s{.Kind = std::string(agent.Kind), .Label = std::string(agent.Label)};
  s.Kelpwing =
      agent.ServerSkill || HasSkill(home() / platform::PathFromUTF8(agent.Skills), kSkillName);
  auto cli = agent::acp::LookupBin(std::string(agent.CLI));
  if (!cli) return s;
  s.CLI = *cli;
  // The two questions are independent: asked at once, the agent's answer takes as long as its
  // slower one.
  std::string exe = platform::PathToUTF8(GrelkinPath());
  auto askGrelkin = [&] {
    auto g = run(ctx, kGetLimit, s.CLI, getArgs(kGrelkinName));
    s.Grelkin = g.status && g.output.find(exe) != std::string::npos;
  };
  auto grelkin = base::StartThread(askGrelkin);
  s.Server = run(ctx, kGetLimit, s.CLI, getArgs(kServerName)).status.has_value();
  if (grelkin) {
    grelkin->join();
  } else {
    askGrelkin();
  }
  return s;
}

std::vector<Status> Linker::Statuses(const base::Context& ctx) const {
  std::vector<Status> out(kAgents.size());
  std::vector<std::jthread> tasks;
  for (size_t i = 0; i < kAgents.size(); ++i) {
    auto t = base::StartThread([this, &ctx, &out, i] { out[i] = status(ctx, kAgents[i]); });
    if (t) {
      tasks.push_back(std::move(*t));
    } else {
      out[i] = status(ctx, kAgents[i]);  // no thread to spare: asked here instead
    }
  }
  for (auto& t : tasks) t.join();
  return out;
}

Messages Linker::Connect(const base::Context& ctx, std::string_view kind, std::string_view base_url,
                         const SkillFetcher& fetch_skill) const {
  Messages m;
  auto fail = [&m](base::Error err) {
    m.status = base::Fail(std::move(err));
    return m;
  };
  const Agent* agent = FindAgent(kind);
  if (agent == nullptr)
    return fail(base::Error(fmt::format("неизвестная программа {}", base::Quote(kind))));
  auto cli = agent::acp::LookupBin(std::string(agent->CLI));
  if (!cli) {
    return fail(base::Error(fmt::format(
        "{} не найден на этом компьютере: установите его и нажмите ещё раз", agent->Label)));
  }
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/mcp";

  // The Kelpwing server.
  if (run(ctx, kGetLimit, *cli, getArgs(kServerName)).status) {
    m.lines.push_back(fmt::format("Сервер {} уже подключён.", kServerName));
  } else {
    auto add = run(ctx, kAddServerLimit, *cli, addServerArgs(*agent, url));
    if (!add.status) {
      return fail(base::Error(fmt::format("сервер {} не добавился: {}", kServerName,
                                          firstLine(add.output, add.status))));
    }
    m.lines.push_back(fmt::format("Добавлен сервер {} ({}).", kServerName, url));
  }

  // The companion tool, at the pinned version.
  std::string exe = platform::PathToUTF8(GrelkinPath());
  auto version = InstalledGrelkin(ctx);
  if (version && *version == kGrelkinVersion) {
    m.lines.push_back(fmt::format("grelkin {} уже установлен: {}.", *version, exe));
  } else {
    auto installed = InstallGrelkin(ctx, InstallDir());
    if (!installed) return fail(installed.error());
    exe = *installed;
    m.lines.push_back(fmt::format("grelkin {} установлен: {}.", kGrelkinVersion, exe));
  }

  // Its server, registered with the current path.
  auto get = run(ctx, kGetLimit, *cli, getArgs(kGrelkinName));
  if (get.status && get.output.find(exe) != std::string::npos) {
    m.lines.push_back(fmt::format("Сервер {} уже подключён.", kGrelkinName));
  } else {
    if (get.status) (void)run(ctx, kGetLimit, *cli, removeGrelkinArgs(*agent));
    auto add = run(ctx, kAddGrelkinLimit, *cli, addGrelkinArgs(*agent, exe));
    if (!add.status) {
      return fail(base::Error(fmt::format("сервер {} не добавился: {}", kGrelkinName,
                                          firstLine(add.output, add.status))));
    }
    m.lines.push_back(fmt::format("Добавлен сервер {} ({} mcp).", kGrelkinName, exe));
  }

  // The old skill folder of the companion tool, and the Kelpwing skill.
  fs::path skills = home() / platform::PathFromUTF8(agent->Skills);
  std::string skillsText = platform::PathToUTF8(skills);
  auto [removed, st] = RemoveSkillFolder(skills);
  if (!st) return fail(st.error());
  if (removed) {
    m.lines.push_back(fmt::format("Папка скилла {} убрана из {}: скилл приходит с сервером.",
                                  kGrelkinName, skillsText));
  }
  if (agent->ServerSkill) return m;
  if (!fetch_skill) return fail(base::Error("нет способа прочитать скилл kelpwing"));
  auto text = fetch_skill(ctx);
  if (!text) return fail(text.error());
  if (auto w = WriteSkill(skills, kSkillName, *text); !w) return fail(w.error());
  m.lines.push_back(fmt::format("Скилл {} установлен в {}.", kSkillName, skillsText));
  return m;
}

}  // namespace kelpwing::agentlink

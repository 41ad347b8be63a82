#include "agent/acp/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/acp/registry_internal.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/process.h"

namespace kelpwing::agent::acp {

namespace {

const std::vector<std::pair<std::string, Adapter>>& table() {
  static const auto* t = new std::vector<std::pair<std::string, Adapter>>{
      {"claude",
       Adapter{.bin = "claude-agent-acp",
               .npm_package = "@agentclientprotocol/claude-agent-acp",
               .model_env = "ANTHROPIC_MODEL",
               .drop_env = {"CLAUDECODE", "CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_SESSION_ID",
                            "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_EXECPATH",
                            "CLAUDE_CODE_MESSAGING_SOCKET", "CLAUDE_CODE_MESSAGING_TOKEN"},
               .label = "Claude Code"}},
      {"codex", Adapter{.bin = "codex-acp",
                        .npm_package = "@agentclientprotocol/codex-acp",
                        .model_config = "model",
                        .mode = "agent",
                        .label = "Codex"}},
  };
  return *t;
}

// The largest installer output kept (its end, where npm puts its errors).
constexpr size_t kOutputMax = 1 << 20;

std::string homeDir() {
  auto home = platform::HomeDir();
  return home ? platform::PathToUTF8(*home) : std::string();
}

std::string joinPath(std::string dir, std::string_view rest, bool windows) {
  if (!dir.empty() && dir.back() != '/' && !(windows && dir.back() == '\\'))
    dir += windows ? '\\' : '/';
  dir += rest;
  return dir;
}

// Entries of `dir` whose names begin with "v", each joined with `suffix`, newest version first.
std::vector<std::string> versionDirs(const std::string& dir, std::string_view suffix,
                                     bool windows) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(platform::PathFromUTF8(dir), ec), end;
       !ec && it != end; it.increment(ec)) {
    std::string name = platform::PathToUTF8(it->path().filename());
    if (!name.empty() && name[0] == 'v') names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  // Ordered by the entry's own name, so a version-like folder above it cannot decide.
  sortNewestFirst(names);
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string p = joinPath(dir, n, windows);
    if (!suffix.empty()) p = joinPath(p, suffix, windows);
    out.push_back(p);
  }
  return out;
}

}  // namespace

void to_json(base::Json& j, const Status& s) {
  j = base::Json::object();
  j["kind"] = s.kind;
  j["label"] = s.label;
  if (!s.package.empty()) j["package"] = s.package;
  if (!s.path.empty()) j["path"] = s.path;
  j["ready"] = s.ready;
  if (s.via_npx) j["via_npx"] = true;
  if (s.installable) j["installable"] = true;
  if (!s.detail.empty()) j["detail"] = s.detail;
}

const Adapter* findAdapter(std::string_view kind) {
  for (const auto& [k, a] : table()) {
    if (k == kind) return &a;
  }
  return nullptr;
}

std::string processEnv(const std::string& name) { return platform::Getenv(name).value_or(""); }

bool isWindowsExe(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = base::text::ToLower(last.substr(dot));
  return ext == ".exe" || ext == ".cmd" || ext == ".bat" || ext == ".com";
}

std::vector<std::string> binCandidates(const std::string& folder, const std::string& name,
                                       bool windows) {
  if (!windows) return {joinPath(folder, name, false)};
  if (isWindowsExe(name)) return {joinPath(folder, name, true)};
  return {joinPath(folder, name + ".exe", true), joinPath(folder, name + ".cmd", true),
          joinPath(folder, name + ".bat", true)};
}

std::vector<std::string> binDirs(const std::string& home, const EnvLookup& env, bool windows) {
  std::vector<std::string> dirs;
  auto fromVar = [&](const std::string& var, std::string_view rest) {
    std::string v = env(var);
    if (v.empty()) return;
    dirs.push_back(rest.empty() ? v : joinPath(v, rest, windows));
  };
  if (windows) {
    if (!home.empty()) {
      dirs.push_back(joinPath(home, ".local\\bin", true));
      dirs.push_back(joinPath(home, ".bun\\bin", true));
    }
    fromVar("APPDATA", "npm");
    fromVar("NVM_SYMLINK", "");
    if (std::string nvm = env("NVM_HOME"); !nvm.empty()) {
      for (auto& d : versionDirs(nvm, "", true)) dirs.push_back(std::move(d));
    }
    fromVar("ProgramFiles", "nodejs");
    return dirs;
  }
  if (!home.empty()) {
    dirs.push_back(joinPath(home, ".local/bin", false));
    dirs.push_back(joinPath(home, ".bun/bin", false));
  }
  fromVar("NPM_CONFIG_PREFIX", "bin");
  if (!home.empty()) dirs.push_back(joinPath(home, ".npm-global/bin", false));
  fromVar("NVM_BIN", "");
  std::string nvm_dir = env("NVM_DIR");
  if (nvm_dir.empty() && !home.empty()) nvm_dir = joinPath(home, ".nvm", false);
  if (!nvm_dir.empty()) {
    for (auto& d : versionDirs(joinPath(nvm_dir, "versions/node", false), "bin", false)) {
      dirs.push_back(std::move(d));
    }
  }
  dirs.push_back("/usr/local/bin");
  return dirs;
}

Version versionOf(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view el = path.substr(start, end - start);
    if (el.size() >= 2 && el[0] == 'v' && el[1] >= '0' && el[1] <= '9') {
      Version v;
      std::string_view rest = el.substr(1);
      for (;;) {
        size_t dot = rest.find('.');
        std::string_view piece = rest.substr(0, dot);
        int64_t n = 0;
        bool digits = !piece.empty() && piece.size() <= 18;
        for (char c : piece) digits = digits && c >= '0' && c <= '9';
        if (digits) {
          for (char c : piece) n = n * 10 + (c - '0');
        }
        v.push_back(n);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
      }
      return v;
    }
    start = end + 1;
  }
  return {};
}

bool versionLess(const Version& a, const Version& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

void sortNewestFirst(std::vector<std::string>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
    return versionLess(versionOf(b), versionOf(a));
  });
}

base::Result<std::string> lookupBin(const std::string& name, const std::vector<std::string>& dirs,
                                    bool windows) {
  bool has_folder =
      name.find('/') != std::string::npos || (windows && name.find('\\') != std::string::npos);
  if (has_folder) {
    std::error_code ec;
    auto st = std::filesystem::status(platform::PathFromUTF8(name), ec);
    if (ec || !std::filesystem::exists(st)) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return base::Fail(fmt::format("{}: {}", name, ec.message()));
    }
    return name;
  }
  if (auto found = platform::LookPath(name)) return *found;
  for (const auto& dir : dirs) {
    for (const auto& cand : binCandidates(dir, name, windows)) {
      std::error_code ec;
      auto st = std::filesystem::status(platform::PathFromUTF8(cand), ec);
      if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) return cand;
    }
  }
  return base::Fail(fmt::format("не найден {}", name));
}

base::Result<std::string> LookupBin(const std::string& name) {
  return lookupBin(name, binDirs(homeDir(), processEnv, platform::kWindows), platform::kWindows);
}

Status StatusOf(std::string_view kind) { return statusOf(kind, LookupBin); }

namespace {

// "22.1.3" -> {22, 1, 3}; "x", "*" and missing parts are -1.
std::vector<int64_t> versionParts(std::string_view v) {
  while (!v.empty() && (v.front() == 'v' || v.front() == '=' || v.front() == ' '))
    v.remove_prefix(1);
  std::vector<int64_t> out;
  while (!v.empty() && out.size() < 3) {
    size_t dot = v.find('.');
    std::string_view piece = v.substr(0, dot);
    int64_t n = -1;
    if (!piece.empty() && std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; }) &&
        piece.size() <= 9) {
      n = std::stoll(std::string(piece));
    }
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

int compareVersions(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  for (size_t i = 0; i < 3; ++i) {
    int64_t x = i < a.size() ? std::max<int64_t>(a[i], 0) : 0;
    int64_t y = i < b.size() ? std::max<int64_t>(b[i], 0) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// One comparison ("^20.19", ">=22", "22.x") against a version; nullopt when unreadable.
std::optional<bool> comparison(std::string_view c, const std::vector<int64_t>& have) {
  std::string_view op;
  for (std::string_view o : {">=", "<=", ">", "<", "^", "~", "="}) {
    if (c.starts_with(o)) {
      op = o;
      break;
    }
  }
  auto want = versionParts(c.substr(op.size()));
  if (want.empty()) return std::nullopt;
  if (want[0] < 0) return true;  // "*" or "x"
  int cmp = compareVersions(have, want);
  if (op == ">=") return cmp >= 0;
  if (op == ">") return cmp > 0;
  if (op == "<=") return cmp <= 0;
  if (op == "<") return cmp < 0;
  // A partial version ("22", "22.x", "=22.1") or a caret or tilde range: the same leading parts.
  size_t fixed = 0;
  while (fixed < want.size() && want[fixed] >= 0) ++fixed;
  if (op == "^") fixed = want[0] > 0 ? 1 : (want.size() > 1 && want[1] > 0 ? 2 : 3);
  if (op == "~") fixed = std::min<size_t>(fixed, want.size() > 1 ? 2 : 1);
  for (size_t i = 0; i < fixed && i < want.size(); ++i) {
    if ((i < have.size() ? have[i] : 0) != want[i]) return false;
  }
  return op == "^" || op == "~" ? cmp >= 0 : true;
}

}  // namespace

bool nodeSatisfies(std::string_view version, std::string_view range) {
  auto have = versionParts(base::text::TrimSpace(version));
  if (have.empty() || have[0] < 0) return true;
  bool any_read = false;
  size_t start = 0;
  while (start <= range.size()) {
    size_t bar = range.find("||", start);
    std::string_view alt = range.substr(start, bar == std::string_view::npos ? bar : bar - start);
    bool all = true, read = true;
    size_t pos = 0;
    alt = base::text::TrimSpace(alt);
    while (pos < alt.size()) {
      size_t sp = alt.find(' ', pos);
      std::string_view c = alt.substr(pos, sp == std::string_view::npos ? sp : sp - pos);
      pos = sp == std::string_view::npos ? alt.size() : sp + 1;
      if (c.empty()) continue;
      auto ok = comparison(c, have);
      if (!ok)
        read = false;
      else
        all = all && *ok;
    }
    if (read && !alt.empty()) {
      any_read = true;
      if (all) return true;
    }
    if (bar == std::string_view::npos) break;
    start = bar + 2;
  }
  return !any_read;
}

std::string declaredNode(const std::string& bin, const std::string& package) {
  std::error_code ec;
  auto real = std::filesystem::canonical(platform::PathFromUTF8(bin), ec);
  if (ec) return {};
  for (auto dir = real.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    auto file = dir / "package.json";
    if (std::filesystem::is_regular_file(file, ec)) {
      auto text = platform::ReadFile(file, 1 << 20);
      auto j = text ? base::ParseJson(*text) : base::Result<base::Json>(base::Fail("unread"));
      if (j && j->is_object() && j->value("name", "") == package) {
        auto engines = j->find("engines");
        if (engines == j->end() || !engines->is_object()) return {};
        auto node = engines->find("node");
        return node != engines->end() && node->is_string() ? node->get<std::string>() : "";
      }
    }
    if (dir == dir.root_path()) break;
  }
  return {};
}

Status statusOf(std::string_view kind, const BinLookup& lookup) {
  return statusOf(kind, lookup, [&lookup] {
    auto node = lookup("node");
    if (!node) return std::string();
    auto run = platform::RunCollected(
        base::Context::Background().WithTimeout(std::chrono::seconds(10)),
        {.argv = {*node, "--version"}, .pipe_stdin = false, .stderr_to_stdout = true}, 256);
    return run.status ? std::string(base::text::TrimSpace(run.output)) : std::string();
  });
}

Status statusOf(std::string_view kind, const BinLookup& lookup, const NodeVersionFunc& node) {
  Status s;
  s.kind = std::string(kind);
  const Adapter* a = findAdapter(kind);
  if (a == nullptr) {
    s.detail = fmt::format("неизвестный агент {}", base::Quote(kind));
    return s;
  }
  s.label = a->label;
  s.package = a->npm_package;
  if (auto path = lookup(a->bin)) {
    s.path = *path;
    s.ready = true;
    // An adapter that needs a newer Node.js than the one that would run it dies at its start.
    if (std::string range = declaredNode(*path, a->npm_package); !range.empty()) {
      if (std::string have = node(); !have.empty() && !nodeSatisfies(have, range)) {
        s.ready = false;
        s.detail = fmt::format(
            "{} требует Node.js {}, а найден {} — установите подходящую "
            "версию Node.js",
            a->bin, range, have);
      }
    }
    return s;
  }
  if (a->npm_package.empty()) {
    s.detail = fmt::format("не найден {}", a->bin);
    return s;
  }
  s.installable = lookup("npm").has_value();
  if (!lookup("npx")) {
    s.detail =
        fmt::format("не найдены ни {}, ни npx — установите Node.js, затем `npm install -g {}`",
                    a->bin, a->npm_package);
    return s;
  }
  s.ready = true;
  s.via_npx = true;
  s.detail = fmt::format("{} не установлен — запустится через npx (первый запуск дольше)", a->bin);
  return s;
}

base::Result<std::vector<std::string>> adapterArgv(const std::string& bin,
                                                   const std::string& npm_package,
                                                   const BinLookup& lookup) {
  auto path = lookup(bin);
  if (path) return std::vector<std::string>{*path};
  if (npm_package.empty()) return base::Fail(path.error());
  if (auto npx = lookup("npx")) return std::vector<std::string>{*npx, "--yes", npm_package};
  return base::Fail(
      fmt::format("не найдены ни {}, ни npx — установите Node.js и выполните `npm install -g {}`",
                  bin, npm_package));
}

base::Result<LaunchPlan> resolveLaunch(std::string_view kind, std::string_view model) {
  return resolveLaunch(kind, model, LookupBin);
}

base::Result<LaunchPlan> resolveLaunch(std::string_view kind, std::string_view model,
                                       const BinLookup& lookup) {
  const Adapter* a = findAdapter(kind);
  if (a == nullptr) return base::Fail(fmt::format("неизвестный агент {}", base::Quote(kind)));
  auto argv = adapterArgv(a->bin, a->npm_package, lookup);
  if (!argv) return base::Fail(argv.error());
  LaunchPlan plan;
  plan.argv = std::move(*argv);
  plan.argv.insert(plan.argv.end(), a->acp_args.begin(), a->acp_args.end());
  if (!model.empty() && !a->model_env.empty())
    plan.env.push_back(fmt::format("{}={}", a->model_env, model));
  plan.drop_env = a->drop_env;
  plan.mode = a->mode;
  return plan;
}

std::vector<std::string> resolveArgv0(const std::vector<std::string>& argv) {
  std::vector<std::string> out = argv;
  if (out.empty()) return out;
  if (auto path = LookupBin(out[0])) out[0] = *path;
  return out;
}

std::pair<std::string, base::Status> installPackage(const base::Context& ctx,
                                                    const std::string& package,
                                                    std::chrono::milliseconds limit) {
  auto npm = LookupBin("npm");
  if (!npm) return {"", base::Fail("не найден npm — установите Node.js")};
  const std::string failure = fmt::format("npm install -g {}: %w", package);
  if (auto err = ctx.Err()) return {"", base::Fail(base::Wrap(*err, failure))};

  platform::SpawnSpec spec;
  spec.argv = {*npm, "install", "-g", package};
  base::Context limited = ctx.WithTimeout(limit);
  // When the limit passes (or the caller gives up) npm and everything it started are ended.
  auto run = platform::RunCollected(limited, spec, kOutputMax);
  std::string text(base::text::TrimSpace(run.output));
  if (run.cut) text = "…\n" + text;
  if (limited.Done() && !ctx.Done()) {
    return {text, base::Fail(fmt::format("установка {} не уложилась в {}", package,
                                         base::text::FormatDuration(limit)))};
  }
  if (ctx.Done()) return {text, base::Fail(base::Wrap(*ctx.Err(), failure))};
  if (!run.status) return {text, base::Fail(base::Wrap(run.status.error(), failure))};
  return {text, {}};
}

std::pair<std::string, base::Status> Install(const base::Context& ctx, std::string_view kind) {
  const Adapter* a = findAdapter(kind);
  if (a == nullptr || a->npm_package.empty()) {
    return {"", base::Fail(fmt::format("для агента {} нечего устанавливать", base::Quote(kind)))};
  }
  return installPackage(ctx, a->npm_package, kInstallLimit);
}

}  // namespace kelpwing::agent::acp

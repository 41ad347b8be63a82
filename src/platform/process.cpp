// The parts of the process seam shared by the POSIX and Windows sides.
#include "platform/process.h"

#include <atomic>
#include <thread>
#include <unordered_set>

namespace kelpwing::platform {

PipeEnd& PipeEnd::operator=(PipeEnd&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = o.Release();
  }
  return *this;
}

namespace {
std::string envName(const std::string& entry, bool fold_case) {
  // Windows keeps per-drive folders as "=C:=C:\..."; the name then starts after the first "=".
  size_t eq = entry.find('=', entry.empty() || entry[0] != '=' ? 0 : 1);
  std::string name = entry.substr(0, eq);
  if (fold_case) {
    for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return name;
}
}  // namespace

std::vector<std::string> ChildEnv(const std::vector<std::string>& inherited,
                                  const std::vector<std::string>& drop,
                                  const std::vector<std::string>& add, bool fold_case) {
  std::vector<std::string> all;
  all.reserve(inherited.size() + add.size());
  for (const auto& e : inherited) {
    bool dropped = false;
    for (const auto& name : drop) {
      if (name.empty()) continue;
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
        dropped = true;
        break;
      }
    }
    if (!dropped) all.push_back(e);
  }
  all.insert(all.end(), add.begin(), add.end());
  // The last entry of a name wins; walk backwards and keep the first seen.
  std::unordered_set<std::string> seen;
  std::vector<bool> keep(all.size());
  for (size_t i = all.size(); i-- > 0;) keep[i] = seen.insert(envName(all[i], fold_case)).second;
  std::vector<std::string> env;
  env.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    if (keep[i]) env.push_back(std::move(all[i]));
  }
  return env;
}

Collected RunCollected(const base::Context& ctx, SpawnSpec spec, size_t max_output) {
  Collected out;
  if (auto err = ctx.Err()) {
    out.status = base::Fail(*err);
    return out;
  }
  spec.pipe_stdin = false;
  spec.stderr_to_stdout = true;
  auto child = ChildProcess::Start(spec);
  if (!child) {
    out.status = base::Fail(child.error());
    return out;
  }
  // When the caller's context ends first, the program and everything it started are ended; the
  // output then reaches its end and the wait below returns.
  base::Context finished = ctx.WithCancel();
  std::atomic<bool> done{false};
  std::jthread killer([&] {
    finished.Wait();
    if (!done.load()) (*child)->KillTree(std::chrono::seconds(2));
  });
  char buf[16384];
  for (;;) {
    auto n = (*child)->Stdout().Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.output.append(buf, *n);
    if (out.output.size() > 2 * max_output) {
      out.output.erase(0, out.output.size() - max_output);
      out.cut = true;
    }
  }
  base::Status exit = (*child)->Wait();
  done.store(true);
  finished.Cancel();
  killer.join();
  if (out.output.size() > max_output) {
    out.output.erase(0, out.output.size() - max_output);
    out.cut = true;
  }
  if (auto err = ctx.Err()) {
    out.status = base::Fail(*err);
  } else {
    out.status = std::move(exit);
  }
  return out;
}

}  // namespace kelpwing::platform

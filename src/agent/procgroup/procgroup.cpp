#include "agent/procgroup/procgroup.h"

namespace kelpwing::agent::procgroup {

base::Result<std::unique_ptr<Process>> Spawn(const base::Context& ctx,
                                             const std::vector<std::string>& argv,
                                             const std::string& dir,
                                             const std::vector<std::string>& add_env,
                                             const std::vector<std::string>& drop_env) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  platform::SpawnSpec spec;
  spec.argv = argv;
  spec.dir = dir;
  spec.add_env = add_env;
  spec.drop_env = drop_env;
  auto child = platform::ChildProcess::Start(spec);
  if (!child) return base::Fail(child.error());
  auto p = std::make_unique<Process>();
  p->cmd_ = std::move(*child);
  p->pgid_ = p->cmd_->Pid();
  p->Stdin = std::move(p->cmd_->Stdin());
  p->Stdout = std::move(p->cmd_->Stdout());
  return p;
}

void Process::KillGroup(std::chrono::milliseconds grace) { cmd_->KillTree(grace); }

base::Status Process::Wait() {
  base::Status result = cmd_->Wait();
  Stdin.Close();
  Stdout.Close();
  return result;
}

}  // namespace kelpwing::agent::procgroup

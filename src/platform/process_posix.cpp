// POSIX side of the process seam (Linux): a reaper process owns each child's tree.
//
//   program ──socketpair── reaper (own session, child subreaper) ── child ── its descendants
//
// The reaper forks the child, reports "started" (or the exec error) and the child's exit status
// over the socket, and reaps every process of the tree: as a subreaper it adopts each orphaned
// descendant, so a process that leaves the child's process group or session is still its
// descendant. Asked to end the tree (a grace period arrives on the socket, or the socket ends
// because the program is gone) it sends SIGTERM to every descendant, waits up to the grace
// period, then sends SIGKILL to every descendant and reaps until none is left, and exits.
//
// Between fork and exec only async-signal-safe calls are made: the reaper is a fork of a
// multi-threaded program, so it uses raw system calls and memory prepared before the fork.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/process.h"

extern char** environ;  // NOLINT: the C runtime's environment

namespace kelpwing::platform {

namespace {

// Messages from the reaper: two 32-bit integers, a tag and a value.
// kExitedLast: the child has exited and nothing of its tree is left, so the reaper exits too.
enum Tag : int32_t { kStarted = 'S', kStartFailed = 'E', kExited = 'X', kExitedLast = 'L' };
constexpr int kSock = 3, kIn = 4, kOut = 5;  // the reaper's descriptors after the shuffle
constexpr int32_t kOwnerGoneGraceMs = 2000;  // grace when the program itself went away

std::string errnoText(int err) { return std::strerror(err); }

// ---- reaper side (async-signal-safe only) ---------------------------------------------------

struct ReaperArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // null: keep
  bool stderr_to_stdout;
  // The program's argument strings (see argumentArea), which the reaper overwrites with its
  // name: as a fork it would otherwise show the program's whole command line, tokens included.
  char* args = nullptr;
  size_t args_size = 0;
};

constexpr char kReaperName[] = "kelpwing-reaper";  // at most 15 bytes: the kernel's task name

void sendRec(int32_t tag, int32_t value) {
  int32_t rec[2] = {tag, value};
  const char* p = reinterpret_cast<const char*>(rec);
  size_t left = sizeof rec;
  while (left > 0) {
    ssize_t n = ::send(kSock, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the program is gone; nobody to tell
    p += n;
    left -= static_cast<size_t>(n);
  }
}

int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// A table of every process's parent, read from /proc; memory mapped once in the reaper.
struct ProcTable {
  pid_t* pid = nullptr;
  pid_t* ppid = nullptr;
  pid_t* tree = nullptr;  // descendants found by the last scan
  size_t cap = 0;
};

pid_t parseInt(const char* s, const char* end) {
  pid_t v = 0;
  bool any = false;
  while (s < end && *s >= '0' && *s <= '9') {
    v = v * 10 + (*s - '0');
    ++s;
    any = true;
  }
  return any ? v : -1;
}

// The parent of pid from /proc/<pid>/stat ("pid (comm) S ppid ..."; comm may hold ')').
pid_t readPpid(const char* name) {
  char path[64] = "/proc/";
  size_t len = 6;
  for (const char* c = name; *c != '\0' && len < 50; ++c) path[len++] = *c;
  const char tail[] = "/stat";
  for (char c : tail) path[len++] = c;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return -1;
  const char* close_paren = nullptr;
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] == ')') close_paren = buf + i;
  }
  if (close_paren == nullptr || close_paren + 4 >= buf + n) return -1;
  const char* p = close_paren + 4;  // past ") S "
  return parseInt(p, buf + n);
}

// Fills table.tree with every descendant of the reaper; returns their count.
size_t scanTree(ProcTable& t) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  size_t n = 0;
  alignas(8) char buf[8192];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      struct Dirent64 {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      auto* d = reinterpret_cast<Dirent64*>(buf + off);
      off += d->reclen;
      if (d->name[0] < '1' || d->name[0] > '9' || n >= t.cap) continue;
      pid_t pid = parseInt(d->name, d->name + 16);
      pid_t ppid = readPpid(d->name);
      if (pid <= 0 || ppid < 0) continue;
      t.pid[n] = pid;
      t.ppid[n] = ppid;
      ++n;
    }
  }
  ::close(dir);
  // Breadth first from the reaper: tree[0..count) are the descendants found so far.
  size_t count = 0;
  pid_t self = ::getpid();
  for (size_t j = 0; j < n; ++j) {
    if (t.ppid[j] == self && count < t.cap) t.tree[count++] = t.pid[j];
  }
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = 0; j < n; ++j) {
      if (t.ppid[j] == t.tree[i] && count < t.cap) t.tree[count++] = t.pid[j];
    }
  }
  return count;
}

void signalTree(ProcTable& t, int sig) {
  size_t count = scanTree(t);
  for (size_t i = 0; i < count; ++i) ::kill(t.tree[i], sig);
}

struct ReaperState {
  pid_t child = -1;
  bool child_done = false;
  bool reported = false;
  int status = 0;
};

void noteExit(ReaperState& s, pid_t pid, int status) {
  if (pid != s.child) return;
  s.child_done = true;
  s.status = status;
}

// Tells the program how the child ended, once.
void report(ReaperState& s, bool tree_left) {
  if (!s.child_done || s.reported) return;
  s.reported = true;
  sendRec(tree_left ? kExited : kExitedLast, s.status);
}

// Reaps what has ended; false once the reaper has no child left at all.
bool reapSome(ReaperState& s) {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      noteExit(s, pid, status);
      continue;
    }
    if (pid == 0) return true;
    if (errno == EINTR) continue;
    return false;
  }
}

void drain(int sfd) {
  signalfd_siginfo info[8];
  while (::read(sfd, info, sizeof info) > 0) {
  }
}

[[noreturn]] void endTree(ReaperState& s, ProcTable& t, int sfd, int32_t grace_ms) {
  signalTree(t, SIGTERM);
  int64_t deadline = nowMs() + (grace_ms > 0 ? grace_ms : 0);
  for (;;) {
    bool left_any = reapSome(s);
    report(s, true);
    if (!left_any) ::_exit(0);
    int64_t left = deadline - nowMs();
    if (left <= 0) break;
    pollfd p{sfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
    drain(sfd);
  }
  // Forced: a process forked after the scan is found by the next one (as a subreaper we adopt
  // it even when its parent is already gone).
  for (;;) {
    signalTree(t, SIGKILL);
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      ::_exit(0);
    }
    noteExit(s, pid, status);
    report(s, true);
  }
}

[[noreturn]] void childMain(const ReaperArgs& a, int err_fd) {
  ::dup2(kIn, 0);
  ::dup2(kOut, 1);
  if (a.stderr_to_stdout) ::dup2(kOut, 2);
  int err = 0;
  if (a.dir != nullptr && ::chdir(a.dir) != 0) {
    err = errno;
  } else {
    // Default dispositions and an empty mask: the program we run must answer Ctrl+C, SIGTERM
    // and SIGPIPE as it expects, whatever this program blocks or ignores.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(a.path, a.argv, a.envp);
    err = errno;
  }
  while (::write(err_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void reaperMain(const ReaperArgs& a, int sock, int in, int out) {
  if (a.args != nullptr && a.args_size > 0) {
    std::memset(a.args, 0, a.args_size);
    std::memcpy(a.args, kReaperName, std::min(sizeof kReaperName - 1, a.args_size - 1));
  }
  ::prctl(PR_SET_NAME, kReaperName);
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // An ignored SIGCHLD would let the kernel reap our children before we learn how they ended.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);
  ::setsid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Keep only standard error and our three descriptors (as 3, 4, 5), so no other process's
  // pipe is held open by this long-lived process.
  int keep[3] = {sock, in, out};
  for (int& fd : keep) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int i = 0; i < 3; ++i) {
    ::dup2(keep[i], kSock + i);
    ::fcntl(kSock + i, F_SETFD, FD_CLOEXEC);
  }
  if (::syscall(SYS_close_range, 6U, ~0U, 0U) != 0) {
    for (int fd = 6; fd < 4096; ++fd) ::close(fd);
  }

  ProcTable t;
  t.cap = 1 << 17;
  void* mem = ::mmap(nullptr, t.cap * 3 * sizeof(pid_t), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    t.cap = 0;
  } else {
    t.pid = static_cast<pid_t*>(mem);
    t.ppid = t.pid + t.cap;
    t.tree = t.ppid + t.cap;
  }

  int err_pipe[2];
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    sendRec(kStartFailed, errno);
    ::_exit(0);
  }
  ReaperState s;
  s.child = ::fork();
  if (s.child == 0) childMain(a, err_pipe[1]);
  int fork_err = errno;
  ::close(err_pipe[1]);
  ::close(kIn);
  ::close(kOut);
  if (s.child < 0) {
    sendRec(kStartFailed, fork_err);
    ::_exit(0);
  }
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(err_pipe[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  ::close(err_pipe[0]);
  if (n == sizeof child_err) {
    while (::waitpid(s.child, nullptr, 0) < 0 && errno == EINTR) {
    }
    sendRec(kStartFailed, child_err);
    ::_exit(0);
  }
  sendRec(kStarted, s.child);

  for (;;) {
    bool left_any = reapSome(s);
    report(s, left_any);
    if (!left_any) ::_exit(0);  // the child and all its descendants are gone
    pollfd p[2] = {{kSock, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    drain(sfd);
    if (p[0].revents != 0) {
      int32_t grace = 0;
      ssize_t got = ::recv(kSock, &grace, sizeof grace, 0);
      if (got < 0 && errno == EINTR) continue;
      endTree(s, t, sfd, got == sizeof grace ? grace : kOwnerGoneGraceMs);
    }
  }
}

// ---- program side ---------------------------------------------------------------------------

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

int64_t CurrentProcessId() { return static_cast<int64_t>(::getpid()); }

base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path_var = std::getenv("PATH");
  std::string_view path = path_var != nullptr ? path_var : "";
  while (true) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return base::Fail("exec: \"" + name + "\": executable file not found in $PATH");
}

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

base::Status readFull(int fd, void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("read: " + errnoText(errno));
    if (n == 0) return base::Fail("the process monitor ended unexpectedly");
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

base::Status exitError(int status) {
  ExitStatus es;
  std::string msg;
  if (WIFEXITED(status)) {
    es.code = WEXITSTATUS(status);
    if (es.code == 0) return {};
    msg = "exit status " + std::to_string(es.code);
  } else {
    es.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const char* name = strsignal(es.signal);
    msg = "signal: " + lower(name != nullptr ? name : std::to_string(es.signal));
  }
  return base::Fail(base::Error::WithDetail(std::move(msg), es));
}

}  // namespace

base::Result<size_t> PipeEnd::Read(char* buf, size_t cap) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(h_), buf, cap);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail("read: " + errnoText(errno));
  }
}

base::Status PipeEnd::Write(std::string_view data) {
  // A reader that went away must give EPIPE here, not end the program with SIGPIPE.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  int err = 0;
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(h_), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (err == EPIPE && sigismember(&old, SIGPIPE) == 0) {
    timespec zero{};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return base::Fail("write: " + errnoText(err));
  return {};
}

void PipeEnd::Close() {
  if (h_ != kNoHandle) ::close(static_cast<int>(h_));
  h_ = kNoHandle;
}

NativeHandle StdinHandle() { return 0; }

base::Result<size_t> ReadInput(NativeHandle h, char* buf, size_t cap, const base::Context& ctx) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::Fail("eventfd: " + errnoText(errno));
  base::AfterFuncHandle hook = ctx.AfterFunc([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  pollfd p[2] = {{static_cast<int>(h), POLLIN, 0}, {wake, POLLIN, 0}};
  int ready;
  while ((ready = ::poll(p, 2, -1)) < 0 && errno == EINTR) {
  }
  int poll_err = errno;
  hook.Stop();
  ::close(wake);
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (ready < 0) return base::Fail("poll: " + errnoText(poll_err));
  for (;;) {
    ssize_t n = ::read(static_cast<int>(h), buf, cap);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail("read: " + errnoText(errno));
  }
}

struct ChildProcess::Impl {
  pid_t reaper = -1;
  pid_t child = -1;
  int sock = -1;
  PipeEnd in, out;

  std::mutex wait_mu;  // guards waited, wait_result; held while waiting for the exit record
  bool waited = false;
  base::Status wait_result;

  std::mutex kill_mu;  // guards reaped; held while the reaper ends the tree
  bool reaped = false;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  KillTree(std::chrono::milliseconds(0));
  closeFd(impl_->sock);
}

int64_t ChildProcess::Pid() const { return impl_->child; }
PipeEnd& ChildProcess::Stdin() { return impl_->in; }
PipeEnd& ChildProcess::Stdout() { return impl_->out; }

// Where the program's argument strings lie, the area the kernel shows as its command line: one
// after another from argv[0], whose address glibc keeps as program_invocation_name. Taken only
// when that memory holds exactly what /proc/self/cmdline shows.
std::pair<char*, size_t> argumentArea() {
  std::string shown;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, 0};
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && shown.size() < (1u << 22);) {
    shown.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  char* start = program_invocation_name;
  if (start == nullptr || shown.empty() || std::memcmp(start, shown.data(), shown.size()) != 0) {
    return {nullptr, 0};
  }
  return {start, shown.size()};
}

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const SpawnSpec& spec) {
  if (spec.argv.empty()) return base::Fail("exec: no command");
  auto path = LookPath(spec.argv[0]);
  if (!path) return base::Fail(path.error());

  std::vector<std::string> inherited;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) inherited.emplace_back(*e);
  std::vector<std::string> env = ChildEnv(inherited, spec.drop_env, spec.add_env);
  std::vector<char*> argv, envp;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ReaperArgs args{path->c_str(), argv.data(), envp.data(),
                  spec.dir.empty() ? nullptr : spec.dir.c_str(), spec.stderr_to_stdout};
  std::tie(args.args, args.args_size) = argumentArea();

  int sv[2] = {-1, -1}, in[2] = {-1, -1}, out[2] = {-1, -1};
  auto fail = [&](const std::string& what, int err) {
    for (int* fd : {&sv[0], &sv[1], &in[0], &in[1], &out[0], &out[1]}) closeFd(*fd);
    return base::Fail(what + ": " + errnoText(err));
  };
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return fail("socketpair", errno);
  if (spec.pipe_stdin) {
    if (::pipe2(in, O_CLOEXEC) != 0) return fail("pipe", errno);
  } else if ((in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
    return fail("open /dev/null", errno);
  }
  if (::pipe2(out, O_CLOEXEC) != 0) return fail("pipe", errno);

  pid_t reaper = ::fork();
  if (reaper == 0) reaperMain(args, sv[1], in[0], out[1]);
  if (reaper < 0) return fail("fork", errno);
  closeFd(sv[1]);
  closeFd(in[0]);
  closeFd(out[1]);

  auto impl = std::make_unique<Impl>();
  impl->reaper = reaper;
  impl->sock = sv[0];
  impl->in = PipeEnd(in[1]);
  impl->out = PipeEnd(out[0]);
  int32_t rec[2] = {0, 0};
  base::Status got = readFull(impl->sock, rec, sizeof rec);
  if (!got || rec[0] != kStarted) {
    while (::waitpid(reaper, nullptr, 0) < 0 && errno == EINTR) {
    }
    closeFd(impl->sock);
    if (!got) return base::Fail(got.error());
    return base::Fail("fork/exec " + *path + ": " + errnoText(rec[1]));
  }
  impl->child = rec[1];
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

base::Status ChildProcess::Wait() {
  std::lock_guard lock(impl_->wait_mu);
  if (impl_->waited) return impl_->wait_result;
  int32_t rec[2] = {0, 0};
  base::Status got;
  do {
    got = readFull(impl_->sock, rec, sizeof rec);
  } while (got && rec[0] != kExited && rec[0] != kExitedLast);
  if (got && rec[0] == kExitedLast) {
    // The reaper is exiting too: collect it now rather than leave a zombie until destruction.
    std::lock_guard kill_lock(impl_->kill_mu);
    if (!impl_->reaped) {
      while (::waitpid(impl_->reaper, nullptr, 0) < 0 && errno == EINTR) {
      }
      impl_->reaped = true;
    }
  }
  impl_->waited = true;
  impl_->wait_result = got ? exitError(rec[1]) : base::Status(base::Fail(got.error()));
  return impl_->wait_result;
}

void ChildProcess::KillTree(std::chrono::milliseconds grace) {
  std::lock_guard lock(impl_->kill_mu);
  if (impl_->reaped) return;
  auto ms = static_cast<int32_t>(std::clamp<int64_t>(grace.count(), 0, INT32_MAX));
  // If the reaper has already gone (the tree ended by itself) the send fails; the wait below
  // then only collects it.
  (void)::send(impl_->sock, &ms, sizeof ms, MSG_NOSIGNAL);
  while (::waitpid(impl_->reaper, nullptr, 0) < 0 && errno == EINTR) {
  }
  impl_->reaped = true;
}

base::Status ReplaceProcess(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  if (copy.empty()) copy.push_back(program.string());
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  int err = errno;
  return base::Fail("exec " + program.string() + ": " + std::strerror(err));
}

}  // namespace kelpwing::platform

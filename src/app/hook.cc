#include "app/hook.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/quote.h"

extern char** environ;

namespace app {
namespace {

bool Inherited(std::string_view var) {
  for (std::string_view p : {"NOTIFY_SOCKET=", "WATCHDOG_PID=", "WATCHDOG_USEC=", "LISTEN_PID=", "LISTEN_FDS=",
                             "LISTEN_FDNAMES=", "JOURNAL_STREAM=", "VMKEEPER_"})
    if (var.starts_with(p)) return false;
  return true;
}

// The note of a hook's line: the machine and the cycle of its event.
base::Note NoteOf(const hookEvent& e) { return {.vmName = e.vmName, .vmAddr = e.vmAddr, .cycle = e.cycle}; }

std::string Told(std::string_view event, std::string_view vm) {
  return vm.empty() ? std::string(event) : std::string(event) + " of vm " + std::string(vm);
}

// Owns the attributes and file actions of one posix_spawn call.
struct spawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  spawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Kills the hook `pid` with its process group, so that a script's own
// children end with it; the hook alone when it has left its group.
void KillGroup(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

}  // namespace

std::vector<std::string> hookEnvironment(const hookEvent& e, const std::vector<std::string>& inherited) {
  std::vector<std::string> env;
  for (const auto& v : inherited)
    if (Inherited(v)) env.push_back(v);
  env.push_back("VMKEEPER_EVENT=" + e.name);
  if (!e.vmName.empty()) env.push_back("VMKEEPER_VM_NAME=" + e.vmName);
  if (!e.vmAddr.empty()) env.push_back("VMKEEPER_VM_ADDR=" + e.vmAddr);
  std::string_view text = e.text;
  if (text.ends_with('\n')) text.remove_suffix(1);
  env.push_back("VMKEEPER_TEXT=" + std::string(text));
  if (!e.screenshot.empty()) env.push_back("VMKEEPER_SCREENSHOT=" + e.screenshot);
  if (e.cycle != 0) env.push_back("VMKEEPER_CYCLE=" + std::to_string(e.cycle));
  return env;
}

std::optional<std::string> hookFailureLine(std::string_view program, std::string_view event, int waitStatus,
                                           std::string_view firstLine) {
  std::string how;
  if (WIFEXITED(waitStatus)) {
    if (WEXITSTATUS(waitStatus) == 0) return std::nullopt;
    how = "ended with status " + std::to_string(WEXITSTATUS(waitStatus));
  } else if (WIFSIGNALED(waitStatus)) {
    how = "killed by signal " + std::to_string(WTERMSIG(waitStatus));
  } else {
    how = "ended with wait status " + std::to_string(waitStatus);
  }
  std::string line = "on_event: " + std::string(program) + " " + how + " on " + std::string(event);
  if (!firstLine.empty()) line += ": " + base::EscapeControls(firstLine);
  return line + "\n";
}

HookPool::HookPool(std::vector<std::string> argv, base::Output& out, base::Clock& clock)
    : argv_(std::move(argv)), out_(out), clock_(clock) {}

HookPool::~HookPool() {
  for (auto& c : running_) {
    if (!c.killed) KillGroup(c.pid);
    int status = 0;
    while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(c.pidfd);
    if (c.errFd >= 0) ::close(c.errFd);
  }
}

void HookPool::Start(const hookEvent& e) {
  std::string told = Told(e.name, e.vmName);
  if (running_.size() >= kHooksAtOnce) {
    out_.Err("on_event: " + std::to_string(running_.size()) + " hooks still running, " + told + " not told\n",
             NoteOf(e));
    return;
  }
  std::vector<std::string> inherited;
  for (char** v = environ; v && *v; ++v) inherited.emplace_back(*v);
  std::vector<std::string> env = hookEnvironment(e, inherited);
  std::vector<char*> envp, argvp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  for (auto& a : argv_) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    out_.Err("on_event: cannot run " + argv_[0] + ": " + base::SystemError("pipe", errno).text + "\n", NoteOf(e));
    return;
  }
  spawnSetup s;
  // Nothing of the daemon's reaches the hook but its environment: standard
  // input and output are /dev/null, standard error the pipe we read, every
  // other descriptor closed; the signal mask and dispositions are the
  // defaults; its own process group, so that a kill takes its children too.
  posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  // glibc reports a program that cannot be executed here, as the result.
  int err = ::posix_spawn(&pid, argv_[0].c_str(), &s.actions, &s.attr, argvp.data(), envp.data());
  ::close(errPipe[1]);
  if (err != 0) {
    ::close(errPipe[0]);
    out_.Err("on_event: cannot run " + argv_[0] + ": " + base::ErrnoText(err) + "\n", NoteOf(e));
    return;
  }
  // The child is not reaped before its descriptor is open, so its number
  // cannot have passed to another process.
  // Called through syscall(2): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without one there is no way to wait for it beside the loop: end it.
    KillGroup(pid);
    ::waitpid(pid, nullptr, 0);
    ::close(errPipe[0]);
    out_.Err("on_event: cannot run " + argv_[0] + ": " + base::SystemError("pidfd_open", errno).text + "\n",
             NoteOf(e));
    return;
  }
  child& c = running_.emplace_back();
  c.pid = pid;
  c.pidfd = pidfd;
  c.errFd = errPipe[0];
  c.event = std::move(told);
  c.about = hookEvent{.vmName = e.vmName, .vmAddr = e.vmAddr, .cycle = e.cycle};
  c.deadline = clock_.Now() + kHookTimeLimit;
}

void HookPool::ReadError(child& c) {
  char buf[4096];
  while (c.errFd >= 0) {
    ssize_t n = ::read(c.errFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // nothing more for now
    if (n == 0) {
      // Its end is closed: no more to read, and no more to wait for.
      ::close(c.errFd);
      c.errFd = -1;
      return;
    }
    for (ssize_t i = 0; i < n && !c.lineDone; ++i) {
      if (buf[i] == '\n' || c.firstLine.size() >= kHookErrorBytes) c.lineDone = true;
      else c.firstLine += buf[i];
    }
  }
}

void HookPool::Reap(child& c) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(c.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r != c.pid) return;
  ReadError(c);
  std::optional<std::string> line;
  if (c.killed)
    line = "on_event: " + argv_[0] + " still running after " + std::to_string(kHookTimeLimit.count()) + " s on " +
           c.event + ", killed\n";
  else
    line = hookFailureLine(argv_[0], c.event, status, c.firstLine);
  if (line) out_.Err(*line, NoteOf(c.about));
  ::close(c.pidfd);
  if (c.errFd >= 0) ::close(c.errFd);
  c.pid = -1;
}

void HookPool::Wait(base::Duration most, int wakeFd) {
  base::TimePoint now = clock_.Now();
  base::Duration wait = most;
  for (const auto& c : running_)
    if (!c.killed) wait = std::min(wait, c.deadline - now);
  wait = std::max(wait, base::Duration::zero());
  std::vector<pollfd> fds;
  if (wakeFd >= 0) fds.push_back({wakeFd, POLLIN, 0});
  for (const auto& c : running_) {
    fds.push_back({c.pidfd, POLLIN, 0});
    fds.push_back({c.errFd, POLLIN, 0});
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
  timespec ts{secs.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(wait - secs).count()};
  ::ppoll(fds.data(), fds.size(), &ts, nullptr);
  size_t i = wakeFd >= 0 ? 1 : 0;
  for (auto& c : running_) {
    bool ended = fds[i].revents != 0;
    if (fds[i + 1].revents != 0) ReadError(c);
    if (ended) Reap(c);
    i += 2;
  }
  running_.remove_if([](const child& c) { return c.pid < 0; });
  now = clock_.Now();
  for (auto& c : running_)
    if (!c.killed && now >= c.deadline) {
      KillGroup(c.pid);
      c.killed = true;
    }
}

HookRunner::HookRunner(std::vector<std::string> argv, base::Output& out, base::Clock& clock)
    : pool_(std::move(argv), out, clock), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] { Serve(); }) {}

HookRunner::~HookRunner() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(wakeFd_);
}

void HookRunner::Run(hookEvent e) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(e));
  }
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void HookRunner::Serve() {
  for (;;) {
    std::deque<hookEvent> events;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      events.swap(queue_);
    }
    for (const auto& e : events) pool_.Start(e);
    pool_.Wait(std::chrono::hours(1), wakeFd_);
    uint64_t n;
    (void)!::read(wakeFd_, &n, sizeof n);
  }
}

}  // namespace app

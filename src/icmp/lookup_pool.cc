#include "icmp/lookup_pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace icmp {

// What the pool and its workers share; the last of them closes the descriptor.
struct LookupPool::Shared {
  explicit Shared(int descriptor, ResolveFn fn) : fd(descriptor), resolve(std::move(fn)) {}
  ~Shared() { ::close(fd); }

  const int fd;
  const ResolveFn resolve;
  std::mutex mutex;
  std::deque<std::pair<size_t, std::string>> queued;                // guarded by mutex
  std::vector<std::pair<size_t, base::Result<Target>>> ended;       // guarded by mutex
  size_t workers = 0;                                               // guarded by mutex
  bool abandoned = false;                                           // guarded by mutex

  void Announce() {
    uint64_t one = 1;
    // The counter only grows; a failed write could only mean an overflow.
    (void)!::write(fd, &one, sizeof one);
  }
};

namespace {

// A worker: takes queued lookups until none is left or the pool is gone.
void Work(std::shared_ptr<LookupPool::Shared> s) {
  std::unique_lock lock(s->mutex);
  while (!s->abandoned && !s->queued.empty()) {
    auto [key, addr] = std::move(s->queued.front());
    s->queued.pop_front();
    lock.unlock();
    base::Result<Target> target = s->resolve(addr);
    lock.lock();
    if (s->abandoned) break;
    s->ended.emplace_back(key, std::move(target));
    s->Announce();
  }
  --s->workers;
}

}  // namespace

base::Result<std::unique_ptr<LookupPool>> LookupPool::Open(ResolveFn resolve) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(base::SystemError("eventfd", errno));
  return std::unique_ptr<LookupPool>(new LookupPool(std::make_shared<Shared>(fd, std::move(resolve))));
}

LookupPool::~LookupPool() {
  std::lock_guard lock(shared_->mutex);
  shared_->abandoned = true;
  shared_->queued.clear();
}

void LookupPool::Start(size_t key, std::string addr) {
  std::lock_guard lock(shared_->mutex);
  shared_->queued.emplace_back(key, std::move(addr));
  if (shared_->workers >= kLookupsAtOnce) return;
  try {
    std::thread(Work, shared_).detach();
    ++shared_->workers;
  } catch (const std::system_error& e) {
    // No thread: the lookups that no worker will take end here, failed.
    if (shared_->workers > 0) return;
    for (auto& [k, a] : shared_->queued)
      shared_->ended.emplace_back(k, std::unexpected(base::SystemError("thread", e.code().value())));
    shared_->queued.clear();
    shared_->Announce();
  }
}

int LookupPool::fd() const { return shared_->fd; }

std::vector<std::pair<size_t, base::Result<Target>>> LookupPool::Ended() {
  uint64_t count = 0;
  // Clears the announcements; none pending gives EAGAIN, which is no error.
  (void)!::read(shared_->fd, &count, sizeof count);
  std::lock_guard lock(shared_->mutex);
  return std::exchange(shared_->ended, {});
}

}  // namespace icmp

#include "icmp/lookup_pool.h"

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

namespace icmp {
namespace {

using namespace std::chrono_literals;

// A stand-in for the resolver whose lookups block until the test lets them
// go, counting how many are in flight at once. Shared with the workers,
// which may outlive the pool.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int inFlight = 0, most = 0, finished = 0;

  ResolveFn Resolver(std::shared_ptr<Gate> self) {
    return [self](const std::string& addr) -> base::Result<Target> {
      std::unique_lock lock(self->mutex);
      ++self->inFlight;
      self->most = std::max(self->most, self->inFlight);
      self->changed.notify_all();
      // Bounded, so that a pool that never runs them together fails the test instead of hanging it.
      bool let = self->changed.wait_for(lock, 20s, [&] { return self->open; });
      --self->inFlight;
      ++self->finished;
      self->changed.notify_all();
      if (!let) return base::Fail("never let go");
      if (addr.starts_with("bad")) return base::Fail("lookup " + addr + ": no such host");
      return *ResolveLiteral("10.0.0." + addr.substr(addr.size() - 1));
    };
  }
  // Waits until `done` holds, at most 20 s; false if it never did.
  template <typename F>
  bool Await(F done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, done);
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// The ends of `n` lookups, read as an event loop does: a wait on the
// descriptor, then Ended.
std::map<size_t, std::string> Collect(LookupPool& pool, size_t n) {
  std::map<size_t, std::string> ends;
  while (ends.size() < n) {
    pollfd p{pool.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) break;
    for (auto& [key, target] : pool.Ended()) ends[key] = target ? target->text : target.error().text;
  }
  return ends;
}

TEST(LookupPoolTest, LookupsRunAtTheSameTimeAndEachEndComesUnderItsKey) {
  auto gate = std::make_shared<Gate>();
  auto pool = LookupPool::Open(gate->Resolver(gate));
  ASSERT_TRUE(pool.has_value()) << pool.error().text;
  const char* names[] = {"db1", "bad2", "web3", "bad4", "mail5"};
  for (size_t i = 0; i < 5; ++i) (*pool)->Start(i * 10, names[i]);
  ASSERT_TRUE(gate->Await([&] { return gate->inFlight == 5; })) << "in flight at once: " << gate->most;
  // Nothing has ended yet: the descriptor is not readable.
  pollfd p{(*pool)->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  EXPECT_TRUE((*pool)->Ended().empty());
  gate->Open();
  EXPECT_EQ(Collect(**pool, 5), (std::map<size_t, std::string>{{0, "10.0.0.1"},
                                                              {10, "lookup bad2: no such host"},
                                                              {20, "10.0.0.3"},
                                                              {30, "lookup bad4: no such host"},
                                                              {40, "10.0.0.5"}}));
}

TEST(LookupPoolTest, AtMostSoManyAtOnceAndTheRestAfterThem) {
  auto gate = std::make_shared<Gate>();
  auto pool = LookupPool::Open(gate->Resolver(gate));
  ASSERT_TRUE(pool.has_value());
  const size_t n = kLookupsAtOnce + 3;
  for (size_t i = 0; i < n; ++i) (*pool)->Start(i, "db" + std::to_string(i % 10));
  ASSERT_TRUE(gate->Await([&] { return gate->inFlight == static_cast<int>(kLookupsAtOnce); }));
  gate->Open();
  EXPECT_EQ(Collect(**pool, n).size(), n);
  EXPECT_EQ(gate->most, static_cast<int>(kLookupsAtOnce));
}

TEST(LookupPoolTest, LookupsLeftRunningWhenThePoolGoesEndOnTheirOwn) {
  auto gate = std::make_shared<Gate>();
  {
    auto pool = LookupPool::Open(gate->Resolver(gate));
    ASSERT_TRUE(pool.has_value());
    for (size_t i = 0; i < 3; ++i) (*pool)->Start(i, "db1");
    ASSERT_TRUE(gate->Await([&] { return gate->inFlight == 3; }));
  }
  gate->Open();
  EXPECT_TRUE(gate->Await([&] { return gate->finished == 3; }));
}

}  // namespace
}  // namespace icmp

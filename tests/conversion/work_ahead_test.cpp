// Work done ahead on worker threads and handed back in turn.
#include "conversion/work_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"

namespace cp2::conversion {
namespace {

// Counts the values alive, so a test can tell that everything prepared was handed out or
// destroyed.
struct Tracked {
  // Each construction adds one to the shared counter, and only the object that still holds the
  // counter pointer takes it off again, so the count is exactly the number of live values.
  explicit Tracked(size_t i, std::atomic<int>& alive) : index(i), alive_(&alive) { ++alive; }
  // A move takes the counter pointer and leaves null in the source, so the moved-from object does
  // not decrement when it is destroyed and each value is counted down once.
  Tracked(Tracked&& other) noexcept
      : index(other.index), alive_(std::exchange(other.alive_, nullptr)) {}
  // Assignment is deleted, so a value can only be built or moved into a new object, and the
  // counter pointer never changes hands any other way.
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (alive_) --*alive_;
  }
  size_t index;

 private:
  std::atomic<int>* alive_;
};

TEST(WorkAhead, HandsEachItemBackInTurnWhateverThreadPreparedIt) {
  std::atomic<int> alive = 0;
  std::atomic<int> prepared = 0;
  {
    WorkAhead<Tracked> ahead(
        100,
        [&](size_t i) {
          ++prepared;
          return Tracked(i, alive);
        },
        [](size_t) { return std::optional<uint64_t>(1); }, {});
    for (size_t i = 0; i < 100; ++i) {
      std::optional<Tracked> item = ahead.Take(i);
      // Take may come back empty for an item that was not prepared ahead, so only the items handed
      // back are checked against their index.
      if (item) {
        EXPECT_EQ(item->index, i);
      }
    }
  }
  // The inner scope has destroyed `ahead`, so zero here means items that were prepared but never
  // taken were destroyed along with it.
  EXPECT_EQ(alive, 0);
}

TEST(WorkAhead, NeverRunsFurtherAheadThanItsLimits) {
  std::atomic<size_t> highest = 0;
  WorkAheadLimits limits;
  limits.threads = 4;
  limits.items = 5;
  WorkAhead<int> ahead(
      50,
      [&](size_t i) {
        size_t h = highest.load();
        // compare_exchange_weak reloads h when it fails, so the loop ends once highest is at least
        // i; it records the highest index any worker has prepared.
        while (i > h && !highest.compare_exchange_weak(h, i)) {
        }
        return static_cast<int>(i);
      },
      [](size_t) { return std::optional<uint64_t>(0); }, limits);
  for (size_t i = 0; i < 50; ++i) {
    ahead.Take(i);
    // The pause gives the workers time to run ahead before the bound is checked, so an overshoot
    // would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // With items = 5, after Take(10) no index above 15 may have been prepared yet.
    EXPECT_LE(highest.load(), i + limits.items) << i;
  }
}

TEST(WorkAhead, BytesHeldAheadStayWithinTheLimit) {
  WorkAheadLimits limits;
  limits.bytes = 10;
  std::atomic<size_t> highest = 0;
  WorkAhead<int> ahead(
      40,
      [&](size_t i) {
        size_t h = highest.load();
        while (i > h && !highest.compare_exchange_weak(h, i)) {
        }
        return 0;
      },
      [](size_t) { return std::optional<uint64_t>(4); }, limits);
  for (size_t i = 0; i < 40; ++i) {
    ahead.Take(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Items of 4 bytes are admitted while fewer than 10 are held: three at most.
    EXPECT_LE(highest.load(), i + 3) << i;
  }
}

// Sizes learnt only as the work goes (a file's, once it is open) hold the workers back alike.
TEST(WorkAhead, BytesChargedByTheWorkStopWorkersAtTheLimit) {
  WorkAheadLimits limits;
  limits.bytes = 10;
  limits.threads = 1;
  std::atomic<size_t> highest = 0;
  // `self` is captured by reference, so the callback sees the address that is stored after `ahead`
  // has been constructed.
  WorkAhead<int>* self = nullptr;
  WorkAhead<int> ahead(
      40,
      [&](size_t i) {
        // The bytes are charged from inside the work, while admission reported 0 for the same
        // item.
        self->Charge(i, 4);
        size_t h = highest.load();
        while (i > h && !highest.compare_exchange_weak(h, i)) {
        }
        return 0;
      },
      [](size_t) { return std::optional<uint64_t>(0); }, limits);
  self = &ahead;
  for (size_t i = 0; i < 40; ++i) {
    ahead.Take(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A worker takes up an item while fewer than 10 bytes are held: three of 4 at most.
    EXPECT_LE(highest.load(), i + 3) << i;
  }
}

TEST(WorkAhead, AdmitSeesEveryIndexOnceInOrderAndCanHoldItemsBack) {
  std::vector<size_t> admitted;
  std::set<size_t> preparedAhead;
  std::mutex m;
  WorkAhead<size_t> ahead(
      30,
      [&](size_t i) {
        std::lock_guard lock(m);
        preparedAhead.insert(i);
        return i;
      },
      [&](size_t i) -> std::optional<uint64_t> {
        admitted.push_back(i);
        if (i % 3 == 0) return std::nullopt;
        return 1;
      },
      {});
  // Only even indices are taken, so the items expected back empty are 0, 6, 12, 18 and 24.
  for (size_t i = 0; i < 30; i += 2) {  // odd items are never taken
    std::optional<size_t> item = ahead.Take(i);
    if (i % 3 == 0) {
      EXPECT_FALSE(item) << i;
    }
  }
  // Stop comes before the vectors are read, so that (as the Stop test checks) no callback runs
  // while they are being read.
  ahead.Stop();
  // admitted[i] == i holds only if admission was asked about 0, 1, 2, … in order, each index once,
  // however far it got.
  for (size_t i = 0; i < admitted.size(); ++i) EXPECT_EQ(admitted[i], i);
  for (size_t i : preparedAhead) EXPECT_NE(i % 3, 0u) << i;
}

// A list read as it goes: its end is known only when admission reaches it, and nothing is
// admitted past it, however far ahead the limits would look.
TEST(WorkAhead, AListOfUnknownLengthEndsWhereAdmissionFindsItsEnd) {
  // 5000 is far more than the item limit of 64, so admission must run many times before it reaches
  // the end.
  constexpr size_t kCount = 5000;
  std::atomic<int> alive = 0;
  std::atomic<size_t> beyond = 0;
  {
    WorkAheadLimits limits;
    limits.items = 64;
    WorkAhead<Tracked> ahead(
        WorkAhead<Tracked>::kUnknownCount, [&](size_t i) { return Tracked(i, alive); },
        [&](size_t i) -> std::optional<uint64_t> {
          if (i < kCount) return 1;
          ++beyond;
          return WorkAhead<Tracked>::kNoMore;
        },
        limits);
    for (size_t i = 0; i < kCount; ++i) {
      std::optional<Tracked> item = ahead.Take(i);
      if (item) {
        EXPECT_EQ(item->index, i);
      }
    }
  }
  // Admission is asked about index 5000 once and gets kNoMore, and it is never asked about that
  // index or any later one again.
  EXPECT_EQ(beyond, 1u);
  EXPECT_EQ(alive, 0);
}

TEST(WorkAhead, AFailureAheadLeavesTheItemToItsTurnAndTheRestGoesOn) {
  std::atomic<int> alive = 0;
  {
    WorkAhead<Tracked> ahead(
        20,
        [&](size_t i) {
          // Item 7 fails while it is being prepared; Take(7) must then return empty, while later
          // items can still come back.
          if (i == 7) throw std::runtime_error("ahead");
          return Tracked(i, alive);
        },
        [](size_t) { return std::optional<uint64_t>(1); }, {});
    for (size_t i = 0; i < 20; ++i) {
      std::optional<Tracked> item = ahead.Take(i);
      if (i == 7) {
        EXPECT_FALSE(item);
      } else if (item) {
        EXPECT_EQ(item->index, i);
      }
    }
  }
  EXPECT_EQ(alive, 0);
}

TEST(WorkAhead, StopDropsEverythingPreparedAndPreparesNothingMore) {
  std::atomic<int> alive = 0;
  std::atomic<int> calls = 0;
  WorkAhead<Tracked> ahead(
      50,
      [&](size_t i) {
        ++calls;
        return Tracked(i, alive);
      },
      [](size_t) { return std::optional<uint64_t>(1); }, {});
  ahead.Take(0);
  // The pause lets workers prepare items ahead, so Stop has something to drop.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ahead.Stop();
  // Zero right after Stop, while `ahead` still exists, means Stop itself destroyed everything that
  // had been prepared.
  EXPECT_EQ(alive, 0);
  EXPECT_TRUE(ahead.Stopped());
  const int before = calls;
  for (size_t i = 1; i < 50; ++i) EXPECT_FALSE(ahead.Take(i));
  // The call count is unchanged, so a Take after Stop returns empty without running the prepare
  // callback.
  EXPECT_EQ(calls, before);
}

TEST(WorkAhead, WithoutThreadsEveryItemWaitsForItsTurn) {
  bool ok = true;
  const int status = test::RunAsNobodyWithoutThreads([&] {
    WorkAhead<int> ahead(
        10, [](size_t i) { return static_cast<int>(i); },
        [](size_t) { return std::optional<uint64_t>(1); }, {});
    // `ok` turns false at the first item that comes back, so it stays true only if every Take is
    // empty.
    for (size_t i = 0; i < 10; ++i) ok = ok && !ahead.Take(i);
    return ok;
  });
  // A status of -1 from the helper is treated as unable to run this setup, so the test skips
  // instead of failing.
  if (status == -1) GTEST_SKIP() << "cannot run without threads as nobody";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace cp2::conversion

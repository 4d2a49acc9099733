#include "shell/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // Waits until `n` tasks wait at the gate.
  bool until_waiting(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST(TaskPool, ABurstRunsOnAtMostItsThreadsInOrderOfPosting) {
  TaskPool pool(3, "test-pool", TaskPool::OnDestroy::Finish);
  Gate gate;
  // Every thread busy: the rest queue up instead of starting threads.
  for (int i = 0; i < 3; ++i) pool.post([&] { gate.wait(); });
  ASSERT_TRUE(gate.until_waiting(3));
  std::mutex mutex;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  for (int i = 0; i < 5000; ++i) {
    pool.post([&, i] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      }
      --running;
    });
  }
  EXPECT_EQ(pool.started(), 3u);
  gate.release();
  pool.wait_idle();
  EXPECT_EQ(pool.started(), 3u);
  EXPECT_LE(threads.size(), 3u);
  EXPECT_LE(most.load(), 3);
  ASSERT_EQ(order.size(), 5000u);
  // One thread at a time takes from the queue, so tasks start in order; with
  // one thread they would also end in order.
  TaskPool single(1, "test-single", TaskPool::OnDestroy::Finish);
  std::vector<int> single_order;
  for (int i = 0; i < 100; ++i) single.post([&, i] { single_order.push_back(i); });
  single.wait_idle();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(single_order[static_cast<std::size_t>(i)], i);
}

TEST(TaskPool, WaitIdleWaitsForTasksPostedByTasks) {
  TaskPool pool(2, "test-pool", TaskPool::OnDestroy::Finish);
  std::atomic<int> done{0};
  std::function<void(int)> chain = [&](int left) {
    if (left == 0) return;
    pool.post([&, left] {
      std::this_thread::yield();
      ++done;
      chain(left - 1);
    });
  };
  chain(50);
  pool.wait_idle();
  EXPECT_EQ(done.load(), 50);
}

TEST(TaskPool, FinishRunsWhatIsQueuedEvenWhenATaskDropsTheLastOwner) {
  std::atomic<int> done{0};
  {
    TaskPool pool(2, "test-pool", TaskPool::OnDestroy::Finish);
    for (int i = 0; i < 200; ++i) pool.post([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 200);

  // The pool goes with the captures of its own task: its destructor runs on
  // that task's thread, which then ends on its own; no deadlock, no crash.
  auto owner = std::make_shared<TaskPool>(2, "test-pool", TaskPool::OnDestroy::Finish);
  std::promise<void> gone;
  TaskPool* raw = owner.get();
  raw->post([owner = std::move(owner), &gone]() mutable {
    owner.reset();
    gone.set_value();
  });
  EXPECT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
}

TEST(TaskPool, AbandonDropsQueuedTasksAndDoesNotWaitForRunningOnes) {
  auto gate = std::make_shared<Gate>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    TaskPool pool(1, "test-pool", TaskPool::OnDestroy::Abandon);
    pool.post([gate] { gate->wait(); });
    ASSERT_TRUE(gate->until_waiting(1));
    for (int i = 0; i < 10; ++i) pool.post([ran] { ++*ran; });
  }  // returns although a task still waits at the gate
  // The queued tasks were destroyed unrun, with their captures.
  EXPECT_EQ(ran.use_count(), 1);
  EXPECT_EQ(ran->load(), 0);
  gate->release();
}

}  // namespace
}  // namespace velmora::shell

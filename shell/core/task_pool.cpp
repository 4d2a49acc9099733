#include "shell/task_pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "shell/shell.h"

namespace velmora::shell {

// Shared by the pool and its threads, so a thread may outlive the pool object
// (the destructor ran on it, or the pool was abandoned).
struct TaskPool::State {
  std::mutex mutex;
  std::condition_variable work;  // a task was queued, or the pool stops
  std::condition_variable idle;  // nothing queued and nothing running
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::size_t max = 1;
  std::size_t waiting = 0;  // threads waiting for work
  std::size_t running = 0;  // tasks being run
  bool stopping = false;
  std::string name;
};

namespace {

// The pool state whose thread this is, if any.
const void*& current_pool() {
  thread_local const void* pool = nullptr;
  return pool;
}

}  // namespace

TaskPool::TaskPool(std::size_t threads, std::string name, OnDestroy on_destroy)
    : state_(std::make_shared<State>()), on_destroy_(on_destroy) {
  state_->max = std::max<std::size_t>(threads, 1);
  state_->name = std::move(name);
  if (state_->name.size() > 15) state_->name.resize(15);
}

TaskPool::~TaskPool() {
  const bool on_own_thread = current_pool() == state_.get();
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock lock(state_->mutex);
    if (on_destroy_ == OnDestroy::Finish) {
      const std::size_t self = on_own_thread ? 1 : 0;
      state_->idle.wait(lock, [&] { return state_->queue.empty() && state_->running <= self; });
    } else {
      dropped.swap(state_->queue);
    }
    state_->stopping = true;
    threads.swap(state_->threads);
  }
  state_->work.notify_all();
  for (auto& thread : threads) {
    if (on_destroy_ == OnDestroy::Abandon || thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void TaskPool::work(const std::shared_ptr<State>& s) {
  current_pool() = s.get();
  pthread_setname_np(pthread_self(), s->name.c_str());
  std::unique_lock lock(s->mutex);
  for (;;) {
    ++s->waiting;
    s->work.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
    --s->waiting;
    if (s->queue.empty()) return;  // stopping, with nothing left to do
    std::function<void()> task = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->running;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      fatal(std::string("worker task: ") + e.what());
    } catch (...) {
      fatal("worker task: unknown exception");
    }
    // The captures go before the task counts as done and outside the lock:
    // they may hold the last owner of the pool.
    task = nullptr;
    lock.lock();
    --s->running;
    if (s->queue.empty() && s->running == 0) s->idle.notify_all();
  }
}

void TaskPool::post(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return;
  state_->queue.push_back(std::move(task));
  // A waiting thread may not have woken for the tasks queued before, so a
  // thread is started whenever the queue outgrows the waiting threads.
  if (state_->queue.size() <= state_->waiting || state_->threads.size() >= state_->max) {
    lock.unlock();
    state_->work.notify_one();
    return;
  }
  try {
    state_->threads.emplace_back(&TaskPool::work, state_);
  } catch (const std::system_error& e) {
    if (state_->threads.empty()) fatal(std::string("cannot start a worker thread: ") + e.what());
    // The threads already there will get to the task.
  }
}

void TaskPool::wait_idle() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->queue.empty() && state_->running == 0; });
}

std::size_t TaskPool::size() const { return state_->max; }

std::size_t TaskPool::started() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

}  // namespace velmora::shell

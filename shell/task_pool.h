#pragma once
// A small fixed set of worker threads that runs tasks in the order they were
// posted: the async run time behind `App::spawn` in every backend. A burst of
// page calls queues up here instead of starting a thread per call.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace velmora::shell {

class TaskPool {
 public:
  // What the destructor does with the work still there.
  enum class OnDestroy {
    // Runs every queued task (tasks posted by tasks included) and joins the
    // threads. For backends whose tasks never wait for a loop that has ended.
    Finish,
    // Drops the queued tasks and lets the threads go without waiting for the
    // running ones: nothing may delay the end of the process.
    Abandon,
  };

  // `threads` workers (at least 1), started as tasks need them and named
  // `name` (at most 15 bytes show).
  TaskPool(std::size_t threads, std::string name, OnDestroy on_destroy);
  // May run on one of the pool's own threads (a task that drops the last
  // owner): that thread then finishes its task and ends on its own.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`; a free worker runs it. Any thread. A task that throws is a
  // fatal error.
  void post(std::function<void()> task);
  // Waits until no task is queued or running, tasks posted by tasks included.
  // Not from one of the pool's threads (it would wait for itself).
  void wait_idle();
  // The most threads the pool ever runs.
  [[nodiscard]] std::size_t size() const;
  // How many threads it has started so far.
  [[nodiscard]] std::size_t started() const;

  // The pool size of the program's backends: tasks mostly wait for the main
  // thread, so a few threads keep up with any burst.
  static constexpr std::size_t kDefaultThreads = 4;

 private:
  struct State;
  // A worker's loop; the thread shares the state with the pool.
  static void work(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
  OnDestroy on_destroy_;
};

}  // namespace velmora::shell

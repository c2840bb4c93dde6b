// A bounded set of threads that run batches of tasks side by side: the
// database passes of a tick, the builds of a reload, the closes of a set.
//
// Threads are started only when a batch has more tasks than there are idle
// workers, never more than the ceiling, and they stay for later batches
// instead of ending with each one: a thread made per task per tick spreads
// the allocator over new arenas, and the process grows under churn. A worker
// left without work for `idle` (longer than a tick) ends, so a list that
// shrank gives its threads back. A batch of one task, or none, starts no
// thread.
//
// A thread that cannot be started (a pids limit, a thread limit) is never
// fatal: the batch runs on the workers there are, down to the caller's own
// thread, and a task no thread could take up before the batch's token ended is
// reported not run, with the reason.
//
// Threads: Run may be called from several threads at once; each caller's own
// thread runs tasks of its own batch. The pool must outlive every Run, and
// is destroyed only when no Run is in progress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/cancel/cancel.h"
#include "internal/platform/result/result.h"

namespace zelvora::workers {

// The most threads one pool holds. A host monitors a handful of databases;
// 32 passes in flight at once keep a tick within one pass limit with that
// many servers silent, while a list of hundreds costs 32 stacks and arenas,
// not hundreds. Tasks beyond it wait for a free worker.
inline constexpr size_t kCeiling = 32;

// How long a worker waits for work before it ends: above the run loop's 5 s
// tick, so the workers of the passes are kept from one tick to the next.
inline constexpr std::chrono::milliseconds kIdleLimit{7000};

// Starts a thread running `body`, or says why none could be started.
using ThreadStarter = std::function<Result<std::thread>(std::function<void()> body)>;

// std::thread, its std::system_error turned into the system's words
// ("resource temporarily unavailable"), kind kUnavailable.
[[nodiscard]] Result<std::thread> StartThread(std::function<void()> body);

class Pool {
 public:
  explicit Pool(size_t ceiling = kCeiling, ThreadStarter start = StartThread,
                std::chrono::milliseconds idle = kIdleLimit);
  // Stops and joins every worker.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs task(i) once for each i in [0, n), side by side on the caller's
  // thread and the pool's workers, taken in index order; returns once every
  // task taken up has ended. A task is not started once `until` has ended;
  // its entry in the result then holds why: the failed thread start's words
  // when this batch could not get all the threads it asked for, else
  // "all <ceiling> workers busy: <token's reason>". Entries of tasks that ran
  // are empty (success). `task` must not throw.
  [[nodiscard]] std::vector<Status> Run(size_t n, const std::function<void(size_t)>& task,
                                        const cancel::Token& until);

  // Lets the workers beyond `keep` end now rather than after the idle limit:
  // for an owner whose work just shrank (a shorter monitor list), so its
  // threads are given back at once. Busy workers end once their task is done
  // and no batch waits for them.
  void Shrink(size_t keep);

  // Workers running now, busy or idle.
  [[nodiscard]] size_t Threads() const;

 private:
  struct Batch;
  void Work();
  // Moves the calling worker from threads_ to ended_ (under mu_).
  void Retire();
  // Takes the next task of `b` (under mu_) and runs it, or marks it not run.
  void RunOne(Batch& b, std::unique_lock<std::mutex>& lock);
  // Starts up to `wanted` more workers, stopping at the first failure.
  void Grow(size_t wanted, Batch& b, std::unique_lock<std::mutex>& lock);

  const size_t ceiling_;
  const ThreadStarter start_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mu_;
  std::condition_variable work_;     // a batch queued, or stopping
  std::deque<Batch*> queued_;        // guarded by mu_: batches with tasks not yet taken
  std::vector<std::thread> threads_; // guarded by mu_
  std::vector<std::thread> ended_;   // guarded by mu_: workers that ended idle, to be joined
  size_t idle_ = 0;                  // guarded by mu_: workers not running a task
  size_t excess_ = 0;                // guarded by mu_: workers asked to end by Shrink
  bool stopping_ = false;            // guarded by mu_
};

}  // namespace zelvora::workers

// The built-in executor: one pool of threads for the process, started on first use and grown to
// the largest count asked for, parked between runs.
#include "optimizer/Parallel.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "optimizer/MeshOps.h"

namespace modelopt {

std::uint32_t detail::g_partGrain = 8192;

namespace {

// Threads that wait for a run and take its tasks from a shared counter with the caller. The caller
// waits for the tasks, not for the helpers: a helper that the system has not scheduled yet when
// the caller and the others have done everything costs nothing. Each claim carries the run's
// number, so that a helper that comes late to a run claims nothing of the next. One run at a
// time: a caller that finds the pool busy (a host calling from several threads at once) runs its
// tasks itself, which gives the same results.
class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Wakes the parked workers to end and waits for them, so that none is left running the
  // library's code once it is unloaded (or the process ends).
  ~Pool() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  void Run(std::size_t threads, std::size_t tasks, Executor::Task task, void* arg) {
    std::unique_lock<std::mutex> running(run_, std::try_to_lock);
    const std::size_t helpers = (threads < tasks ? threads : tasks) - 1;
    if (!running.owns_lock() || helpers == 0 || tasks > kMaxTasks) {
      for (std::size_t i = 0; i < tasks; ++i) task(arg, i);
      return;
    }
    Start(helpers);
    Job job;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      job = {++run_number_, tasks, task, arg};
      job_ = job;
      wanted_ = helpers < workers_.size() ? helpers : workers_.size();
      joined_ = 0;
      done_tasks_.store(0);
      next_.store(job.number << 32);
      generation_.store(job.number);
    }
    wake_.notify_all();
    Work(job);
    // the helpers are usually done within microseconds of the caller: wait briefly before sleeping
    for (int spin = 0; spin < kSpins && done_tasks_.load() != tasks; ++spin) Pause();
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [&] { return done_tasks_.load() == tasks; });
  }

 private:
  struct Job {
    std::uint64_t number = 0;
    std::size_t tasks = 0;
    Executor::Task task = nullptr;
    void* arg = nullptr;
  };
  // a claim is the run's number in the upper 32 bits and the task's index in the lower
  static constexpr std::size_t kMaxTasks = 0x7FFFFFFF;

  // Grows the pool to `count` workers as far as the system lets it; fewer is no error. The workers
  // are started with every signal blocked (a thread inherits its creator's mask), so that a signal
  // sent to the process always reaches one of the host's own threads, never a parked helper.
  void Start(std::size_t count) {
    sigset_t all, before;
    sigfillset(&all);
    const bool masked = pthread_sigmask(SIG_BLOCK, &all, &before) == 0;
    while (workers_.size() < count) {
      try {
        workers_.emplace_back([this] { Serve(); });
      } catch (...) {
        break;
      }
    }
    if (masked) pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  // Claims and runs tasks of `job` until none is left; a claim is taken only while the counter
  // still belongs to `job`, so a helper late for a run never takes an index of the next.
  void Work(const Job& job) {
    const std::uint64_t number = job.number & 0xFFFFFFFFu;
    std::uint64_t claim = next_.load();
    for (;;) {
      if ((claim >> 32) != number || (claim & 0xFFFFFFFFu) >= job.tasks) return;
      if (!next_.compare_exchange_weak(claim, claim + 1)) continue;  // `claim` is reloaded
      job.task(job.arg, static_cast<std::size_t>(claim & 0xFFFFFFFFu));
      if (done_tasks_.fetch_add(1) + 1 == job.tasks) {
        const std::lock_guard<std::mutex> hold(lock_);
        done_.notify_one();
      }
      claim = next_.load();
    }
  }

  // A pass runs its steps back to back: a helper that waits a little before sleeping is there for
  // the next step without the cost of being woken.
  static constexpr int kSpins = 4000;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  void Serve() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (generation_.load() == seen) {
        hold.unlock();
        for (int spin = 0; spin < kSpins && generation_.load() == seen; ++spin) Pause();
        hold.lock();
      }
      wake_.wait(hold, [&] { return stop_ || generation_.load() != seen; });
      if (stop_) return;
      seen = generation_.load();
      if (joined_ == wanted_) continue;  // enough helpers for this run
      ++joined_;
      const Job job = job_;
      hold.unlock();
      Work(job);
      hold.lock();
    }
  }

  std::mutex run_;  // held for a whole run
  std::mutex lock_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> workers_;
  std::atomic<std::uint64_t> generation_{0};  // the current run's number: set under lock_, read to spin
  std::uint64_t run_number_ = 0;
  Job job_;
  std::size_t wanted_ = 0, joined_ = 0;
  bool stop_ = false;  // set under lock_ when the pool is destroyed
  std::atomic<std::size_t> done_tasks_{0};
  std::atomic<std::uint64_t> next_{0};
};

// The pool of this process, ended with the library's statics (at exit, or when a host unloads
// the library: a parked thread must not outlive the code it runs). A child made by fork has none
// of its parent's threads, so it starts a pool of its own; the parent's copy there is left alone,
// never joined, since its threads do not exist in the child.
class ProcessPool {
 public:
  ~ProcessPool() {
    if (pool_ != nullptr && owner_ == getpid()) delete pool_;
  }
  Pool& Get() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (pool_ == nullptr || owner_ != getpid()) {
      pool_ = new Pool;
      owner_ = getpid();
    }
    return *pool_;
  }

 private:
  std::mutex lock_;
  Pool* pool_ = nullptr;
  pid_t owner_ = 0;
};

Pool& ThePool() {
  static ProcessPool pool;
  return pool.Get();
}

// The thread count travels in the executor's context pointer: the executor owns nothing, so a
// copy of it is all a host keeps.
void RunOnThreads(void* ctx, std::size_t tasks, Executor::Task task, void* arg) {
  if (tasks == 0) return;
  const auto threads = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(ctx));
  if (threads <= 1 || tasks == 1) {
    for (std::size_t i = 0; i < tasks; ++i) task(arg, i);
    return;
  }
  ThePool().Run(threads, tasks, task, arg);
}

}  // namespace

Executor ThreadExecutor(std::uint32_t threads) {
  if (threads == 0) threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  if (threads > detail::kMaxParts) threads = detail::kMaxParts;
  Executor e;
  e.run = RunOnThreads;
  e.ctx = reinterpret_cast<void*>(static_cast<std::uintptr_t>(threads));
  e.threads = threads;
  return e;
}

}  // namespace modelopt

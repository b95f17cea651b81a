// The built-in executor and the way the passes run their parts on an executor.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "optimizer/MeshOps.h"
#include "optimizer/Parallel.h"

namespace {

// Every index is run exactly once, for task counts below, at and above the thread count.
TEST(ThreadExecutor, RunsEveryTaskOnce) {
  const std::uint32_t threadCounts[] = {0, 1, 2, 3, 7, 16};
  const std::size_t taskCounts[] = {0, 1, 2, 5, 16, 1000};
  for (std::uint32_t threads : threadCounts) {
    const modelopt::Executor e = modelopt::ThreadExecutor(threads);
    EXPECT_GE(e.threads, 1u);
    if (threads != 0) {
      EXPECT_EQ(e.threads, threads);
    }
    for (std::size_t tasks : taskCounts) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(tasks) + " tasks");
      std::vector<std::atomic<int>> runs(tasks);
      e.run(
          e.ctx, tasks, [](void* arg, std::size_t i) { (*static_cast<std::vector<std::atomic<int>>*>(arg))[i]++; },
          &runs);
      for (std::size_t i = 0; i < tasks; ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;
    }
  }
}

// A signal sent to the process must reach one of the host's threads, whose handlers expect it,
// never a parked helper of the pool: every helper blocks every signal, whatever the mask of the
// host thread that started the pool.
TEST(ThreadExecutor, HelpersBlockEverySignal) {
  sigset_t none, before;
  sigemptyset(&none);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, &before), 0);
  struct Seen {
    std::thread::id caller = std::this_thread::get_id();
    std::mutex lock;
    int helperTasks = 0;
    std::vector<int> unblocked;  // the signals found unblocked on a helper
  } seen;
  const modelopt::Executor e = modelopt::ThreadExecutor(8);
  e.run(
      e.ctx, 64,
      [](void* arg, std::size_t) {
        auto& s = *static_cast<Seen*>(arg);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // so that the helpers take tasks too
        if (std::this_thread::get_id() == s.caller) return;
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        const std::lock_guard<std::mutex> hold(s.lock);
        ++s.helperTasks;
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGCHLD, SIGALRM}) {
          if (!sigismember(&mask, sig)) s.unblocked.push_back(sig);
        }
      },
      &seen);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_GT(seen.helperTasks, 0);
  EXPECT_TRUE(seen.unblocked.empty()) << "signal " << seen.unblocked.front() << " unblocked on a helper";
}

// An error in any part reaches the caller after every part has run, and it is the error of the
// lowest-numbered part that raised, whatever the order the parts ran in.
TEST(RunParts, CarriesTheFirstPartsErrorBack) {
  const modelopt::Executor executors[] = {modelopt::ThreadExecutor(4), modelopt::ThreadExecutor(1),
                                          modelopt::Executor{}};
  for (const modelopt::Executor& e : executors) {
    std::atomic<int> ran{0};
    try {
      modelopt::detail::RunParts(e, 8, [&](std::uint32_t part) {
        ++ran;
        if (part == 5 || part == 2) throw std::runtime_error("part " + std::to_string(part));
      });
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "part 2");
    }
    // without an executor the parts run in order on the calling thread and stop at the first error
    EXPECT_EQ(ran.load(), e.run != nullptr ? 8 : 3);
  }
}

}  // namespace

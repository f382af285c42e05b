// Threads for commands that must not hold the main thread. A task never waits for a free worker: when
// every worker is busy (a grant waiting on ssh, a bring-up waiting 8 s) a new one is started.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mavo::desktop {

class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();  // finishes queued and running tasks, then joins

  void post(std::function<void()> task);

 private:
  void run();

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace mavo::desktop

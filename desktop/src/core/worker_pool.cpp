/*
 * Starts threads on demand and keeps them until destruction: post queues each task under the lock,
 * and run takes tasks in order and runs each one outside the lock.
 */
#include "worker_pool.hpp"

namespace mavo::desktop {

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  // With idle_ at 1 and two tasks now queued, one idle worker cannot take both, so another thread
  // is started.
  if (idle_ < queue_.size()) threads_.emplace_back([this] { run(); });
  else cv_.notify_one();
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping with nothing left to do
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace mavo::desktop

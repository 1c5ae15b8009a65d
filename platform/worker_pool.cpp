#include "platform/worker_pool.h"

#include <algorithm>
#include <system_error>

namespace mailmend::platform {

WorkerPool::WorkerPool(std::size_t threads, void (*at_start)())
    : most_(std::max<std::size_t>(threads, 1)), at_start_(at_start) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

void WorkerPool::Run(std::size_t count, Call call, void* state) {
  if (count == 0) {
    return;
  }
  if (count == 1 || most_ == 1) {
    for (std::size_t i = 0; i < count; ++i) {
      call(state, i);
    }
    return;
  }
  // A thread that cannot be started leaves its share to the others, the caller at least.
  const std::size_t wanted = std::min(count, most_) - 1;
  while (threads_.size() < wanted) {
    try {
      threads_.emplace_back([this] { Serve(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    call_ = call;
    state_ = state;
    count_ = count;
    next_ = 0;
    unfinished_ = count;
    ++batch_;
  }
  work_ready_.notify_all();
  TakeCalls();
  std::unique_lock<std::mutex> lock(mutex_);
  work_done_.wait(lock, [this] { return unfinished_ == 0; });
  call_ = nullptr;
  state_ = nullptr;
}

void WorkerPool::TakeCalls() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool last = false;
  while (next_ < count_) {
    const std::size_t i = next_++;
    const Call call = call_;
    void* const state = state_;
    lock.unlock();
    call(state, i);
    lock.lock();
    last = --unfinished_ == 0;
  }
  if (last) {
    lock.unlock();
    work_done_.notify_one();
  }
}

void WorkerPool::Serve() {
  if (at_start_ != nullptr) {
    at_start_();
  }
  std::size_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_ready_.wait(lock, [&] { return ending_ || (batch_ != seen && next_ < count_); });
      if (ending_) {
        return;
      }
      seen = batch_;
    }
    TakeCalls();
  }
}

}  // namespace mailmend::platform

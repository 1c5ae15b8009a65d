// Threads that take the blocking calls of a batch at once: a sync waits for the disk, and
// the last close of a removed file waits while its blocks are freed; one after another they
// add up, side by side they mostly overlap. Only the adapters use it, for calls whose only
// shared state is the kernel's; the core sees the batch calls of FileSystem alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace mailmend::platform {

class WorkerPool {
 public:
  // At most `threads` calls at once, the caller's own among them. The threads start with
  // the first batch that needs them and end with the pool; each calls `at_start` first
  // (where given), which the adapter uses to keep the process's signals off them.
  explicit WorkerPool(std::size_t threads, void (*at_start)() = nullptr);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Calls `work(i)` for every i below `count`, in no set order and on any of the threads,
  // and returns once every call has returned. `work` must not throw. One batch at a time:
  // called from one thread only.
  template <typename Work>
  void ForEach(std::size_t count, Work&& work) {
    using Callable = std::remove_reference_t<Work>;
    auto call = [](void* state, std::size_t i) { (*static_cast<Callable*>(state))(i); };
    Run(count, call, static_cast<void*>(&work));
  }

 private:
  using Call = void (*)(void*, std::size_t);
  void Run(std::size_t count, Call call, void* state);
  // Makes the batch's next calls until none is left to take.
  void TakeCalls();
  void Serve();

  const std::size_t most_;
  void (*const at_start_)();
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  // The batch under way: its calls, the next one to take and how many have not returned.
  Call call_ = nullptr;
  void* state_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::size_t unfinished_ = 0;
  std::size_t batch_ = 0;
  bool ending_ = false;
};

}  // namespace mailmend::platform

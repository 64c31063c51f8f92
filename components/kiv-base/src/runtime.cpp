#include "kiv/base/runtime.hpp"
#include "kiv/base/run_here.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kiv/base/cpus.hpp"
#include "kiv/base/detail/wait.hpp"
#include "kiv/base/thread_name.hpp"
#include "kiv/base/diag.hpp"

namespace kiv::base {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kiv_base::runtime";

thread_local AsyncRuntime* t_current_runtime = nullptr;

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Threads for blocking calls, started on demand up to a bound.
class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
      : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

  ~BlockingPool() { shutdown(); }

  void submit(detail::BlockingJob job) {
    std::vector<std::thread> to_join;
    {
      std::lock_guard lock(mu_);
      if (stopping_) throw std::runtime_error("the blocking pool is shut down");
      queue_.push_back(std::move(job));
      if (queue_.size() > idle_ && threads_ < max_threads_) {
        try {
          start_thread_locked();
        } catch (const std::system_error&) {
          // With no thread at all the job would never run.
          if (threads_ == 0) {
            queue_.pop_back();
            throw;
          }
        }
      }
      to_join.swap(finished_);
    }
    cv_.notify_one();
    for (auto& t : to_join) t.join();
  }

  // Runs what is queued, then joins every thread.
  void shutdown() {
    std::vector<std::thread> to_join;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& [id, t] : live_) to_join.push_back(std::move(t));
      live_.clear();
      for (auto& t : finished_) to_join.push_back(std::move(t));
      finished_.clear();
    }
    cv_.notify_all();
    for (auto& t : to_join) {
      if (t.joinable()) t.join();
    }
  }

  std::size_t thread_count() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void start_thread_locked() {
    const std::uint64_t id = next_id_++;
    // The new thread looks itself up in `live_` only after taking the lock, which is held here
    // until the entry exists.
    live_.emplace(id, std::thread([this, id] { run(id); }));
    ++threads_;
  }

  void run(std::uint64_t id) {
    name_this_thread("blocking");
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty() && !stopping_) {
        ++idle_;
        const bool woke = cv_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woke) break;
      }
      if (queue_.empty()) break;  // idle for the keep-alive time, or stopping with nothing left
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    --threads_;
    // Hand our own thread object to whoever joins next (a thread cannot join itself).
    if (auto it = live_.find(id); it != live_.end()) {
      finished_.push_back(std::move(it->second));
      live_.erase(it);
    }
  }

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<detail::BlockingJob> queue_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  bool stopping_ = false;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::thread> live_;
  std::vector<std::thread> finished_;
};

// A blocking call awaited by one coroutine.
struct BlockingCall {
  std::mutex mu;
  bool done = false;
  std::shared_ptr<detail::Waiter> waiter;

  bool prepare_wait(const std::shared_ptr<detail::Waiter>& w) {
    if (done) return true;
    waiter = w;
    return false;
  }
  void withdraw_wait(detail::Waiter&) { waiter.reset(); }
};

struct Task {
  explicit Task(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
};

}  // namespace

struct AsyncRuntime::Impl {
  explicit Impl(const AsyncRuntimeOptions& o)
      : options(o),
        workers_wanted(o.worker_threads != 0
                           ? o.worker_threads
                           : usable_cpu_count()),
        io(static_cast<int>(workers_wanted)),
        work(asio::make_work_guard(io)),
        pool(o.max_blocking_threads, o.blocking_keep_alive) {}

  // Starts `op` as a task on a new strand; `done` receives its outcome on that strand.
  template <typename Done>
  void start(asio::awaitable<void> op, Done done) {
    auto task = std::make_shared<Task>(asio::make_strand(io));
    std::uint64_t id = 0;
    {
      std::lock_guard lock(tasks_mu);
      if (shutting_down) throw std::logic_error("the async runtime is shutting down");
      id = next_task++;
      tasks.emplace(id, task);
    }
    // `done` runs inside the task, as its last step.
    auto body = [](asio::awaitable<void> op, Done done) -> asio::awaitable<void> {
      std::exception_ptr error;
      try {
        co_await std::move(op);
      } catch (...) {
        error = std::current_exception();
      }
      done(std::move(error));
      // One suspension that completes in place: co_spawn hands a task that never suspended to the
      // executor once more before finishing it, which wakes another worker for nothing.
      try {
        co_await asio::dispatch(asio::use_awaitable);
      } catch (...) {
        // Cancelled after the end was delivered: nothing is left to do.
      }
    };
    asio::co_spawn(task->strand, body(std::move(op), std::move(done)),
                   asio::bind_cancellation_slot(
                       task->signal.slot(),
                       [this, id, task](std::exception_ptr) {
                         std::lock_guard lock(tasks_mu);
                         tasks.erase(id);
                         if (tasks.empty()) tasks_cv.notify_all();
                       }));
  }

  void cancel_all_tasks() {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Task>>> live;
    {
      std::lock_guard lock(tasks_mu);
      shutting_down = true;
      live.assign(tasks.begin(), tasks.end());
    }
    for (auto& [id, task] : live) {
      // Emit on the task's strand, and only while the task still runs: its completion also
      // runs on that strand and removes it from the map.
      asio::dispatch(task->strand, [this, id = id, task = task] {
        {
          std::lock_guard lock(tasks_mu);
          if (!tasks.contains(id)) return;
        }
        task->signal.emit(asio::cancellation_type::terminal);
      });
    }
  }

  AsyncRuntimeOptions options;
  std::size_t workers_wanted;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  BlockingPool pool;

  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  std::unordered_map<std::uint64_t, std::shared_ptr<Task>> tasks;
  std::uint64_t next_task = 1;
  bool shutting_down = false;
};

AsyncRuntime::AsyncRuntime(AsyncRuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {
  try {
    impl_->workers.reserve(impl_->workers_wanted);
    for (std::size_t i = 0; i < impl_->workers_wanted; ++i) {
      impl_->workers.emplace_back([this] {
        name_this_thread("runtime");
        t_current_runtime = this;
        for (;;) {
          try {
            impl_->io.run();
            break;
          } catch (const std::exception& e) {
            diag::error(kTarget, "exception escaped an async handler", {{"error", e.what()}});
          } catch (...) {
            diag::error(kTarget, "exception escaped an async handler",
                        {{"error", "unknown exception"}});
          }
        }
        t_current_runtime = nullptr;
      });
    }
  } catch (const std::system_error& e) {
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->workers) t.join();
    throw std::runtime_error(fmt::format("failed to build the async runtime: {}", e.what()));
  }
}

AsyncRuntime::~AsyncRuntime() {
  impl_->cancel_all_tasks();
  {
    std::unique_lock lock(impl_->tasks_mu);
    const bool finished = impl_->tasks_cv.wait_for(lock, impl_->options.shutdown_grace,
                                                   [&] { return impl_->tasks.empty(); });
    if (!finished) {
      diag::warn(kTarget, "tasks still running after cancellation at shutdown",
                 {{"tasks", impl_->tasks.size()}});
    }
  }
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
  impl_->pool.shutdown();
}

std::size_t AsyncRuntime::worker_count() const noexcept { return impl_->workers_wanted; }

asio::any_io_executor AsyncRuntime::executor() const { return impl_->io.get_executor(); }

void AsyncRuntime::spawn(asio::awaitable<void> task) {
  impl_->start(std::move(task), [this](std::exception_ptr error) {
    if (!error) return;
    bool shutting_down = false;
    {
      std::lock_guard lock(impl_->tasks_mu);
      shutting_down = impl_->shutting_down;
    }
    if (shutting_down && is_cancellation(error)) return;
    diag::error(kTarget, "detached task failed", {{"error", describe(error)}});
  });
}

void AsyncRuntime::block_on_erased(asio::awaitable<void> op) {
  if (is_worker_thread()) {
    throw std::logic_error(
        "block_on called from a worker thread of the same async runtime: the nested wait "
        "would deadlock");
  }
  // The operation's exception comes back as a value that `get` moves out of the shared state, so
  // this thread holds its one reference and ends it here. Carried inside the future, it would be
  // destroyed by whichever thread let go of the shared state last: the worker, when the task's
  // frame (which holds the promise) ends after the caller has already caught and dropped it.
  std::promise<std::exception_ptr> promise;
  auto future = promise.get_future();
  // If the task is destroyed without completing (the runtime stopped), the promise breaks and
  // the wait ends with std::future_error.
  impl_->start(std::move(op), [promise = std::move(promise)](std::exception_ptr error) mutable {
    promise.set_value(std::move(error));
  });
  if (std::exception_ptr error = future.get()) std::rethrow_exception(std::move(error));
}

std::future<void> AsyncRuntime::start(asio::awaitable<void> op) {
  std::promise<void> promise;
  auto future = promise.get_future();
  // If the task is destroyed without completing (the runtime stopped), the promise breaks and
  // a wait on the future ends with std::future_error.
  impl_->start(std::move(op), [promise = std::move(promise)](std::exception_ptr error) mutable {
    if (error) {
      promise.set_exception(std::move(error));
    } else {
      promise.set_value();
    }
  });
  return future;
}

void run_here(AsyncRuntime& runtime, asio::awaitable<void> op, const CancellationToken& token,
              std::chrono::milliseconds interval, const std::function<void()>& idle) {
  if (t_current_runtime != nullptr) {
    throw std::logic_error(
        "run_here called from a worker thread of an async runtime: the nested wait would "
        "deadlock");
  }
  // The loop and what its handlers refer to. A wake-up may still be on its way from another
  // thread when `op` has ended (a blocking call's end lets go of its hold on the loop only after
  // it has posted), so the loop is kept until it is out of work; one still holding work after a
  // grace period (something `op` left waiting) is left alive rather than freed under it.
  struct Loop {
    asio::cancellation_signal signal;
    bool ended = false;
    std::exception_ptr failure;
    // One thread runs the loop; others only post to it (wake-ups, a cancel).
    asio::io_context io{1};
  };
  auto* loop = new Loop;
  auto body = [](asio::awaitable<void> op, Loop& loop) -> asio::awaitable<void> {
    try {
      co_await std::move(op);
    } catch (...) {
      loop.failure = std::current_exception();
    }
    loop.ended = true;
  };
  asio::co_spawn(loop->io, body(std::move(op), *loop),
                 asio::bind_cancellation_slot(loop->signal.slot(), [](std::exception_ptr) {}));
  {
    // Withdrawn (and a callback running now awaited) before the loop may go.
    const CancelRegistration registration = token.on_cancel([loop] {
      asio::post(loop->io, [loop] {
        if (!loop->ended) loop->signal.emit(asio::cancellation_type::terminal);
      });
    });
    struct Lent {
      explicit Lent(AsyncRuntime* runtime) { t_current_runtime = runtime; }
      ~Lent() { t_current_runtime = nullptr; }
      Lent(const Lent&) = delete;
      Lent& operator=(const Lent&) = delete;
    } lent(&runtime);
    auto next_idle = std::chrono::steady_clock::now() + interval;
    while (!loop->ended) {
      loop->io.run_one_until(next_idle);
      if (loop->ended) break;
      if (loop->io.stopped()) loop->io.restart();
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_idle) {
        idle();
        next_idle = now + interval;
      }
    }
    const auto grace_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (!loop->io.stopped() && std::chrono::steady_clock::now() < grace_end) {
      loop->io.run_one_until(grace_end);
    }
  }
  std::exception_ptr failure = std::move(loop->failure);
  if (loop->io.stopped()) delete loop;
  if (failure) std::rethrow_exception(failure);
}

bool AsyncRuntime::is_worker_thread() const noexcept { return t_current_runtime == this; }

AsyncRuntime* AsyncRuntime::current() noexcept { return t_current_runtime; }

std::size_t AsyncRuntime::blocking_thread_count() const { return impl_->pool.thread_count(); }

asio::awaitable<void> AsyncRuntime::run_blocking_erased(detail::BlockingJob job) {
  auto call = std::make_shared<BlockingCall>();
  impl_->pool.submit(detail::BlockingJob([call, job = std::move(job)]() mutable {
    job();
    std::lock_guard lock(call->mu);
    call->done = true;
    if (call->waiter) call->waiter->wake();
    call->waiter.reset();
  }));
  co_await detail::suspend(call, std::make_shared<detail::Waiter>());
}

}  // namespace kiv::base

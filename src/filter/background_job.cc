/*
 * One mutex and one condition variable carry the handoff both ways: posted_ stays true from Post
 * until Serve has run the job, and Wait sleeps until it clears.
 */
#include "filter/background_job.h"

#include <system_error>
#include <utility>

#include "base/thread_start.h"

namespace tarnsift::filter {

bool BackgroundJob::Start() {
  if (thread_.joinable()) return true;
  if (failed_to_start_) return false;
  try {
    thread_ = StartThreadWithoutSignals([this] { Serve(); });
  } catch (const std::system_error&) {
    // Remembered, so later calls return false without trying again.
    failed_to_start_ = true;
  }
  return thread_.joinable();
}

void BackgroundJob::Post(std::function<void()> job) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(job);
    posted_ = true;
  }
  changed_.notify_all();
}

void BackgroundJob::Wait() {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !posted_; });
}

void BackgroundJob::Stop() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundJob::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return posted_ || quit_; });
    // posted_ outranks quit_: a job handed over before Stop still runs.
    if (!posted_) return;
    lock.unlock();
    // Run unlocked, so that Stop can set quit_ during a long job.
    job_();
    lock.lock();
    posted_ = false;
    changed_.notify_all();
  }
}

}  // namespace tarnsift::filter

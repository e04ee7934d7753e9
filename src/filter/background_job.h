// Runs one job at a time on a second thread, so that the copy goes on while
// a read or a write of a file on disk is under way. No asynchronous signal
// reaches that thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnsift::filter {

class BackgroundJob {
 public:
  BackgroundJob() = default;
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;
  ~BackgroundJob() { Stop(); }

  // Starts the thread unless it runs; false when it cannot be started, and
  // the caller then does the work itself.
  bool Start();
  bool running() const { return thread_.joinable(); }
  // Hands over `job`; the one before must have been waited for.
  void Post(std::function<void()> job);
  // Until the job handed over last is done; what it wrote is then visible.
  void Wait();
  // Waits for the job, then ends the thread.
  void Stop();

 private:
  void Serve();

  std::thread thread_;
  bool failed_to_start_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool posted_ = false;
  bool quit_ = false;
};

}  // namespace tarnsift::filter

#pragma once
// The GTK main thread as the back end's parts reach it: posting work there from any thread,
// and running work at once when already there.
//
// Thread-safety: every member may be called from any thread.

#include <atomic>
#include <functional>
#include <thread>

#include "base/result.h"

namespace framework::gtk::internal {

class MainThread {
 public:
  // The thread constructing it is the main thread.
  MainThread() : id_(std::this_thread::get_id()) {}

  bool here() const { return std::this_thread::get_id() == id_; }
  // Fails once the loop has ended.
  base::Status post(std::function<void()> task);
  // At once when on the main thread, else posted.
  void run(std::function<void()> task);
  void loop_ended() { ended_ = true; }

 private:
  std::thread::id id_;
  std::atomic<bool> ended_{false};
};

}  // namespace framework::gtk::internal

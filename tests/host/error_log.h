// Collects the reference host's error reports for as long as it lives, so a
// test can check what was reported instead of aborting.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/quarl_host.h"

namespace quarl::host::test {

class ErrorLog {
 public:
  ErrorLog() {
    SetErrorHandler([this](const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(message);
    });
  }
  ~ErrorLog() { SetErrorHandler(nullptr); }
  ErrorLog(const ErrorLog&) = delete;
  ErrorLog& operator=(const ErrorLog&) = delete;

  // The messages reported since the last call, in order.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> messages;
    messages.swap(messages_);
    return messages;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace quarl::host::test

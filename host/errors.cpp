// The host's error channel: every misuse it detects ends up here.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "host/quarl_host.h"

namespace quarl::host {
namespace {

std::mutex& HandlerMutex() {
  static std::mutex mutex;
  return mutex;
}

ErrorHandler& Handler() {
  static ErrorHandler handler;
  return handler;
}

}  // namespace

void SetErrorHandler(ErrorHandler handler) {
  std::lock_guard<std::mutex> lock(HandlerMutex());
  Handler() = std::move(handler);
}

void ReportError(const std::string& message) {
  ErrorHandler handler;
  {
    std::lock_guard<std::mutex> lock(HandlerMutex());
    handler = Handler();
  }
  // The handler runs without the lock so that it may itself report or swap
  // handlers.
  if (handler) {
    handler(message);
    return;
  }
  std::fprintf(stderr, "quarl host error: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quarl::host

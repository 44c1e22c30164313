// Waiting in a test for what another thread or process does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vz::testing {

// Checks done every step until it holds or limit has passed, then once
// more; true when it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace vz::testing

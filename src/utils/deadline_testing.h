// Test helper: a deadline for code that can hang. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace tamrik {

// Runs `body` on a thread of its own and fails when it has not ended within `limit`. A hung
// search cannot be joined, so the process then ends at once instead of hanging the suite.
template <typename Body>
void RunWithDeadline(std::chrono::seconds limit, Body body) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread runner([&] {
    body();
    done.set_value();
  });
  if (finished.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s: still running after %lld s\n",
                 ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
}

}  // namespace tamrik

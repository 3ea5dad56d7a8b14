/*
 * Tests PeriodicTask: the callback runs at once on construction and then every period, and
 * destroying the task cuts a long wait short without another run. ReachesCount polls an atomic
 * counter every millisecond until a deadline, so slow machines get slack.
 */
#include "server/host/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace quelto::server {
namespace {

using namespace std::chrono_literals;

// Waits up to `limit` for `runs` to reach `at_least`.
bool ReachesCount(const std::atomic<int>& runs, int at_least, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (runs.load() < at_least) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PeriodicTask, RunsAtOnceAndThenEveryPeriod) {
  std::atomic<int> runs{0};
  // Three runs at a 5 ms period need only about 10 ms; the 10 s bound is slack.
  PeriodicTask task(5ms, [&runs] { ++runs; });
  EXPECT_TRUE(ReachesCount(runs, 3, 10s)) << runs.load() << " runs";
}

TEST(PeriodicTask, StoppingDoesNotWaitForTheNextTurn) {
  std::atomic<int> runs{0};
  auto task = std::make_unique<PeriodicTask>(std::chrono::hours(1), [&runs] { ++runs; });
  ASSERT_TRUE(ReachesCount(runs, 1, 10s));
  // reset runs on another thread so wait_for can bound how long destruction takes.
  auto stopped = std::async(std::launch::async, [&task] { task.reset(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "still waiting for the hour";
  // Exactly 1: stopping adds no run.
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace quelto::server

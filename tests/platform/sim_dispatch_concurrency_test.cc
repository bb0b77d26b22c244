// The simulated dispatch queues, semaphores and groups on real threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "sim_concurrency_fixture.h"

namespace ovel::platform::sim {
namespace {

using namespace std::chrono_literals;

TEST_F(SimConcurrencyTest, SemaphoreAndGroupTimeOutOnThePlatformClock) {
  Semaphore sem(clock_);
  Inbox<bool> got;
  std::jthread waiter([&] { got.Put(sem.Wait(2s)); });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(2s);
  ASSERT_TRUE(got.WaitForSize(1));
  EXPECT_FALSE(got.Items()[0]);

  sem.Signal();
  EXPECT_TRUE(sem.Wait(2s));  // a signal already given is taken at once

  Group group(clock_);
  group.Enter();
  std::jthread leaver([&] { group.Leave(); });
  EXPECT_TRUE(group.Wait(1h));
}

TEST_F(SimConcurrencyTest, SerialQueueRunsTasksOneAtATimeInOrder) {
  auto q = p_.dispatch->CreateSerialQueue("run.ovel.pixelbuffer.processing");
  std::vector<int> order;  // touched only by the queue's tasks
  std::atomic<int> running{0};
  std::atomic<bool> overlap{false};
  for (int i = 0; i < 50; ++i) {
    q->Async([&, i] {
      if (running.fetch_add(1) != 0) overlap = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  q->Sync([] {});
  EXPECT_FALSE(overlap);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  q.reset();  // a released queue is joined later, never from its own thread
  auto again = p_.dispatch->CreateSerialQueue("next");
  again->Sync([] {});
}

}  // namespace
}  // namespace ovel::platform::sim

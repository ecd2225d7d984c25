/*
 * Checks Channel through its public calls only. Values sent from one thread arrive in order.
 * Closing makes later sends fail but still lets queued values drain. Timed and non-blocking
 * receives come back empty when nothing is queued. A ChannelReceiver handle ties the receiving
 * side to its own life, so once the last handle is dropped every send is refused.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace myrelbrook::platform;
using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAcrossThreads) {
  Channel<int> ch;
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) ch.send(i);
    // Closing after the last send is what ends the receive loop below, which stops once recv gives
    // an empty optional.
    ch.close();
  });
  std::vector<int> got;
  while (auto v = ch.recv()) got.push_back(*v);
  sender.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, TimeoutCloseAndDrain) {
  Channel<std::string> ch;
  EXPECT_FALSE(ch.recv_for(10ms).has_value());
  EXPECT_FALSE(ch.try_recv().has_value());
  EXPECT_TRUE(ch.send("a"));
  ch.close();
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.send("b"));
  EXPECT_EQ(ch.recv().value(), "a");
  EXPECT_FALSE(ch.recv().has_value());
  EXPECT_FALSE(ch.recv_for(1h).has_value());  // closed: returns at once
}

TEST(Channel, SendsFailOnceTheReceiverIsDropped) {
  auto ch = std::make_shared<Channel<std::string>>();
  auto receiver = std::make_unique<ChannelReceiver<std::string>>(ch);
  EXPECT_TRUE(ch->send("queued before"));
  EXPECT_EQ((*receiver)->queued(), 1u);
  receiver.reset();
  EXPECT_EQ(ch->queued(), 0u);  // what was queued is freed with it
  // A million sends check that no late value is ever kept after the receiver is gone, not just the
  // first one.
  for (int i = 0; i < 1000000; ++i) {
    if (ch->send("late")) FAIL() << "send " << i << " was kept";
  }
  EXPECT_EQ(ch->queued(), 0u);
  EXPECT_FALSE(ch->try_recv().has_value());
}

TEST(Channel, AMovedReceiverKeepsTheChannelOpen) {
  auto ch = std::make_shared<Channel<int>>();
  ChannelReceiver<int> first(ch);
  ChannelReceiver<int> second(std::move(first));
  first.reset();  // the moved-from handle owns nothing
  EXPECT_TRUE(ch->send(1));
  EXPECT_EQ(second->recv().value(), 1);
  // Assigning an empty handle drops the only receiver that still owns the channel, so the next
  // send is refused.
  second = ChannelReceiver<int>();
  EXPECT_FALSE(ch->send(2));
}

TEST(Channel, CloseWakesAWaitingReceiver) {
  Channel<int> ch;
  std::thread closer([&] {
    // The delay lets the main thread block in recv first, so close has to wake a receiver that is
    // already waiting.
    std::this_thread::sleep_for(20ms);
    ch.close();
  });
  EXPECT_FALSE(ch.recv().has_value());
  closer.join();
}

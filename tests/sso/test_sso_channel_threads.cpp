// The channel under many threads: senders in turn, each reply the answer to
// its own request, and the server thread stops on its flag.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/base/thread.h"
#include "common/sso/sso_codec.h"
#include "platform/sso_transport.h"
#include "tests/support/support.h"

namespace {

using platform::CSsoChannel;
using platform::SsoWait;

void Serve(CThread& thread, void* context) {
  auto* channel = static_cast<CSsoChannel*>(context);
  while (channel->WaitForWork([&thread] { return thread.StopRequested(); }) == SsoWait::kSignalled) {
    uint8_t* block = channel->block();
    // The answer: the request's two words combined, written over the first.
    SsoStore32(block, SsoLoad32(block) * 3 + SsoLoad32(block + 4));
    channel->Reply();
  }
}

TEST(SsoChannelThreadsTest, ConcurrentSendersEachGetTheReplyToTheirOwnRequest) {
  testsupport::TempTree tree;  // the private folder with the name key
  std::string prefix = "c" + std::to_string(getpid());
  CSsoChannel channel;
  ASSERT_EQ(channel.Join(prefix, true, nullptr), CSsoChannel::Role::kServer);
  CThread server;
  ASSERT_TRUE(server.Start(Serve, &channel));
  constexpr int kSenders = 4, kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int r = 0; r < kRounds; ++r) {
        if (!channel.LockChannel(10000)) {
          ++wrong;
          continue;
        }
        SsoStore32(channel.block(), static_cast<uint32_t>(r));
        SsoStore32(channel.block() + 4, static_cast<uint32_t>(s));
        bool ok = channel.Exchange(10000) == SsoWait::kSignalled &&
                  SsoLoad32(channel.block()) == static_cast<uint32_t>(r * 3 + s);
        channel.UnlockChannel();
        if (!ok) ++wrong;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(server.Stop(5000));
  channel.Leave();
}

}  // namespace

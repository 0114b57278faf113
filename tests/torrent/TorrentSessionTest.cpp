#include "torrent/TorrentSession.h"

#include <gtest/gtest.h>

#include "core/MainLoopCommand.h"

namespace {

int postedTicks = 0;

bool CountTick() {
  ++postedTicks;
  return true;
}

TEST(TorrentSession, TheMainLoopTicksOnlyWhileTheNetworkRunsAndNoShutdownBegan) {
  SetMainLoopTickPoster(CountTick);
  const struct {
    TorrentSession::NetworkState state;
    bool shuttingDown;
    int ticks;
  } kCases[] = {
      {TorrentSession::kRunning, false, 1},
      {TorrentSession::kRunning, true, 0},
      {TorrentSession::kStopped, false, 0},
      {TorrentSession::kTornDown, false, 0},
  };
  for (const auto& check : kCases) {
    SCOPED_TRACE(testing::Message() << check.state << " " << check.shuttingDown);
    TorrentSession::SetNetworkState(check.state);
    TorrentSession::SetShuttingDown(check.shuttingDown);
    postedTicks = 0;
    TorrentSession::OnSecond(100);
    EXPECT_EQ(postedTicks, check.ticks);
  }
  TorrentSession::SetShuttingDown(false);
  SetMainLoopTickPoster(nullptr);
}

}  // namespace

#include "net/NetworkState.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(NetworkState, OneWiredRecordForEveryThread) {
  NetworkState* seen[2] = {nullptr, nullptr};
  std::thread first([&seen] { seen[0] = &NetworkState::GetInstance(); });
  std::thread second([&seen] { seen[1] = &NetworkState::GetInstance(); });
  first.join();
  second.join();
  EXPECT_EQ(seen[0], seen[1]);
  const NetworkState::Record record = NetworkState::Get();
  EXPECT_EQ(record.type, NetworkState::WIRED_NETWORK);
  EXPECT_TRUE(NetworkState::IsWifiOrWired(record));
}

TEST(NetworkState, TypeNames) {
  const struct {
    int32_t type;
    const char* name;
  } kCases[] = {{0, "NO_NETWORK"},    {1, "MOBILE_NETWORK"}, {2, "WIFI_NETWORK"},
                {3, "WIRED_NETWORK"}, {7, "UNKNOWN"},        {-1, "UNKNOWN"}};
  for (const auto& c : kCases) EXPECT_STREQ(NetworkState::ConnectionTypeName(c.type), c.name);
}

}  // namespace

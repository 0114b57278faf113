// The warning of known hosts that do not answer: its text and its details
// stay bounded however many hosts a folder lists.
#include "core/TransferWarningSilentKnownHosts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "util/BencEntity.h"

namespace {

std::vector<std::string> Hosts(size_t count) {
  std::vector<std::string> hosts;
  for (size_t i = 0; i < count; ++i) hosts.push_back("10.0.0.1:" + std::to_string(40000 + i));
  return hosts;
}

TEST(TransferWarningSilentKnownHostsTest, TheTextNamesAFewHostsAndCountsTheRest) {
  const struct {
    size_t hosts;
    const char* begins;  // how the text starts
    const char* more;    // what follows the names; "" for nothing
  } cases[] = {
      {1, "Known host 10.0.0.1:40000 does not answer", ""},
      {2, "Known hosts 10.0.0.1:40000, 10.0.0.1:40001 do not answer", ""},
      {5, "Known hosts 10.0.0.1:40000, ", ""},
      {6, "Known hosts 10.0.0.1:40000, ", " and 1 more do not answer"},
      {5000, "Known hosts 10.0.0.1:40000, ", " and 4995 more do not answer"},
  };
  for (const auto& item : cases) {
    const TransferWarningSilentKnownHosts warning(Hosts(item.hosts));
    const std::string text = warning.GetDescription();
    EXPECT_EQ(text.rfind(item.begins, 0), 0u) << item.hosts << ": " << text;
    if (*item.more != '\0') {
      EXPECT_NE(text.find(item.more), std::string::npos) << item.hosts << ": " << text;
    } else {
      EXPECT_EQ(text.find(" more "), std::string::npos) << item.hosts << ": " << text;
    }
    EXPECT_LT(text.size(), 250u) << item.hosts;
    EXPECT_NE(text.find(Hosts(std::min<size_t>(item.hosts, 5)).back()), std::string::npos);
    if (item.hosts > 5) {
      EXPECT_EQ(text.find(Hosts(6).back()), std::string::npos) << text;
    }
  }
}

TEST(TransferWarningSilentKnownHostsTest, TheDetailsListAtMostTheLimit) {
  const TransferWarningSilentKnownHosts warning(Hosts(300));
  for (const uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{100}, uint64_t{1000}}) {
    BencEntity data(BENC_DICT);
    warning.SerializeData(data.AsDict(), nullptr, limit);
    const BencEntity* listed = data.AsDict().Find("known_hosts");
    ASSERT_NE(listed, nullptr);
    ASSERT_TRUE(listed->IsList());
    const size_t expected = limit == 0 || limit > 300 ? 300 : limit;
    EXPECT_EQ(listed->AsList().GetCount(), expected) << limit;
    EXPECT_EQ(listed->AsList().GetString(0), "10.0.0.1:40000");
  }
}

}  // namespace

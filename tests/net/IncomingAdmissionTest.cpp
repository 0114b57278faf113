#include "net/IncomingAdmission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/FileLimit.h"
#include "support/LogCapture.h"

namespace {

// One address fills a kind's whole open table at a file limit of 1,024 (768
// places) with connections past their handshake, and asks for one more;
// then a second address asks. Where the kind keeps a quarter for one
// address, the second is let in and one of the first address's beyond its
// kept ones gives way in that step; where it keeps all, the second is
// refused, as a real peer was by one holder of the key.
TEST(IncomingAdmissionTest, AFullTableKeepsOnlyItsShareOfOneAddresssFinishedConnections) {
  const int64_t limitBefore = GetFileLimit();
  SetFileLimit(1024);
  const SockAddr first(0x7F000002u, 1000);
  const SockAddr second(0x7F000003u, 1000);
  const struct {
    const char* name;
    size_t keptEighths;
    bool secondAdmitted;
  } rows[] = {{"a quarter kept", 2, true}, {"all kept", 0, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IncomingAdmission admission("test", {.pendingPerAddress = 32,
                                         .pendingTotal = 256,
                                         .openPerAddress = 0,
                                         .openEighths = 8,
                                         .keptEighths = row.keptEighths});
    ASSERT_EQ(admission.OpenBound(), 768u);
    std::vector<std::unique_ptr<IncomingAdmission::Ticket>> held;
    for (size_t i = 0; i < admission.OpenBound(); ++i) {
      held.push_back(admission.Admit(first));
      ASSERT_NE(held.back(), nullptr) << i;
      held.back()->EndHandshake();
    }
    EXPECT_EQ(admission.Admit(first), nullptr) << "the address holds the whole table";
    std::unique_ptr<IncomingAdmission::Ticket> newcomer = admission.Admit(second);
    EXPECT_EQ(newcomer != nullptr, row.secondAdmitted);
    size_t gaveWay = 0, firstGiven = held.size();
    for (size_t i = 0; i < held.size(); ++i) {
      if (!held[i]->GaveWay()) continue;
      ++gaveWay;
      firstGiven = std::min(firstGiven, i);
    }
    EXPECT_EQ(gaveWay, row.secondAdmitted ? 1u : 0u);
    // Those kept are the first proven; the others stand by age, in the same
    // millisecond by the tickets' own order.
    if (row.secondAdmitted) {
      EXPECT_GE(firstGiven, 768u / 4) << "one of those kept gave way";
    }
    EXPECT_LE(admission.Open(), admission.OpenBound());
  }
  SetFileLimit(limitBefore);
}

}  // namespace

// A refusal's line says how many of the refused address's connections await
// their handshake: its share when it holds it, none when the table is full
// of other addresses' connections.
TEST(IncomingAdmissionTest, ARefusalLineNamesWhatTheAddressHolds) {
  const struct {
    const char* name;
    size_t holders;  // addresses that hold one each before the last asks
    size_t lastHolds;
    const char* line;
  } rows[] = {
      {"the address holds its share", 0, 32, "32 of that address await their handshake"},
      {"others fill the table", 256, 0, "0 of that address await their handshake"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    IncomingAdmission admission("test", {.pendingPerAddress = 32,
                                         .pendingTotal = 256,
                                         .openPerAddress = 0,
                                         .openEighths = 8,
                                         .keptEighths = 2});
    std::vector<std::unique_ptr<IncomingAdmission::Ticket>> held;
    for (uint32_t i = 0; i < row.holders; ++i) {
      held.push_back(admission.Admit(SockAddr(0x0A000001u + i, 1000)));
      ASSERT_NE(held.back(), nullptr) << i;
    }
    const SockAddr last(0x7F000002u, 1000);
    for (size_t i = 0; i < row.lastHolds; ++i) {
      held.push_back(admission.Admit(last));
      ASSERT_NE(held.back(), nullptr) << i;
    }
    EXPECT_EQ(admission.Admit(last), nullptr);
    EXPECT_EQ(log.CountContaining(row.line), 1u) << (log.Count() != 0 ? log.Lines().back() : "");
  }
}

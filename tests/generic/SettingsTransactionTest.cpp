// Settings transactions against the settings store's key table: legacy
// batches apply what is valid, transactional ones all or nothing and no name
// twice, a restricted source cannot change what is not user-settable, and a
// new web UI address restriction must still admit the client.
#include "generic/SettingsTransaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/SettingsRecords.h"
#include "net/util/SockAddr.h"

namespace {

struct Change {
  const char* name;
  const char* value;
};

std::vector<int32_t> Statuses(const SettingsTransaction& transaction) {
  std::vector<int32_t> statuses;
  for (const auto& record : transaction.GetRecords()) statuses.push_back(record->GetStatus());
  return statuses;
}

class SettingsTransactionTest : public ::testing::Test {
 protected:
  ~SettingsTransactionTest() override {
    CoreSettings().check_update.store(0);
    CoreSettings().display_new_version.store(1);
    CoreSettings().send_statistics.store(0);
    WebUISettings().webui_restrict.Set("");
  }
  const SockAddr client_ = SockAddr::Parse("192.168.1.20");
};

TEST_F(SettingsTransactionTest, BatchesEndAcceptedOrRejectedWithEveryRecordsStatus) {
  struct Case {
    int32_t mode;
    int32_t source;
    std::vector<Change> changes;
    int32_t state;
    std::vector<int32_t> statuses;
  };
  const Case cases[] = {
      // Legacy: nothing known is nothing accepted.
      {0, 0, {{"no_such_key", "1"}, {"another_unknown", "x"}}, 0, {1, 1}},
      // Legacy: the good records are enough.
      {0, 0, {{"no_such_key", "1"}, {"check_update", "true"}}, 1, {1, 0}},
      // Transactional: one unknown name rejects the batch, all get statuses.
      {1,
       0,
       {{"check_update", "true"}, {"no_such_key", "1"}, {"display_new_version", "x"}},
       0,
       {0, 1, 4}},
      // Transactional: a name twice marks the second record.
      {1, 0, {{"check_update", "true"}, {"check_update", "false"}}, 0, {0, 3}},
      {1, 0, {{"check_update", "TRUE"}, {"display_new_version", "0"}}, 1, {0, 0}},
      // Booleans: true, false in any case, 0 and 1.
      {0,
       0,
       {{"check_update", "False"}, {"check_update", "1"}, {"check_update", "yes"}},
       1,
       {0, 0, 4}},
      // A restricted source cannot change a key that is not user-settable.
      {0, 1, {{"send_statistics", "true"}}, 0, {2}},
      {0, 0, {{"send_statistics", "true"}}, 1, {0}},
      // The address restriction keeps its client in, or is refused.
      {0, 0, {{"webui.restrict", ""}}, 1, {0}},
      {0, 0, {{"webui.restrict", "192.168.1.0/24"}}, 1, {0}},
      {0, 0, {{"webui.restrict", "10.0.0.0/8"}}, 0, {64}},
  };
  for (const Case& c : cases) {
    auto transaction = SettingsTransaction::Create(c.mode, c.source);
    EXPECT_EQ(transaction->IsTransactional(), c.mode == 1);
    for (const Change& change : c.changes) transaction->AddSetting(change.name, change.value);
    EXPECT_EQ(transaction->Execute(&client_), c.state) << c.changes[0].name;
    EXPECT_EQ(Statuses(*transaction), c.statuses) << c.changes[0].name;
  }
}

TEST_F(SettingsTransactionTest, CommitAppliesTheAcceptedRecordsInOrder) {
  auto legacy = SettingsTransaction::Create(0, 0);
  legacy->AddSetting("check_update", "true");
  legacy->AddSetting("display_new_version", "nonsense");
  legacy->AddSetting("check_update", nullptr);
  legacy->AddSetting("check_update", "false");
  legacy->AddSetting("webui.restrict", "192.168.1.0/24");
  ASSERT_EQ(legacy->Execute(&client_), SettingsTransaction::kAcceptedState);
  legacy->Commit();
  // The later value of a name given twice wins; the bad ones change nothing.
  EXPECT_EQ(CoreSettings().check_update.load(), 0);
  EXPECT_EQ(CoreSettings().display_new_version.load(), 1);
  EXPECT_EQ(WebUISettings().webui_restrict.Get(), "192.168.1.0/24");

  // A rejected transactional batch was never to be committed; its good
  // record is not applied by a rejected Execute.
  auto all = SettingsTransaction::Create(1, 0);
  all->AddSetting("check_update", "true");
  all->AddSetting("display_new_version", "nonsense");
  EXPECT_EQ(all->Execute(&client_), SettingsTransaction::kRejected);
  EXPECT_EQ(CoreSettings().check_update.load(), 0);
}

TEST_F(SettingsTransactionTest, WithoutAClientAddressARestrictionChangeIsNotTakenOnTrust) {
  auto transaction = SettingsTransaction::Create(0, 0);
  transaction->AddSetting("webui.restrict", "10.0.0.0/8");
  EXPECT_EQ(transaction->Execute(nullptr), SettingsTransaction::kRejected);
  EXPECT_EQ(Statuses(*transaction), std::vector<int32_t>{64});
}

}  // namespace

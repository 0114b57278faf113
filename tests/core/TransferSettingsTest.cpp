#include "core/TransferSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"

namespace {

constexpr uint64_t kTimeout = TransferSettings::kNetDefaultTimeout;  // int, 30, flags 0x1
constexpr uint64_t kProtocols = TransferSettings::kTunnelProtocols;  // text, flags 0x83
constexpr uint32_t kReadOnlyLog = 0x8000;

BencEntity Json(const char* json) {
  return JsonToBenc(json);
}

// What a listener was told: index, new and old value as JSON ("null" for none).
struct Call {
  uint64_t index;
  std::string now;
  std::string old;
  bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
  return out << "{" << call.index << ", " << call.now << ", " << call.old << "}";
}

std::string Describe(const TransferSettings::BaseVal* value) {
  if (value == nullptr) return "null";
  BencEntity dict(BENC_DICT);
  value->WriteAs("v", dict);
  return dict.Find("v")->ToJson();
}

class RecordingListener final : public TransferSettings::CallbackListener {
 public:
  void OnTransferSettingsChanged(uint64_t index, const TransferSettings::BaseVal* now,
                                 const TransferSettings::BaseVal* old) override {
    calls.push_back({index, Describe(now), Describe(old)});
  }
  std::vector<Call> calls;
};

// root (defaults) <- agent <- folder <- job, and root <- other.
class TransferSettingsTree : public testing::Test {
 protected:
  TransferSettingsTree() { TransferSettings::RegisterDefaults(*root_); }

  // Adds a listener to node and forgets the calls made by the adding.
  RecordingListener& Listen(TransferSettings& node) {
    listeners_.push_back(std::make_unique<RecordingListener>());
    node.AddListener(listeners_.back().get());
    listeners_.back()->calls.clear();
    return *listeners_.back();
  }

  std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
  std::shared_ptr<TransferSettings> agent_ = std::make_shared<TransferSettings>(root_);
  std::shared_ptr<TransferSettings> folder_ = std::make_shared<TransferSettings>(agent_);
  std::shared_ptr<TransferSettings> job_ = std::make_shared<TransferSettings>(folder_);
  std::shared_ptr<TransferSettings> other_ = std::make_shared<TransferSettings>(root_);
  std::vector<std::unique_ptr<RecordingListener>> listeners_;
};

TEST_F(TransferSettingsTree, ReadsFallBackTowardsTheRoot) {
  EXPECT_FALSE(job_->Has(kTimeout));
  EXPECT_EQ(job_->Find(kTimeout), root_->Find(kTimeout));
  EXPECT_EQ(job_->GetInt(kTimeout), 30);
  EXPECT_EQ(job_->GetRoot(), root_);
  EXPECT_FALSE(job_->HasOverride(kTimeout));

  ASSERT_TRUE(agent_->SetValueFromText(kTimeout, "60"));
  EXPECT_TRUE(agent_->Has(kTimeout));
  EXPECT_EQ(agent_->GetInt(kTimeout), 60);
  EXPECT_EQ(job_->GetInt(kTimeout), 60);
  EXPECT_EQ(root_->GetInt(kTimeout), 30);
  EXPECT_EQ(other_->GetInt(kTimeout), 30);
  EXPECT_TRUE(job_->HasOverride(kTimeout));
  EXPECT_FALSE(root_->HasOverride(kTimeout));
  ASSERT_TRUE(root_->SetValueFromText(kTimeout, "90"));
  EXPECT_FALSE(other_->HasOverride(kTimeout)) << "the root is not an override";

  ASSERT_TRUE(folder_->SetValueFromText(kProtocols, "tcp"));
  EXPECT_EQ(job_->GetString(kProtocols), "tcp");
  EXPECT_EQ(agent_->GetString(kProtocols), "utp;utp2;utp3;tcp;proxy;proxy_utp3;inproc");

  // A fresh slot copies the registered value, not the nearest ancestor's.
  EXPECT_EQ(
      static_cast<const TransferSettings::TypedVal<int>*>(job_->ReserveSlot(kTimeout))->GetValue(),
      90);
  EXPECT_EQ(job_->GetInt(kTimeout), 90);
}

TEST_F(TransferSettingsTree, ChangesReachTheListenersOfDescendantsThatInherit) {
  RecordingListener& atRoot = Listen(*root_);
  RecordingListener& atAgent = Listen(*agent_);
  RecordingListener& atFolder = Listen(*folder_);
  RecordingListener& atJob = Listen(*job_);
  RecordingListener& atOther = Listen(*other_);
  ASSERT_TRUE(folder_->SetValueFromText(kTimeout, "45"));
  EXPECT_EQ(atFolder.calls, (std::vector<Call>{{kTimeout, "45", "30"}}));
  EXPECT_EQ(atJob.calls, (std::vector<Call>{{kTimeout, "45", "30"}}));
  EXPECT_TRUE(atAgent.calls.empty());
  for (RecordingListener* listener : {&atFolder, &atJob}) listener->calls.clear();

  uint32_t mask = 0;
  const BencEntity sixty = Json("60");
  ASSERT_TRUE(root_->SetValue(kTimeout, &sixty, &mask));
  EXPECT_EQ(mask, 0x1u);
  const std::vector<Call> told = {{kTimeout, "60", "30"}};
  EXPECT_EQ(atRoot.calls, told);
  EXPECT_EQ(atAgent.calls, told);
  EXPECT_EQ(atOther.calls, told);
  EXPECT_TRUE(atFolder.calls.empty()) << "the folder overrides the key";
  EXPECT_TRUE(atJob.calls.empty()) << "below an override";
}

TEST_F(TransferSettingsTree, SettingTheEffectiveValueMakesASlotAndTellsNobody) {
  RecordingListener& atFolder = Listen(*folder_);
  uint32_t mask = 0;
  const BencEntity same = Json("30");
  ASSERT_TRUE(folder_->SetValue(kTimeout, &same, &mask));
  EXPECT_TRUE(folder_->Has(kTimeout));
  EXPECT_TRUE(atFolder.calls.empty());
  EXPECT_EQ(mask, 0u);
}

TEST_F(TransferSettingsTree, AddListenerTellsEveryKeyOnce) {
  RecordingListener listener;
  job_->AddListener(&listener);
  ASSERT_EQ(listener.calls.size(), TransferSettings::kKeyCount);
  for (uint64_t index = 0; index < TransferSettings::kKeyCount; ++index) {
    EXPECT_EQ(listener.calls[index].index, index);
    EXPECT_EQ(listener.calls[index].old, "null");
  }
  EXPECT_EQ(listener.calls[kTimeout].now, "30");

  job_->AddListener(&listener);
  job_->RemoveListener(&listener);
  listener.calls.clear();
  ASSERT_TRUE(job_->SetValueFromText(kTimeout, "31"));
  EXPECT_TRUE(listener.calls.empty()) << "every occurrence was removed";
}

TEST_F(TransferSettingsTree, ResetValueAndNotifyDropsTheOwnValue) {
  RecordingListener& atJob = Listen(*job_);
  uint32_t mask = 0;
  EXPECT_FALSE(folder_->ResetValueAndNotify(kProtocols, &mask));
  EXPECT_TRUE(atJob.calls.empty());

  ASSERT_TRUE(folder_->SetValueFromText(kProtocols, "tcp"));
  atJob.calls.clear();
  EXPECT_TRUE(folder_->ResetValueAndNotify(kProtocols, &mask));
  EXPECT_EQ(mask, 0x83u);
  EXPECT_FALSE(folder_->Has(kProtocols));
  EXPECT_EQ(atJob.calls,
            (std::vector<Call>{
                {kProtocols, R"("utp;utp2;utp3;tcp;proxy;proxy_utp3;inproc")", R"("tcp")"}}));

  mask = 0;
  folder_->ReserveSlot(kProtocols);
  EXPECT_TRUE(folder_->ResetValueAndNotify(kProtocols, &mask));
  EXPECT_EQ(mask, 0u) << "the effective value did not change";
}

TEST_F(TransferSettingsTree, ReadOnlyValuesRefuseChangesAndResets) {
  LogCapture log(kReadOnlyLog);
  RecordingListener& atJob = Listen(*job_);
  const BencEntity fixed = Json(R"({"ro":true,"value":15})");
  ASSERT_TRUE(agent_->SetValue(kTimeout, &fixed, nullptr));
  EXPECT_TRUE(agent_->Find(kTimeout)->IsReadOnly());
  EXPECT_EQ(job_->GetInt(kTimeout), 15);
  atJob.calls.clear();

  EXPECT_FALSE(job_->SetValueFromText(kTimeout, "20")) << "fixed for the subtree";
  EXPECT_FALSE(agent_->SetValueFromText(kTimeout, "20"));
  EXPECT_FALSE(job_->Has(kTimeout));
  EXPECT_TRUE(log.Contains("Settings: \"net_default_timeout\" is RO, has not been changed"));
  EXPECT_FALSE(agent_->ResetValueAndNotify(kTimeout, nullptr));
  EXPECT_TRUE(log.Contains("Settings: \"net_default_timeout\" is RO, has not been reset"));
  agent_->ResetValue(kTimeout, true);
  EXPECT_TRUE(agent_->Has(kTimeout));
  EXPECT_EQ(job_->GetInt(kTimeout), 15);
  EXPECT_TRUE(atJob.calls.empty());

  // Above the fixed node a change goes on, and stops at it.
  ASSERT_TRUE(root_->SetValueFromText(kTimeout, "99"));
  EXPECT_EQ(job_->GetInt(kTimeout), 15);
  EXPECT_TRUE(atJob.calls.empty());
}

TEST_F(TransferSettingsTree, AValueThatDoesNotConvertChangesNothing) {
  RecordingListener& atJob = Listen(*job_);
  ASSERT_TRUE(agent_->SetValueFromText(kTimeout, "60"));
  atJob.calls.clear();
  EXPECT_FALSE(folder_->SetValueFromText(kTimeout, "sixty"));
  EXPECT_FALSE(folder_->Has(kTimeout)) << "still inherits 60, not the default";
  EXPECT_EQ(job_->GetInt(kTimeout), 60);
  EXPECT_FALSE(agent_->SetValueFromText(kTimeout, "0x100000000"));
  EXPECT_EQ(job_->GetInt(kTimeout), 60);
  EXPECT_TRUE(atJob.calls.empty());
  EXPECT_FALSE(agent_->SetValueFromText(TransferSettings::kKeyCount, "1"));
}

TEST_F(TransferSettingsTree, ResetValueRecursesWithoutTelling) {
  RecordingListener& atJob = Listen(*job_);
  ASSERT_TRUE(agent_->SetValueFromText(kTimeout, "1"));
  ASSERT_TRUE(job_->SetValueFromText(kTimeout, "2"));
  atJob.calls.clear();
  agent_->ResetValue(kTimeout, false);
  EXPECT_TRUE(job_->Has(kTimeout));
  agent_->ResetValue(kTimeout, true);
  EXPECT_FALSE(job_->Has(kTimeout));
  EXPECT_EQ(job_->GetInt(kTimeout), 30);
  EXPECT_TRUE(atJob.calls.empty());
}

TEST_F(TransferSettingsTree, SerializeAndLoadFromDictRoundTrip) {
  ASSERT_TRUE(folder_->SetValueFromText(TransferSettings::kMgmtServerPeer, "true"));
  ASSERT_TRUE(folder_->SetValueFromText(TransferSettings::kPeerPendingLowat, "0.1"));
  ASSERT_TRUE(folder_->SetValueFromText(TransferSettings::kNetUtp3NagleDelayMax, "7"));
  ASSERT_TRUE(folder_->SetValueFromText(kProtocols, "tcp"));
  ASSERT_TRUE(folder_->SetValueFromText(TransferSettings::kAllowedPeers, R"(["p1","p2"])"));
  const BencEntity fixed = Json(R"({"ro":1,"value":"12"})");
  ASSERT_TRUE(folder_->SetValue(kTimeout, &fixed, nullptr));

  BencEntity stored(BENC_DICT);
  folder_->Serialize(stored);
  EXPECT_EQ(stored.ToJson(),
            R"({"allowed_peers":["p1","p2"],"mgmt_server_peer":true,)"
            R"("net.utp3.nagle_delay_max":"7","net_default_timeout":{"ro":true,"value":12},)"
            R"("peer_pending_lowat":"0.1","tunnel_protocols":"tcp"})");

  // Through bytes, as the core state file keeps them.
  const ByteVector bytes = stored.Serialize();
  BencEntity loaded = BencodedDict::FromBytes(bytes.data(), bytes.size());
  loaded.AsDict().InsertInt("no_such_setting", 1);
  auto freshRoot = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*freshRoot);
  auto restored = std::make_shared<TransferSettings>(freshRoot);
  restored->LoadFromDict(&loaded);
  EXPECT_EQ(restored->FindIndex("no_such_setting"), -1);
  for (uint64_t index = 0; index < TransferSettings::kKeyCount; ++index) {
    ASSERT_EQ(restored->Has(index), folder_->Has(index)) << index;
    if (!folder_->Has(index)) continue;
    EXPECT_TRUE(restored->Find(index)->Equals(*folder_->Find(index))) << index;
    EXPECT_EQ(restored->Find(index)->IsReadOnly(), folder_->Find(index)->IsReadOnly()) << index;
  }
  BencEntity again(BENC_DICT);
  restored->Serialize(again);
  EXPECT_EQ(again.ToJson(), stored.ToJson());
  restored->LoadFromDict(nullptr);
}

TEST_F(TransferSettingsTree, SerializeDifferencesGivesWhatDiffersFromTheBase) {
  ASSERT_TRUE(agent_->SetValueFromText(kTimeout, "45"));
  ASSERT_TRUE(folder_->SetValueFromText(TransferSettings::kNetUtp3MaxLossRate, "0.25"));
  ASSERT_TRUE(folder_->SetValueFromText(TransferSettings::kClientApiPort, "3840"));  // default

  auto defaults = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*defaults);
  BencEntity differences(BENC_DICT);
  job_->SerializeDifferences(differences, *defaults);
  EXPECT_EQ(differences.ToJson(), R"({"net.utp3.max_loss_rate":"0.25","net_default_timeout":45})");

  BencEntity none(BENC_DICT);
  job_->SerializeDifferences(none, *folder_);
  EXPECT_EQ(none.ToJson(), "{}");

  // Applied to the defaults, the differences give the same effective values.
  defaults->LoadFromDict(&differences);
  for (uint64_t index = 0; index < TransferSettings::kKeyCount; ++index) {
    EXPECT_TRUE(defaults->Find(index)->Equals(*job_->Find(index))) << index;
  }
}

TEST_F(TransferSettingsTree, GetIntWithOverridesPrefersTheOverrideUnlessReadOnly) {
  ASSERT_TRUE(agent_->SetValueFromText(kTimeout, "45"));
  const BencEntity overrides = Json(R"({"net_default_timeout":5,"raft_hb_sec":"x"})");
  EXPECT_EQ(job_->GetIntWithOverrides(kTimeout, nullptr), 45);
  EXPECT_EQ(job_->GetIntWithOverrides(kTimeout, &overrides), 5);
  EXPECT_EQ(job_->GetIntWithOverrides(TransferSettings::kRaftHbSec, &overrides), 0);
  EXPECT_EQ(job_->GetIntWithOverrides(TransferSettings::kClientApiPort, &overrides), 3840);
  const BencEntity fixed = Json(R"({"ro":1,"value":46})");
  ASSERT_TRUE(agent_->SetValue(kTimeout, &fixed, nullptr));
  EXPECT_EQ(job_->GetIntWithOverrides(kTimeout, &overrides), 46);
}

TEST_F(TransferSettingsTree, ADestroyedNodeLeavesItsParent) {
  RecordingListener& atOther = Listen(*other_);
  other_.reset();
  folder_.reset();  // the job keeps it alive
  ASSERT_TRUE(root_->SetValueFromText(kTimeout, "61"));
  EXPECT_EQ(atOther.calls.size(), 0u);
  EXPECT_EQ(job_->GetInt(kTimeout), 61);
  job_.reset();
  ASSERT_TRUE(root_->SetValueFromText(kTimeout, "62"));
}

TEST_F(TransferSettingsTree, TypedReadsOfTheWrongTypeAreCallerErrors) {
  LogCapture log;
  EXPECT_EQ(job_->GetString(kTimeout), "");
  EXPECT_TRUE(log.Contains("assert failed"));
  log.Clear();
  EXPECT_FALSE(job_->GetBool(TransferSettings::kKeyCount));
  EXPECT_TRUE(log.Contains("assert failed"));
}

// Other threads read through the chain while the owner installs, replaces and
// drops the values they read; ASan stops on a value read after it was freed.
TEST_F(TransferSettingsTree, ReadsFromOtherThreadsStaySoundWhileTheOwnerChanges) {
  const std::string fallback = "utp;utp2;utp3;tcp;proxy;proxy_utp3;inproc";
  const std::string longText(500, 'x');
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::atomic<int> badReads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      started.fetch_add(1);
      do {
        const std::string text = job_->GetString(kProtocols);
        if (text != fallback && text != longText && text != "tcp") badReads.fetch_add(1);
        const int timeout = job_->GetInt(kTimeout);
        if (timeout != 30 && timeout != 40) badReads.fetch_add(1);
        const std::vector<std::string> peers = job_->GetStringList(TransferSettings::kAllowedPeers);
        if (!peers.empty() && peers != std::vector<std::string>{longText}) badReads.fetch_add(1);
      } while (!done.load());
    });
  }
  while (started.load() < 4) std::this_thread::yield();

  const std::string peers = "[\"" + longText + "\"]";
  for (int i = 0; i < 3000; ++i) {
    EXPECT_TRUE(folder_->SetValueFromText(kProtocols, i % 2 == 0 ? longText.c_str() : "tcp"));
    EXPECT_TRUE(agent_->SetValueFromText(TransferSettings::kAllowedPeers, peers.c_str()));
    EXPECT_TRUE(folder_->SetValueFromText(kTimeout, "40"));
    if (i % 3 == 0) folder_->ResetValueAndNotify(kProtocols, nullptr);
    agent_->ResetValue(TransferSettings::kAllowedPeers, true);
    folder_->ResetValueAndNotify(kTimeout, nullptr);
  }
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(badReads.load(), 0);
}

}  // namespace

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/TransferSettings.h"
#include "util/BencEntity.h"

namespace {

using Milliseconds = std::chrono::milliseconds;
using StringList = std::vector<std::string>;

// The JSON of a value's written form.
std::string ValueJson(const TransferSettings::BaseVal& value) {
  BencEntity dict(BENC_DICT);
  value.WriteAs("v", dict);
  return dict.Find("v")->ToJson();
}

class TransferSettingsRegistry : public testing::Test {
 protected:
  TransferSettingsRegistry() { TransferSettings::RegisterDefaults(*root_); }

  std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
};

TEST_F(TransferSettingsRegistry, SamplesAcrossTheTableHaveTheirNameTypeDefaultAndFlags) {
  struct Sample {
    uint64_t index;
    const char* name;
    const std::type_info& type;
    const char* json;
    uint32_t flags;
  };
  const Sample samples[] = {
      {0, "tunnel_compress_stream", typeid(bool), "false", 0x83},
      {3, "tunnel_protocols", typeid(std::string), R"("utp;utp2;utp3;tcp;proxy;proxy_utp3;inproc")",
       0x83},
      {4, "tunnel_ciphers", typeid(std::string),
       R"("SYNC-SRP;DHE-PSK-AES128-GCM-SHA256;DHE-PSK-AES256-GCM-SHA384")", 0x83},
      {6, "torrent_piece_size_policy", typeid(int), "0", 0x1},
      {12, "posix_fs_acl_mode", typeid(int), "0", 0xa01},
      {24, "transfer_job_exact_timestamps", typeid(int), "-1", 0x41},
      {37, "folder_defaults.delete_unknown_files", typeid(bool), "false", 0x81},
      {66, "disk_min_free_space", typeid(std::string), R"("0.0")", 0x81},
      {73, "convert_8.3_names", typeid(bool), "false", 0x101},
      {84, "normalize_unicode_paths", typeid(bool), "true", 0xa81},
      {92, "peer_pending_lowat", typeid(double), R"("0.8")", 0x1},
      {93, "peer_queue_factor", typeid(double), R"("2")", 0x1},
      {100, "net_default_timeout", typeid(int), "30", 0x1},
      {105, "mgmt_server_peer_stub_addr", typeid(std::string), R"("127.0.38.39")", 0x1},
      {106, "mgmt_server_peer", typeid(bool), "false", 0x1},
      {116, "client_api_enabled", typeid(bool), "false", 0x3},
      {117, "client_api_port", typeid(int), "3840", 0x3},
      {119, "async_io", typeid(bool), "false", 0x101},
      {122, "allowed_peers", typeid(StringList), "[]", 0x43},
      {138, "fs_fuse_daemon_timeout", typeid(int), "600", 0x181},
      {147, "fs_fat_patterns", typeid(std::string), R"("")", 0x581},
      {168, "priority_peers", typeid(std::string), R"("")", 0x1},
      {209, "net.utp3.expected_send_duration", typeid(Milliseconds), R"("1")", 0x43},
      {213, "net.utp3.max_loss_rate", typeid(double), R"("0.02")", 0x43},
      {218, "net.utp3.max_expected_rtt_ms", typeid(Milliseconds), R"("4000")", 0x43},
      {240, "net.speed_hard_limit_kbps", typeid(int), "1300000", 0x43},
      {243, "net.numa_node", typeid(int), "0", 0x141},
      {258, "proxy_server_local_addrs", typeid(StringList), "[]", 0x43},
      {259, "proxy_server_enabled", typeid(bool), "false", 0x141},
      {260, "socks_server_port", typeid(int), "1080", 0x43},
      {272, "file_delay", typeid(std::string), R"("{}")", 0x41},
      {283, "default_file_perm", typeid(int), "420", 0x241},
      {284, "default_dir_perm", typeid(int), "493", 0x241},
      {294, "shared_locks_ignore_list", typeid(std::string), R"("")", 0x481},
      {331, "raft_hb_sec", typeid(int), "7", 0x1},
      {336, "transfer_pre_move_retry_interval", typeid(int), "60", 0x1},
      {337, "peer_max_seed_queue_mb", typeid(int), "100", 0x41},
      {338, "tunnel_max_sockets", typeid(int), "1024", 0x43},
      {339, "tunnel_max_sockets_per_peer", typeid(int), "2048", 0x43},
      {340, "proxy_server_max_pending_connects", typeid(int), "65536", 0x43},
      {341, "tracker_max_reply_size", typeid(int), "1048576", 0x83},
      {342, "peer_max_undelivered_mb", typeid(int), "128", 0x43},
  };
  for (const Sample& sample : samples) {
    const TransferSettings::BaseVal* value = root_->Find(sample.index);
    ASSERT_NE(value, nullptr) << sample.index;
    EXPECT_EQ(value->GetIndex(), sample.index);
    EXPECT_EQ(value->GetName(), sample.name) << sample.index;
    EXPECT_EQ(value->GetType(), sample.type) << sample.name;
    EXPECT_EQ(ValueJson(*value), sample.json) << sample.name;
    EXPECT_EQ(value->GetFlags(), sample.flags) << sample.name;
  }
  EXPECT_EQ(root_->GetInt(TransferSettings::kNetDefaultTimeout), 30);
  EXPECT_EQ(root_->GetInt(TransferSettings::kPeerMaxSeedQueueMb), 100);
  EXPECT_EQ(
      root_->GetString(TransferSettings::kLowLevelIgnorelist),
      ".sync\n.fsprobe*\ntransfer_job_commit\nroot_acl_entry\n*.!sync\n*.vqz\n.sync.*\nIcon\r");
  const std::string guid =
      root_->GetString(TransferSettings::kSystemNativePlaceholdersSyncRootGuid);
  EXPECT_EQ(guid.size(), 38u);
  EXPECT_EQ(guid.front(), '{');
  EXPECT_EQ(guid.back(), '}');
}

// The counts of keys per flags word and per type check every row of the table
// against the groups it was written from.
TEST_F(TransferSettingsRegistry, HoldsAll343KeysWithUniqueNamesInTheirFlagGroups) {
  std::set<std::string> names;
  std::map<uint32_t, int> perFlags;
  std::map<std::string, int> perType;
  for (uint64_t index = 0; index < TransferSettings::kKeyCount; ++index) {
    const TransferSettings::BaseVal* value = root_->Find(index);
    ASSERT_NE(value, nullptr) << index;
    EXPECT_EQ(value->GetIndex(), index);
    EXPECT_NE(value->GetFlags() & TS_FLAG_CHANGED, 0u) << value->GetName();
    EXPECT_EQ(value->IsReadOnly(), index == TransferSettings::kAsyncIo) << value->GetName();
    EXPECT_TRUE(names.insert(value->GetName()).second) << value->GetName();
    EXPECT_EQ(root_->FindIndex(value->GetName()), static_cast<int64_t>(index));
    ++perFlags[value->GetFlags()];
    ++perType[value->GetType().name()];
  }
  EXPECT_EQ(names.size(), 343u);
  EXPECT_FALSE(root_->Has(TransferSettings::kKeyCount));
  EXPECT_EQ(root_->Find(TransferSettings::kKeyCount), nullptr);

  const std::map<uint32_t, int> groups = {
      {0x1, 97},
      {0x3, 3},
      {0x41, 66},
      {0x43, 61},
      {0x81, 43},
      {0x83, 15},
      {0x101, 8},
      {0x141, 9},
      {0x181, 4},
      {0x201, 5},
      {0x241, 15},
      {0x281, 4},
      {0x441, 1},
      {0x481, 1},
      {0x581, 1},
      {0xa01, 6},
      {0xa81, 1},
      // The password holder's: pause_if, then overwrite_changes and lazy_indexing.
      {0x1001, 1},
      {0x1081, 2},
  };
  EXPECT_EQ(perFlags, groups);
  const std::map<std::string, int> types = {
      {typeid(bool).name(), 107},       {typeid(int).name(), 183},
      {typeid(double).name(), 5},       {typeid(Milliseconds).name(), 5},
      {typeid(std::string).name(), 41}, {typeid(StringList).name(), 2},
  };
  EXPECT_EQ(perType, types);
}

TEST_F(TransferSettingsRegistry, AsyncIoStaysOffEverywhere) {
  auto child = std::make_shared<TransferSettings>(root_);
  auto grandchild = std::make_shared<TransferSettings>(child);
  // Values of their own, as a load of older stored state could leave them.
  child->ReserveSlot(TransferSettings::kAsyncIo)->SetReadOnly(false);
  grandchild->ReserveSlot(TransferSettings::kAsyncIo)->SetReadOnly(false);
  const BencEntity on = [] {
    BencEntity value;
    value.SetBool(true);
    return value;
  }();
  ASSERT_TRUE(grandchild->ReserveSlot(TransferSettings::kAsyncIo)->Set(&on, nullptr));

  TransferSettings::RegisterDefaults(*root_);
  EXPECT_FALSE(child->Has(TransferSettings::kAsyncIo));
  EXPECT_FALSE(grandchild->Has(TransferSettings::kAsyncIo));
  EXPECT_TRUE(root_->Find(TransferSettings::kAsyncIo)->IsReadOnly());
  EXPECT_FALSE(grandchild->GetBool(TransferSettings::kAsyncIo));
  EXPECT_FALSE(grandchild->SetValueFromText(TransferSettings::kAsyncIo, "true"));
  EXPECT_FALSE(root_->SetValueFromText(TransferSettings::kAsyncIo, "true"));
  EXPECT_FALSE(grandchild->GetBool(TransferSettings::kAsyncIo));
}

TEST_F(TransferSettingsRegistry, RegisteringAgainReplacesEveryValueWithItsDefault) {
  ASSERT_TRUE(root_->SetValueFromText(TransferSettings::kNetDefaultTimeout, "45"));
  ASSERT_EQ(root_->GetInt(TransferSettings::kNetDefaultTimeout), 45);
  const TransferSettings::BaseVal* before = root_->Find(TransferSettings::kNetDefaultTimeout);

  TransferSettings::RegisterDefaults(*root_);
  EXPECT_NE(root_->Find(TransferSettings::kNetDefaultTimeout), before);
  EXPECT_EQ(root_->GetInt(TransferSettings::kNetDefaultTimeout), 30);
  for (uint64_t index = 0; index < TransferSettings::kKeyCount; ++index) {
    EXPECT_TRUE(root_->Has(index)) << index;
  }
}

TEST(TransferSettingsGlobal, IsARootWithTheDefaults) {
  TransferSettings& global = TransferSettings::Global();
  EXPECT_EQ(&global, &TransferSettings::Global());
  EXPECT_EQ(global.GetRoot().get(), &global);
  EXPECT_FALSE(global.GetBool(TransferSettings::kMgmtServerPeer));
  EXPECT_EQ(global.GetInt(TransferSettings::kClientApiPort), 3840);
}

}  // namespace

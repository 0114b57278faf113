#include "core/ConfigParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/PidFile.h"
#include "gui/desktop/WebUICredentials.h"
#include "gui/webui/WebUIContext.h"
#include "support/FakeConfigSettings.h"
#include "support/LogCapture.h"
#include "util/ByteVector.h"

namespace {

using Own = FakeConfigTypedSettings::Own;

class ConfigParserTest : public ::testing::Test {
 protected:
  ConfigParserTest() {
    auto typed = std::make_unique<FakeConfigTypedSettings>();
    typed_ = typed.get();
    config_ = std::make_unique<SyncConfig>(std::move(typed), store_);
  }

  bool Parse(const std::string& text) {
    SyncConfig::ConfigParser parser(*config_);
    return parser.Parse(text.data(), text.size());
  }

  // The error of a parse that must fail.
  std::string ErrorOf(const std::string& text) {
    EXPECT_FALSE(Parse(text)) << text;
    return config_->GetError();
  }

  const Own* OwnValue(int64_t index) const {
    const auto own = typed_->Values().find(index);
    return own == typed_->Values().end() ? nullptr : &own->second;
  }

  FakeConfigStoreSettings store_;
  FakeConfigTypedSettings* typed_;
  std::unique_ptr<SyncConfig> config_;
};

// YAJL's verbose text: its message, the text around the error shifted so
// that the error stands at column 41, and the arrow beneath.
std::string SyntaxError(const std::string& message, size_t shift, const std::string& around) {
  return message + "\n" + std::string(shift, ' ') + around +
         "\n                     (right here) ------^\n";
}

struct ErrorCase {
  const char* text;
  std::string error;
};

TEST_F(ConfigParserTest, EveryRefusalHasItsMessage) {
  const std::vector<ErrorCase> cases = {
      // The outermost value.
      {"{", "Unexpected end of config file (are you missing '}') ?"},
      {"{\"device_name\": \"a\"", "Unexpected end of config file (are you missing '}') ?"},
      {"true\n", "Invalid key 'true'"},
      {"false\n", "Invalid key 'false'"},
      {"\"text\"\n", "Invalid key 'text'"},
      {"-42\n", "Invalid key '-42'"},
      {"1.5\n", "Invalid value 1.500000"},
      {"null\n", "Invalid null value"},
      {"[1]", "Unexpected begin of array. Must be inside { }"},
      // Keys and their sections.
      {R"({"no_such_key": 1})", "Invalid key 'no_such_key'"},
      {R"({"listen": "127.0.0.1:8888"})",
       "Invalid key context: 'listen' must be in webui config section"},
      {R"({"host": "console"})", "Invalid key context: 'host' must be in "},
      {R"({"webui": {"secret": "x"}})",
       "Invalid key context: 'secret' must be in folder config section"},
      {R"({"shared_folders": [{"webui": {}}]})",
       "Invalid key context: 'webui' must be in global config section"},
      {R"({"addr": "a:1"})",
       "Invalid key context: 'addr' must be in folder_config configuration section"},
      {R"({"folder_config": {"trackers": [{"addrs": ["a:1"]}]}})",
       "Invalid type of 'addrs'. Must not be array"},
      {R"({"webui": {"net_default_timeout": 5}})",
       "Invalid key context: 'net_default_timeout' must be in global config section"},
      {R"({"webui": {"folders_storage_path": "/x"}})",
       "Invalid key context: 'folders_storage_path' must be in global config section"},
      // Values of the wrong type.
      {R"({"listening_port": "8888"})", "Invalid key type: 'listening_port' must be integer"},
      {R"({"device_name": true})", "Invalid key type: 'device_name' must be string"},
      {R"({"shared_folders": [{"search_lan": 0}]})",
       "Invalid key type: 'search_lan' must be boolean"},
      {R"({"webui": {"listen": 8888}})", "Invalid key type: 'listen' must be string"},
      {R"({"folder_config": {"trackers": ["a:1"]}})", "Invalid key 'trackers'"},
      {R"({"shared_folders": ["x"]})", "Invalid key 'shared_folders'"},
      {R"({"net_default_timeout": "30"})",
       "Invalid key type: 'net_default_timeout' must be integer"},
      {R"({"async_io": 1})", "Invalid key type: 'async_io' must be boolean"},
      {R"({"mgmt_server_peer_stub_addr": 1})",
       "Invalid key type: 'mgmt_server_peer_stub_addr' must be string"},
      {R"({"proxy_server_local_addrs": "a:1"})",
       "Invalid key type: 'proxy_server_local_addrs' must be array"},
      {R"({"md_update_interval": "300"})",
       "Invalid key type: 'md_update_interval' must be integer"},
      {R"({"folders_storage_path": 1})", "Invalid key type: 'folders_storage_path' must be string"},
      {R"({"send_statistics": 1})", "Invalid key type: 'send_statistics' must be boolean"},
      {R"({"device_name": null})", "Invalid value for key 'device_name'"},
      {R"({"upload_limit": 2.5})", "Invalid value 2.500000 for key 'upload_limit'"},
      {R"({"upload_limit": 1e3})", "Invalid value 1000.000000 for key 'upload_limit'"},
      {R"({"device_name": []})", "Invalid type of 'device_name'. Must not be array"},
      {R"({"device_name": {}})", "Invalid type of 'device_name'. Must not be map"},
      {R"({"use_dht": {}})", "Invalid key 'use_dht'"},
      {R"({"use_dht": []})", "Invalid key 'use_dht'"},
      {R"({"directory_root_policy": "everywhere"})",
       "Invalid value 'everywhere' for key 'directory_root_policy'"},
      {R"({"management_server": {"cert_authority_fingerprint": "abc"}})",
       "Invalid value 'abc' for key 'cert_authority_fingerprint'"},
      // Tags.
      {R"({"tags": {"Region": "eu"}})",
       "Invalid tag name 'Region' (allowed charachters: A..Z,0..9,_)"},
      {R"({"tags": {"": "eu"}})", "Invalid tag name '' (allowed charachters: A..Z,0..9,_)"},
      {R"({"tags": {"REGION": 1}})", "Invalid type for tag 'REGION' (only string value allowed)"},
      {R"({"tags": {"REGION": {}}})", "Invalid type of 'REGION'. Must not be map"},
      // Brackets that do not match the context stack.
      {R"({"shared_folders": {"dir": "/a", "secret": "S"}})", "Unexpected end of map"},
      {R"({"folder_config": {"trackers": [{}]}})", "Unexpected end of map"},
      {R"({"folder_config": {"trackers": [[[{}]]]}})", "Unexpected end of array"},
      {R"({"folder_config": {"trackers": [{}]}, "device_name": "a"})",
       "Unexpected key 'device_name'. Must be inside {  }"},
      {R"({"folder_config": {"addr": "a:1"}})",
       "Unexpected end of config file (are you missing '}') ?"},
      // What no value may be.
      {R"({"listening_port": 4294967296})", "Invalid value '4294967296' for key 'listening_port'"},
      // A port is 0 (chosen at start) to 65535; -1 is not "not given".
      {R"({"listening_port": -1})", "Invalid value '-1' for key 'listening_port'"},
      {R"({"listening_port": 65536})", "Invalid value '65536' for key 'listening_port'"},
      {R"({"net_default_timeout": -2147483649})",
       "Invalid value '-2147483649' for key 'net_default_timeout'"},
      {R"({"md_update_interval": 2147483648})",
       "Invalid value '2147483648' for key 'md_update_interval'"},
      {R"({"storage_path": "/tmp\u0000/x"})", "Invalid value for key 'storage_path'"},
      {R"({"tags": {"A\u0000": "x"}})", "Invalid tag name 'A' (allowed charachters: A..Z,0..9,_)"},
      // The JSON parser's own texts.
      {R"({"device_name" "a"})",
       SyntaxError("parse error: object key and value must be separated by a colon (':')", 22,
                   R"({"device_name" "a"})")},
      {"{\"device_name\": \"\xff\"}", SyntaxError("lexical error: invalid bytes in UTF8 string.",
                                                  22, "{\"device_name\": \"\xff\"}")},
      {"{} {}", SyntaxError("parse error: trailing garbage", 36, "{} {}")},
      {R"({"listening_port": 99999999999999999999})",
       SyntaxError("parse error: integer overflow", 21,
                   R"({"listening_port": 99999999999999999999})")},
      {"{\n  \"device_name\": \"a\",\n  ]\n}",
       SyntaxError("parse error: invalid object key (must be a string)", 13,
                   "{   \"device_name\": \"a\",   ] }")},
  };
  for (const ErrorCase& test : cases) {
    LogCapture log;
    config_ = std::make_unique<SyncConfig>(std::make_unique<FakeConfigTypedSettings>(), store_);
    EXPECT_EQ(ErrorOf(test.text), test.error) << test.text;
  }
}

TEST_F(ConfigParserTest, NestingStopsAt512Levels) {
  std::string deep = R"({"folder_config": {"trackers": )";
  deep += std::string(600, '[');
  EXPECT_EQ(ErrorOf(deep), "Config nested too deeply (more than 512 levels)");

  // Keys of address objects leave frames behind without nesting.
  std::string keys = R"({"folder_config": {)";
  for (int i = 0; i < 600; ++i) keys += R"("addr": "a:1", )";
  EXPECT_EQ(ErrorOf(keys), "Config nested too deeply (more than 512 levels)");

  // 512 open containers are still read.
  std::string limit = R"({"folder_config": {"trackers": )";
  limit += std::string(510, '[');
  EXPECT_EQ(ErrorOf(limit), "Unexpected end of config file (are you missing '}') ?");
  EXPECT_EQ(ErrorOf(limit + "["), "Config nested too deeply (more than 512 levels)");
}

TEST_F(ConfigParserTest, ReadsAFileWithComments) {
  LogCapture log;
  const std::string text = R"(// the agent's configuration
{
  "device_name": "box", /* the name peers see */
  "listening_port": 0,
  "check_for_updates": false,
  "use_gui": true,
  "use_upnp": true,
  "upload_limit": -5,
  "storage_path": "/var/lib/box", "storage_path": "/srv/box/",
  "directory_root": "/srv", "directory_root_policy": "belowroot",
  "cmd_pipe_name": "pipe", "ftests_interceptor_pipe": "tap",
  "agree_to_EULA": "yes",
  "webui": {"listen": "0.0.0.0:8889", "ssl_certificate": "/c.pem",
            "ssl_private_key": "/k.pem", "force_https": true, "autostart": false,
            "dir_whitelist": ["/srv/a", "/srv/b"]},
  "shared_folders": [
    {"secret": "AAAA", "dir": "/srv/a", "use_tracker": false,
     "known_hosts": ["h1:3000", "10.0.0.2:3001"], "overwrite_changes": true},
    // left out: no secret
    {"dir": "/srv/none"},
    {"secret": "BBBB", "dir": "/srv/b", "overwrite_changes": 7, "selective_sync": true}
  ],
  "folder_config": {
    "trackers": [{"addr": "t1:3000"}, {"addr6": "[::1]:3000"}],
    "relays": [{"addrs": ["r1:3000", "r2:3000"]}, {"addr": "r3:3000"}],
    "mobile_push_proxies": [{"addrs": "m1:443"}]
  },
  "management_server": {"host": "console:8443", "bootstrap_token": "tok",
                        "cert_authority_fingerprint": "0aFf", "disable_cert_check": true},
  "tags": {"REGION": "eu", "REGION": "us", "RACK_7": "b"},
  "overwrite_changes": 3,
  "net_default_timeout": 45,
  "mgmt_server_peer_stub_addr": "127.0.0.2",
  "proxy_server_enabled": true,
  "proxy_server_local_addrs": ["a:1", "b:2"],
  "folders_storage_path": "/srv/folders",
  "md_update_interval": 600,
  "send_statistics": false,
  "history_time_limit": 5000000000,
  "use_dht": true
}
)";
  ASSERT_TRUE(Parse(text)) << config_->GetError();
  const SyncConfig& config = *config_;
  EXPECT_EQ(config.GetError(), "");
  EXPECT_EQ(config.GetDeviceName(), "box");
  EXPECT_EQ(config.GetListeningPort(), 0);
  EXPECT_EQ(config.GetCheckForUpdates(), 0);
  EXPECT_EQ(config.GetDisplayNewVersion(), -1);
  EXPECT_EQ(config.GetUseUpnp(), 1);
  EXPECT_TRUE(config.GetUseGui());
  EXPECT_TRUE(config.GetTray());
  EXPECT_EQ(config.GetUploadLimit(), -5);
  EXPECT_EQ(config.GetDownloadLimit(), -1);
  EXPECT_EQ(config.GetStoragePath(), "/srv/box/") << "the parse keeps the text as given";
  EXPECT_EQ(config.GetDirectoryRoot(), "/srv");
  EXPECT_EQ(config.GetDirectoryRootPolicy(), 1);
  EXPECT_TRUE(config.IsDirectoryRootPolicyGiven());
  EXPECT_EQ(config.GetCmdPipeName(), "pipe");
  EXPECT_EQ(config.GetTestInterceptorPipe(), "tap");
  EXPECT_EQ(config.GetConsentAnswer(), "yes");

  EXPECT_TRUE(config.IsWebUIListenGiven());
  EXPECT_EQ(config.GetWebUIListen(), "0.0.0.0:8889");
  EXPECT_EQ(config.GetWebUICertificateFile(), "/c.pem");
  EXPECT_EQ(config.GetWebUIPrivateKeyFile(), "/k.pem");
  EXPECT_TRUE(config.GetForceHttps());
  EXPECT_FALSE(config.GetWebUIAutostart());
  EXPECT_EQ(config.GetDirWhitelist(), (std::vector<std::string>{"/srv/a", "/srv/b"}));

  const std::vector<SyncConfig::SharedFolder>& folders = config.GetSharedFolders();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].dir, "/srv/a");
  EXPECT_EQ(folders[0].secret.Text(), "AAAA");
  EXPECT_FALSE(folders[0].useTracker);
  EXPECT_TRUE(folders[0].useRelayServer);
  EXPECT_EQ(folders[0].overwriteChanges, 1u);
  EXPECT_EQ(folders[0].knownHosts, (std::vector<std::string>{"h1:3000", "10.0.0.2:3001"}));
  EXPECT_EQ(folders[1].dir, "/srv/b");
  EXPECT_EQ(folders[1].secret.Text(), "BBBB");
  EXPECT_EQ(folders[1].overwriteChanges, 7u);
  EXPECT_TRUE(folders[1].selectiveSync);
  // Each object starts from the defaults, not from the one before.
  EXPECT_TRUE(folders[1].useTracker);
  EXPECT_TRUE(folders[1].searchLan);
  EXPECT_TRUE(folders[1].useSyncTrash);
  EXPECT_TRUE(folders[1].knownHosts.empty());

  using Group = std::vector<ConfigAddress>;
  EXPECT_EQ(config.GetTrackers(),
            (std::vector<Group>{{ConfigAddress("t1:3000")}, {ConfigAddress("[::1]:3000")}}));
  EXPECT_EQ(config.GetRelays(),
            (std::vector<Group>{{ConfigAddress("r1:3000"), ConfigAddress("r2:3000")},
                                {ConfigAddress("r3:3000")}}));
  EXPECT_EQ(config.GetMobilePushProxies(), (std::vector<Group>{{ConfigAddress("m1:443")}}));

  const SyncConfig::ORX& orx = *config.GetORX();
  EXPECT_EQ(orx.host, "console:8443");
  EXPECT_EQ(orx.bootstrapToken.Text(), "tok");
  EXPECT_TRUE(orx.disableCertCheck);
  ASSERT_NE(orx.pinnedCertAuthorityFingerprint, nullptr);
  EXPECT_EQ(*orx.pinnedCertAuthorityFingerprint, ByteVector("\x0a\xff", 2));
  EXPECT_EQ(orx.agentTags, (std::map<std::string, std::string>{{"RACK_7", "b"}, {"REGION", "eu"}}));

  // The typed settings: own values of the values node, all read-only; the
  // top-level overwrite_changes is the setting, not a folder's field.
  using List = std::vector<std::string>;
  const std::map<int64_t, Own>& values = typed_->Values();
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(std::get<int32_t>(values.at(45).value), 3);
  EXPECT_EQ(std::get<int32_t>(values.at(100).value), 45);
  EXPECT_EQ(std::get<std::string>(values.at(105).value), "127.0.0.2");
  EXPECT_EQ(std::get<bool>(values.at(259).value), true);
  EXPECT_EQ(std::get<List>(values.at(258).value), (List{"a:1", "b:2"}));
  for (const auto& [index, own] : values) EXPECT_TRUE(own.readOnly) << index;

  // The settings-store entries, queued as texts in file order.
  EXPECT_EQ(store_.Pending(), (std::vector<std::pair<int32_t, std::string>>{
                                  {0x0012, "/srv/folders"},
                                  {0x0016, "600"},
                                  {0x0019, "0"},
                                  {0x001b, "5000000000"},
                              }));
}

TEST_F(ConfigParserTest, WritesTheProcessWideValues) {
  ASSERT_TRUE(Parse(R"({"pid_file": "/run/box.pid",
                        "webui": {"context": "/gui", "allow_empty_password": false}})"));
  EXPECT_EQ(PidFile::GetPath(), "/run/box.pid");
  EXPECT_EQ(GetWebUIContext(), "/gui");
  EXPECT_FALSE(IsEmptyPasswordAllowed());
  ASSERT_TRUE(Parse(R"({"webui": {"allow_empty_password": true}})"));
  EXPECT_TRUE(IsEmptyPasswordAllowed());
}

TEST_F(ConfigParserTest, NoticesDoNotStopTheLoad) {
  LogCapture log(0x20008000);
  ASSERT_TRUE(Parse(R"({"use_dht": true, "max_msg_size": 5,
                        "shared_folders": [{"dir": "/only/dir"}, {"secret": "only secret"}],
                        "net_default_timeout": 45, "net_default_timeout": 60,
                        "async_io": true,
                        "proxy_server_local_addrs": ["a:1"],
                        "proxy_server_local_addrs": ["b:2", "c:3"]})"))
      << config_->GetError();
  EXPECT_TRUE(log.Contains("Warning: config option 'use_dht' is deprecated"));
  EXPECT_TRUE(log.Contains("Warning: config option 'max_msg_size' is deprecated"));
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "Shared folder in config must have secret and path!"),
      2);
  EXPECT_TRUE(config_->GetSharedFolders().empty());

  // The first value of a typed setting wins; a second write meets its mark.
  EXPECT_TRUE(log.Contains("Settings: \"net_default_timeout\" is RO, has not been changed"));
  EXPECT_EQ(std::get<int32_t>(OwnValue(100)->value), 45);
  // A setting read-only at the root is left alone.
  EXPECT_TRUE(log.Contains("Settings: \"async_io\" is RO, has not been changed"));
  EXPECT_EQ(OwnValue(119), nullptr);
  // A later address list replaces an earlier one.
  EXPECT_EQ(std::get<std::vector<std::string>>(OwnValue(258)->value),
            (std::vector<std::string>{"b:2", "c:3"}));
}

TEST_F(ConfigParserTest, NoticesNeedBothLogBits) {
  LogCapture log(0x8000);
  ASSERT_TRUE(Parse(R"({"use_dht": true, "shared_folders": [{"dir": "/a"}]})"));
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(ConfigParserTest, SettingsWithoutAJsonFormAreRefused) {
  LogCapture log;
  EXPECT_EQ(ErrorOf(R"({"peer_pending_lowat": 1})"),
            "Invalid key type: 'peer_pending_lowat' must be double");
  EXPECT_EQ(ErrorOf(R"({"net.utp3.expected_send_duration": 5})"),
            "Invalid key type: 'net.utp3.expected_send_duration' must be milliseconds");
  EXPECT_EQ(ErrorOf(R"({"peer_pending_lowat": 0.5})"),
            "Invalid value 0.500000 for key 'peer_pending_lowat'");
}

TEST_F(ConfigParserTest, TextTypesOfTheStoreTakeStrings) {
  ASSERT_TRUE(Parse(R"({"upnp_cached_host": "gw:5000", "net.utp2_congestion": "cubic"})"))
      << config_->GetError();
  EXPECT_EQ(store_.Pending(), (std::vector<std::pair<int32_t, std::string>>{{0x0030, "gw:5000"},
                                                                            {0x10044, "cubic"}}));
}

TEST_F(ConfigParserTest, SyntaxErrorsNeverShowCredentials) {
  struct Case {
    const char* text;
    const char* secret;
  };
  const std::vector<Case> cases = {
      {R"({"management_server": {"bootstrap_token": "tok-9f2c1d", x}})", "tok-9f2c1d"},
      {R"({"shared_folders": [{"dir": "/a", "secret": "ABCDEFGH1234" ]})", "ABCDEFGH1234"},
      {"{\"shared_folders\": [{\"secret\": \"ABCD\xff\xfe"
       "EFGH\"}]}",
       "EFGH"},
      {R"({"management_server": {"bootstr\u0061p_token": "esc-tok", }})", "esc-tok"},
      {R"({"management_server": {"bootstrap_token": unquoted-tok}})", "unquoted-tok"},
  };
  for (const Case& test : cases) {
    const std::string error = ErrorOf(test.text);
    EXPECT_NE(error.find("right here"), std::string::npos) << error;
    EXPECT_EQ(error.find(test.secret), std::string::npos) << error;
  }
  // Other values stay readable for finding the mistake.
  const std::string error = ErrorOf(R"({"device_name": "box" "listen"})");
  EXPECT_NE(error.find("\"box\" \"listen\""), std::string::npos) << error;
}

}  // namespace

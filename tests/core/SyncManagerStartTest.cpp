#include <gtest/gtest.h>

#include <string>

#include "core/SyncManager.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

BencEntity Json(const std::string& text) {
  return BencodedDict::FromJson(text);
}

struct OverrideCase {
  const char* name;
  const char* state;
  const char* commandLine;
  const char* stateAfter;
  const char* commandLineAfter;
};

class CommandLineOverrides : public testing::TestWithParam<OverrideCase> {};

TEST_P(CommandLineOverrides, ReachTheStoredContextSettingsAndPolicy) {
  LogCapture log(0x8000);
  BencEntity state = Json(GetParam().state);
  BencEntity commandLine = Json(GetParam().commandLine);
  SyncManager::ApplyCommandLineOverrides(state.AsDict(), commandLine.AsDict());
  EXPECT_EQ(state.ToJson(), Json(GetParam().stateAfter).ToJson());
  EXPECT_EQ(commandLine.ToJson(), Json(GetParam().commandLineAfter).ToJson());
}

const OverrideCase kOverrideCases[] = {
    {"ConsoleAddressWithoutConsoleSectionIsDroppedNotStored", R"({"sett": {"a": "1"}})",
     R"({"management_server_address": "mc:8443", "net_default_timeout": "45"})",
     R"({"sett": {"a": "1", "net_default_timeout": "45"}})", R"({"net_default_timeout": "45"})"},
    {"ConsoleAddressGoesToTheContextAndOtherSettingsAlsoToThePolicy",
     R"({"ORX": {"context": {"management_server_address": "old", "policy": {"advanced_settings": {}}}},
         "sett": {}})",
     R"({"management_server_address": "mc:8443", "upnp": "false"})",
     R"({"ORX": {"context": {"management_server_address": "mc:8443",
                              "policy": {"advanced_settings": {"upnp": "false"}}}},
         "sett": {"upnp": "false"}})",
     R"({"upnp": "false"})"},
    {"WithoutStoredSettingsNothingIsStored", R"({"tags": []})", R"({"upnp": "false"})",
     R"({"tags": []})", R"({"upnp": "false"})"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineOverrides, testing::ValuesIn(kOverrideCases),
                         [](const testing::TestParamInfo<OverrideCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CommandLineOverridesLog, CredentialValuesAreMasked) {
  LogCapture log(0x8000);
  BencEntity state = Json(R"({"sett": {}})");
  BencEntity commandLine = Json(R"({"access_token": "hunter2"})");
  SyncManager::ApplyCommandLineOverrides(state.AsDict(), commandLine.AsDict());
  EXPECT_TRUE(log.Contains("Command line: using access_token = \"***\""));
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos);
}

}  // namespace

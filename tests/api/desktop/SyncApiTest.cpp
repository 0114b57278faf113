/*
 * Requests are run straight through the dispatcher on a local scheduler, without a connection, and
 * judged by error code, reply text and captured log lines. On that rest the checks of the method
 * table, the pid token and the masking of secrets. The error texts and the cross-site decision are
 * plain functions of their arguments and are called directly.
 */
#include "api/desktop/SyncApi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "api/desktop/SyncApiConnection.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"

namespace {

struct Call {
  // Starts at a value no case expects, so a dispatch that sets no error cannot pass for success,
  // which is 0.
  int32_t error = -1;
  std::string reply;
};

// Dispatch writes into the two fields of the local Call, so the returned copy is complete only
// because the task has finished by then.
Call CallMethod(const std::string& method, const BencEntity& params) {
  Call call;
  CoUtil::Scheduler scheduler;
  auto task = SyncApi::Dispatch(method, params, call.reply, call.error, scheduler);
  EXPECT_TRUE(task.IsDone()) << "a synchronous handler finishes within the call";
  return call;
}

BencEntity Params(std::initializer_list<std::pair<const char*, std::string>> members) {
  BencEntity params(BENC_DICT);
  for (const auto& [key, value] : members) params.InsertString(key, value);
  return params;
}

TEST(SyncApiTest, TheTableHoldsEveryMethodOnceByItsExactName) {
  // Adding or removing a method changes this count, which has to be updated along with the table.
  EXPECT_EQ(SyncApi::MethodCount(), 58u);
  EXPECT_TRUE(SyncApi::IsKnownMethod("set_prefs"));
  EXPECT_TRUE(SyncApi::IsKnownMethod("get_peer_id_b32_to_hash_key_64_map"));
  EXPECT_FALSE(SyncApi::IsKnownMethod("GET_OS"));

  struct Case {
    const char* method;
    int32_t error;
    const char* reply;
  };
  // Names are matched with their case: GET_OS, the empty name and an unknown one all end in error
  // 1 with an empty reply.
  const Case cases[] = {
      {"get_os", 0, R"({"os":"linux"})"},
      {"get_max_event_id", 0, "97"},
      {"GET_OS", 1, ""},
      {"", 1, ""},
      {"no_such_method", 1, ""},
  };
  for (const Case& c : cases) {
    const Call call = CallMethod(c.method, Params({}));
    EXPECT_EQ(call.error, c.error) << c.method;
    EXPECT_EQ(call.reply, c.reply) << c.method;
  }
}

TEST(SyncApiTest, ThePidTokenMustBeTheAgentsProcessId) {
  const std::string pid = std::to_string(getpid());
  struct Case {
    std::string token;
    int32_t error;
  };
  // The number at the start of the token counts: with process id 4321, "4321x" passes like "4321",
  // while "x" and the empty token are refused with 6.
  const Case cases[] = {{pid, 0}, {pid + "x", 0}, {"1", 6}, {"x", 6}, {"", 6}};
  for (const Case& c : cases) {
    // A new capture for each token keeps the lines of an earlier case from satisfying the checks
    // of a later one.
    LogCapture log(0x80000400u);
    const Call call = CallMethod("get_os", Params({{"pid_as_token", c.token}}));
    EXPECT_EQ(call.error, c.error) << c.token;
    if (c.error == 6) {
      EXPECT_EQ(call.reply, "");
      EXPECT_TRUE(log.Contains("APIv1: got unexpected pid token")) << c.token;
      EXPECT_FALSE(log.Contains("APIv1: [get_os] ->")) << "no reply line for a refused call";
    }
  }
}

TEST(SyncApiTest, SecretsAreMaskedInTheLogLines) {
  LogCapture log(0x80000400u);
  const std::string secret = "AXYZSECRETTEXTTHATMUSTNOTSHOW";
  // Also inside a parameter that carries a JSON document, which stays
  // readable otherwise.
  CallMethod("get_os", Params({{"secret", secret},
                               {"cluster_info", R"({"secret":")" + secret + R"(","x":1})"}}));
  EXPECT_TRUE(log.Contains("APIv1: [get_os] <- ")) << "the request line";
  // The document is logged as a string inside JSON, so its inner quotes appear escaped.
  EXPECT_TRUE(log.Contains(R"("x\":1)")) << "the document's other members";
  EXPECT_TRUE(log.Contains(R"("secret":"RW***")"));
  EXPECT_TRUE(log.Contains(R"(APIv1: [get_os] -> {"os":"linux"})"));
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(secret), std::string::npos);
}

// Only code 2 uses the method name, and it drops the "for" part when the name is empty; 5 and 6
// share the general text.
TEST(SyncApiTest, ErrorTextsByCode) {
  EXPECT_EQ(SyncApi::ErrorText(1, "x"), "Invalid API method name or format.");
  EXPECT_EQ(SyncApi::ErrorText(2, "add_folder"),
            "Specify all the required parameters for add_folder.");
  EXPECT_EQ(SyncApi::ErrorText(2, ""), "Specify all the required parameters");
  EXPECT_EQ(SyncApi::ErrorText(3, "x"), "Invalid parameter");
  EXPECT_EQ(SyncApi::ErrorText(5, "x"), "Unknown error");
  EXPECT_EQ(SyncApi::ErrorText(6, "x"), "Unknown error");
}

TEST(SyncApiConnectionTest, BrowserRequestsOfOtherSitesAreTold) {
  struct Case {
    const char* secFetchSite;
    const char* origin;
    bool crossSite;
  };
  const Case cases[] = {
      {"", "", false},
      {"none", "", false},
      {"same-origin", "", false},
      {"cross-site", "", true},
      {"same-site", "", true},
      {"", "http://attacker.example", true},
      {"", "http://127.0.0.1:3840", false},
      {"", "http://localhost:3840", false},
      {"", "https://127.0.0.1:3840", false},
      {"", "http://127.0.0.1:3841", true},
      {"", "null", true},
      {"same-origin", "http://attacker.example", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SyncApiConnection::IsCrossSiteRequest(c.secFetchSite, c.origin, "127.0.0.1", 3840),
              c.crossSite)
        << c.secFetchSite << " " << c.origin;
  }
}

}  // namespace

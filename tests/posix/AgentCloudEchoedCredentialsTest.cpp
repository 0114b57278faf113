// A cloud service that quotes the agent's credentials back in its refusal:
// B keeps its folder in a service (the HTTP responder) whose every answer is a
// JSON 403 holding the key id and the secret under the keys that the agent's
// log dumps write in hexadecimal elsewhere. No log of B's, nor its state or
// settings, holds either credential in any form the agent could have made of
// it: clear, JSON-escaped, hexadecimal or base64.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/util/CloudEndpoints.h"
#include "support/AgentGroup.h"
#include "support/AzureBlobTestNetwork.h"
#include "support/CloudFolderAgents.h"
#include "support/CloudS3Service.h"
#include "support/HttpResponder.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/TestConsole.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"
#include "util/Base64.h"

namespace {

class AgentCloudEchoedCredentialsTest : public CloudFolderAgents {
 protected:
  Listing ServiceListing() const override { return {}; }
};

// The text, and its forms in hexadecimal (either case) and base64 (either
// alphabet, without padding).
std::vector<std::string> FormsOf(const std::string& text) {
  std::vector<std::string> forms = {text};
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  std::string upper;
  std::string lower;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    upper += {kUpper[byte >> 4], kUpper[byte & 0x0F]};
    lower += {kLower[byte >> 4], kLower[byte & 0x0F]};
  }
  forms.push_back(upper);
  forms.push_back(lower);
  for (const bool urlSafe : {false, true}) {
    size_t length = 0;
    char* encoded = EncodeBase64(text.data(), text.size(), &length, false, urlSafe);
    if (encoded == nullptr) continue;
    std::string base64(encoded, length);
    free(encoded);
    while (!base64.empty() && base64.back() == '=') base64.pop_back();
    forms.push_back(base64);
  }
  return forms;
}

TEST_F(AgentCloudEchoedCredentialsTest, AJsonRefusalQuotingTheCredentialsLeavesNoFormOfThem) {
  ASSERT_TRUE(group_.Ready());
  const std::string keyId = TestSecret("KEYID7Q3W9ZXAB");
  // A "/" that JSON may escape, a "+" that percent-encoding does.
  const std::string secret = TestSecret("Zq8vEchoed/Back+4411");
  const std::string body = R"({"Error":{"Code":"AccessDenied","p":")" + keyId + R"(","sig":")" +
                           secret + R"(","owner":")" + secret + R"(","hash":")" + keyId +
                           R"(","peer":")" + secret + R"(","share":")" + keyId + R"(","pk":")" +
                           secret + R"(","list":[")" + secret + R"("]}})";
  // Every HEAD finds an empty object, so that B goes on to requests with an
  // answer of a body: those are refused.
  HttpResponder service("methods",
                        "HEAD\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                        "=== next\n*\nHTTP/1.1 403 Forbidden\r\n"
                        "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_NE(service.Port(), 0);
  Configure("cloud://s3/us-east-1/qm-share/" + prefix_);
  StartB();
  ASSERT_EQ(ApiFields({"method=set_cloud_credentials", "provider=s3", "bucket=qm-share",
                       "region=us-east-1", "key=" + keyId, "secret=" + secret,
                       "endpoint=127.0.0.1:" + std::to_string(service.Port()), "proto=http"}),
            R"({"error":0})");
  // The refusal reached the log, body and all, more than once.
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string log = b_.Log();
        size_t bodies = 0;
        for (size_t at = log.find("RESP_CODE: 403"); at != std::string::npos;
             at = log.find("RESP_CODE: 403", at + 1)) {
          const size_t shown = log.find("RESP_BODY: {\"Error\"", at);
          if (shown != std::string::npos && log.find("RESP_CODE", at + 1) > shown) ++bodies;
        }
        return bodies >= 2;
      },
      std::chrono::seconds(90)))
      << b_.Log();
  ASSERT_EQ(group_.Stop(b_), 0) << b_.Log();
  std::vector<std::string> forms = FormsOf(keyId);
  for (const std::string& form : FormsOf(secret)) forms.push_back(form);
  // JSON's escaped slash.
  forms.push_back(TestSecret("Zq8vEchoed\\/Back+4411"));
  ExpectNotWritten(forms);
}

// A value as a service quotes it broken: its text with each of breaks put
// in at its offset.
std::string Broken(const std::string& value,
                   const std::vector<std::pair<size_t, std::string>>& breaks) {
  std::string text;
  size_t from = 0;
  for (const auto& [at, separator] : breaks) {
    text += value.substr(from, at - from) + separator;
    from = at;
  }
  return text + value.substr(from);
}

// A service that refuses every request but HEAD (404) with an XML 403 whose
// message quotes the folder's credentials broken by line breaks, as a
// wrapped base64 key is: the response-body line shows the break as "?", the
// error lines as "\n". Neither the log, the folder's status as the local
// API reads it every 2 s, the console's frames and events cache, nor the
// stored state holds a piece of any credential a reader could take for one.
class AgentCloudBrokenCredentialsTest : public AgentCloudEchoedCredentialsTest {
 protected:
  struct Service {
    std::string path;
    std::vector<std::string> credentials;
    std::vector<std::string> held;
    std::string quoted;
  };

  void ExpectNoPieceAfterRefusals(const Service& service) {
    ASSERT_TRUE(group_.Ready());
    // A console that approves the agent at once: the status frames and the
    // events cache carry the folder's errors too.
    TestConsole console(
        R"({"rules":[{"on":"id","send":[{"m":"status","subsystem":"auth","status":"approved"},)"
        R"({"m":"policy","id":1}]}]})");
    ASSERT_TRUE(console.Started());
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Error><Code>"
        "SignatureDoesNotMatch</Code><Message>We calculated " +
        service.quoted + "</Message></Error>";
    HttpResponder responder("methods",
                            "HEAD\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                            "=== next\n*\nHTTP/1.1 403 Forbidden\r\n"
                            "Content-Type: application/xml\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_NE(responder.Port(), 0);
    Configure(service.path, console.Address());
    ASSERT_TRUE(WriteFileText(b_.storage + "/debug.txt", R"({"log_mask":"FFFFFFFF"})"));
    StartB();
    std::vector<std::string> fields = service.credentials;
    fields.push_back("endpoint=127.0.0.1:" + std::to_string(responder.Port()));
    fields.push_back("proto=http");
    ASSERT_EQ(ApiFields(fields), R"({"error":0})");
    std::string answers;
    const auto refusals = [&] {
      const std::string log = b_.Log();
      size_t count = 0;
      for (const char* refusal : {"RESP_CODE: 403", "http code: 403"}) {
        for (size_t at = log.find(refusal); at != std::string::npos;
             at = log.find(refusal, at + 1)) {
          ++count;
        }
      }
      return count;
    };
    auto lastRead = std::chrono::steady_clock::now() - std::chrono::seconds(2);
    const auto shown = [&answers] {
      size_t count = 0;
      for (size_t at = answers.find("We calculated"); at != std::string::npos;
           at = answers.find("We calculated", at + 1)) {
        ++count;
      }
      return count;
    };
    // The status read every 2 s while the refusals come, until the folder
    // has shown one a few times.
    EXPECT_TRUE(WaitFor(
        [&] {
          if (std::chrono::steady_clock::now() - lastRead < std::chrono::seconds(2)) return false;
          lastRead = std::chrono::steady_clock::now();
          answers += Api("method=get_folders") + "\n";
          return refusals() >= 1 && shown() >= 3;
        },
        std::chrono::seconds(120)))
        << b_.Log() << answers;
    // The folder's next status (they go every few seconds) carries it to
    // the console.
    const auto framesText = [&console] {
      std::string text;
      for (const TestConsole::Frame& frame : console.Received()) text += frame.text + "\n";
      return text;
    };
    EXPECT_TRUE(WaitFor([&] { return framesText().find("We calculated") != std::string::npos; },
                        std::chrono::seconds(60)))
        << b_.Log();
    ASSERT_EQ(group_.Stop(b_), 0) << b_.Log();
    std::vector<std::pair<std::string, std::string>> kept = {{"get_folders", answers}};
    const std::string frames = framesText();
    kept.emplace_back("console frames", frames);
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             b_.storage + "/clienthistorycache", ignored)) {
      if (entry.is_regular_file()) {
        kept.emplace_back(entry.path().string(), ReadFileText(entry.path().string()));
      }
    }
    for (int start = 1; start <= b_.starts; ++start) {
      kept.emplace_back(b_.LogPath(start), ReadFileText(b_.LogPath(start)));
    }
    for (const char* name : {"/sync.dat", "/settings.dat"}) {
      kept.emplace_back(name, ReadFileText(b_.storage + name));
    }
    // The refusal reached the console's frames and its events cache.
    EXPECT_NE(frames.find("We calculated"), std::string::npos) << frames;
    size_t cached = 0;
    for (const auto& [name, text] : kept) {
      if (name.find("clienthistorycache") != std::string::npos &&
          text.find("We calculated") != std::string::npos) {
        ++cached;
      }
    }
    EXPECT_GT(cached, 0u);
    for (const auto& [name, text] : kept) {
      for (const std::string& value : service.held) {
        // The folder's own secret, which the local API shows, holds the
        // tests' marker too: there only what follows the marker counts.
        const std::string looked =
            name == "get_folders" ? value.substr(std::string(kTestSecretMarker).size()) : value;
        EXPECT_LT(LongestReadRunOf(text, looked), kReadRun) << value << " in " << name << ":\n"
                                                            << text;
      }
    }
  }
};

// A service that quotes the keys with one of their characters escaped where
// its text's format does not ask it (a letter percent-encoded in lower-case
// digits, JSON's "\/" and "\u002B" inside an XML message, which XML leaves
// as they stand): a reader reads each escape as its character.
TEST_F(AgentCloudBrokenCredentialsTest, S3KeysQuotedWithEscapedCharactersLeaveNoReadablePiece) {
  const std::string keyId = TestSecret("KEYID7Q3W9ZXAB");
  const std::string secret = TestSecret("Zq8vEscape/Each+4411xYz");
  const auto escaped = [](const std::string& value, size_t at, const std::string& spelled) {
    return value.substr(0, at) + spelled + value.substr(at + 1);
  };
  ASSERT_EQ(keyId[12], 'K');
  ASSERT_EQ(secret[22], '/');
  ASSERT_EQ(secret[27], '+');
  const std::string quoted = "key " + escaped(keyId, 12, "%4b") + " secret " +
                             escaped(secret, 22, "\\/") + " and " + escaped(secret, 27, "\\u002B");
  ExpectNoPieceAfterRefusals({"cloud://s3/us-east-1/qm-share/" + prefix_,
                              {"method=set_cloud_credentials", "provider=s3", "bucket=qm-share",
                               "region=us-east-1", "key=" + keyId, "secret=" + secret},
                              {keyId, secret},
                              quoted});
}

TEST_F(AgentCloudBrokenCredentialsTest, S3KeysQuotedBrokenLeaveNoReadablePiece) {
  const std::string keyId = TestSecret("KEYID7Q3W9ZXAB");
  const std::string secret = TestSecret("Zq8vBroken/Wrap+4411xYz");
  const std::string quoted = "key " + Broken(keyId, {{9, "\n"}}) + " secret " +
                             Broken(secret, {{14, "\r\n"}}) + " and " +
                             Broken(secret, {{27, "\r"}});
  ExpectNoPieceAfterRefusals({"cloud://s3/us-east-1/qm-share/" + prefix_,
                              {"method=set_cloud_credentials", "provider=s3", "bucket=qm-share",
                               "region=us-east-1", "key=" + keyId, "secret=" + secret},
                              {keyId, secret},
                              quoted});
}

TEST_F(AgentCloudBrokenCredentialsTest, AnAzureKeyQuotedWrappedLeavesNoReadablePiece) {
  const std::string bytes =
      std::string(kTestSecretMarker) + "-wrapped-account-key-of-64-bytes-0123456789abcdefghi";
  const std::string key = Base64EncodeString(bytes.data(), bytes.size());
  ASSERT_EQ(key.size(), 88u);
  const std::string quoted =
      "key " + Broken(key, {{64, "\r\n"}}) + " and " + Broken(key, {{76, "\n"}});
  ExpectNoPieceAfterRefusals(
      {std::string("cloud://azure/") + CloudEndpoints::kEmulatorAccount + "/qm-share/" + prefix_,
       {"method=set_cloud_credentials", "provider=azure",
        std::string("account=") + CloudEndpoints::kEmulatorAccount, "container=qm-share",
        "key=" + key},
       {key},
       quoted});
}

// One agent keeps an S3 folder and an Azure Blob folder, each in the real
// emulator (s3rver, azurite) that knows the folder's credentials, behind a
// proxy that passes every HEAD on (the emulator answers 404: nothing is
// there yet) and refuses every other request with a 403 whose message
// quotes the folder's credentials broken by line breaks: the S3 key id by
// LF, its secret once by CRLF and once by a lone CR, the 88-character
// Azure account key wrapped at 64 columns by CRLF and at 76 by LF. The
// folders' status is read every 2 s for 30 s: no answer, nor the log, the
// console's frames and events cache or the stored state, holds a piece of
// any credential a reader could take for one, while both services are
// asked and both folders show their refusal, in the local API and in the
// status the agent sends the console it registered with.
TEST_F(AgentCloudBrokenCredentialsTest, AnS3AndAnAzureFolderOfOneAgentShowNoPieceOfTheirKeys) {
  ASSERT_TRUE(group_.Ready());
  TestConsole console(
      R"({"rules":[{"on":"id","send":[{"m":"status","subsystem":"auth","status":"approved"},)"
      R"({"m":"policy","id":1}]}]})");
  ASSERT_TRUE(console.Started());
  const std::string keyId = TestSecret("KEYID7Q3W9ZXAB");
  const std::string secret = TestSecret("Zq8vBroken/Wrap+4411xYz");
  const std::string bytes =
      std::string(kTestSecretMarker) + "-wrapped-account-key-of-64-bytes-0123456789abcdefghi";
  const std::string azureKey = Base64EncodeString(bytes.data(), bytes.size());
  ASSERT_EQ(azureKey.size(), 88u);

  CloudS3Service s3("qm-share");
  {
    // Only the emulator has the pair in its environment, not the agent.
    const ScopedEnv pair("QM_S3RVER_KEY_PAIR", (keyId + ":" + secret).c_str());
    ASSERT_TRUE(s3.Start());
  }
  Azurite azurite(CloudEndpoints::kEmulatorAccount, azureKey);
  ASSERT_NE(azurite.Port(), 0) << azurite.Log();
  const auto refusal = [](const std::string& code, const std::string& message) {
    const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Error><Code>" + code +
                             "</Code><Message>" + message + "</Message></Error>";
    return "HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string s3Shown = "We calculated";
  const std::string azureShown = "Server failed to authenticate";
  HttpResponder s3Proxy("proxy", std::to_string(s3.Port()) + "\n" +
                                     refusal("SignatureDoesNotMatch",
                                             s3Shown + " key " + Broken(keyId, {{9, "\n"}}) +
                                                 " secret " + Broken(secret, {{14, "\r\n"}}) +
                                                 " and " + Broken(secret, {{27, "\r"}})));
  HttpResponder azureProxy(
      "proxy", std::to_string(azurite.Port()) + "\n" +
                   refusal("AuthenticationFailed", azureShown + " with key " +
                                                       Broken(azureKey, {{64, "\r\n"}}) + " and " +
                                                       Broken(azureKey, {{76, "\n"}})));
  for (HttpResponder* proxy : {&s3Proxy, &azureProxy}) {
    ASSERT_NE(proxy->Port(), 0);
    proxy->Refuse("/");
    proxy->Pass("HEAD");
  }

  const std::string s3Folder = "cloud://s3/us-east-1/qm-share/" + prefix_;
  const std::string azureFolder =
      std::string("cloud://azure/") + CloudEndpoints::kEmulatorAccount + "/qm-share/" + prefix_;
  b_.folder = s3Folder;
  AgentGroup::FolderConfig forB{kCloudSecret,
                                {Host(a_)},
                                R"(, "client_api_enabled": true)",
                                R"(}, {"dir": ")" + azureFolder + R"(", "secret": ")" +
                                    kTestOtherFolderSecret + R"(", "known_hosts": [")" + Host(a_) +
                                    R"("], "search_lan": false)"};
  forB.managementServer = console.Address();
  forB.extraTop += R"(, "events_connection_use_mc": false, "mc_file_upload_part_size": 262144)";
  group_.WriteConfig(b_, forB);
  b_.extraArguments = {"--apiport", std::to_string(ApiPort())};
  ASSERT_TRUE(WriteFileText(b_.storage + "/debug.txt", R"({"log_mask":"FFFFFFFF"})"));
  StartB();
  // Registered first: the console's first status holds the folders' missing
  // credentials, and each refusal comes as a new text of that error.
  ASSERT_TRUE(console.WaitForReceived("status")) << b_.Log();
  ASSERT_EQ(ApiFields({"method=set_cloud_credentials", "provider=s3", "bucket=qm-share",
                       "region=us-east-1", "key=" + keyId, "secret=" + secret,
                       "endpoint=127.0.0.1:" + std::to_string(s3Proxy.Port()), "proto=http"}),
            R"({"error":0})");
  ASSERT_EQ(ApiFields({"method=set_cloud_credentials", "provider=azure",
                       std::string("account=") + CloudEndpoints::kEmulatorAccount,
                       "container=qm-share", "key=" + azureKey,
                       "endpoint=127.0.0.1:" + std::to_string(azureProxy.Port()), "proto=http"}),
            R"({"error":0})");

  // Every 2 s for 30 s.
  std::vector<std::string> answers;
  const auto started = std::chrono::steady_clock::now();
  auto lastRead = started - std::chrono::seconds(2);
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastRead < std::chrono::seconds(2)) return false;
        lastRead = now;
        answers.push_back(Api("method=get_folders"));
        return now - started >= std::chrono::seconds(30);
      },
      std::chrono::seconds(90)))
      << b_.Log();
  ASSERT_EQ(group_.Stop(b_), 0) << b_.Log();

  // Both services were asked: HEADs answered by the emulator, the rest
  // refused.
  for (const HttpResponder* proxy : {&s3Proxy, &azureProxy}) {
    const std::string requests = proxy->Requests();
    size_t passed = 0;
    size_t refused = 0;
    for (size_t at = requests.find("=== connection"); at != std::string::npos;
         at = requests.find("=== connection", at + 1)) {
      const std::string line = requests.substr(at, requests.find('\n', at) - at);
      (line.ends_with(" refused") ? refused : passed) += 1;
    }
    EXPECT_GT(passed, 0u) << requests;
    EXPECT_GT(refused, 0u) << requests;
    printf("%s: %zu requests passed on, %zu refused\n", proxy == &s3Proxy ? "s3" : "azure", passed,
           refused);
  }
  EXPECT_TRUE(group_.WaitForLog(b_, "RESP_CODE: 404"));
  // Each folder shows its own service's refusal.
  const ToolResult described =
      RunTool({"python3", "-c",
               "import json,sys\nfor f in json.loads(sys.argv[1]):\n"
               "  for e in f.get('errors', []):\n"
               "    print(f['dir'] + '\\t' + e['data'].get('description', '').replace('\\n', ' '))",
               answers.back()});
  bool s3Refused = false;
  bool azureRefused = false;
  std::istringstream lines(described.output);
  for (std::string line; std::getline(lines, line);) {
    s3Refused |= line.starts_with(s3Folder + "\t") && line.find(s3Shown) != std::string::npos;
    azureRefused |=
        line.starts_with(azureFolder + "\t") && line.find(azureShown) != std::string::npos;
  }
  EXPECT_TRUE(s3Refused && azureRefused) << answers.back();

  std::vector<std::pair<std::string, std::string>> kept;
  for (size_t read = 0; read < answers.size(); ++read) {
    kept.emplace_back("get_folders " + std::to_string(read + 1), answers[read]);
  }
  std::string frames;
  for (const TestConsole::Frame& frame : console.Received()) frames += frame.text + "\n";
  kept.emplace_back("console frames", frames);
  std::string cache;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(b_.storage + "/clienthistorycache", ignored)) {
    if (entry.is_regular_file()) {
      kept.emplace_back(entry.path().string(), ReadFileText(entry.path().string()));
      cache += kept.back().second;
    }
  }
  for (int start = 1; start <= b_.starts; ++start) {
    kept.emplace_back(b_.LogPath(start), ReadFileText(b_.LogPath(start)));
  }
  for (const char* name : {"sync.dat", "settings.dat"}) {
    kept.emplace_back(std::string("stored ") + name, ReadFileText(b_.storage + "/" + name));
  }
  // Both refusals reached the console's frames and its events cache.
  for (const std::string& shown : {s3Shown, azureShown}) {
    EXPECT_NE(frames.find(shown), std::string::npos) << shown << ":\n" << frames;
    EXPECT_NE(cache.find(shown), std::string::npos) << shown << ":\n" << cache;
  }
  printf("%zu get_folders answers over %.1f s\n", answers.size(),
         std::chrono::duration<double>(lastRead - started).count());
  for (const auto& [what, value] : std::vector<std::pair<std::string, std::string>>{
           {"the S3 key id", keyId}, {"the S3 secret", secret}, {"the Azure key", azureKey}}) {
    // The longest run in each kind of sink, for the figures.
    std::map<std::string, size_t> longest;
    for (const auto& [name, text] : kept) {
      // The folders' own secrets, which the local API shows, hold the
      // tests' marker too: there only what follows the marker counts.
      const std::string looked = name.starts_with("get_folders")
                                     ? value.substr(std::string(kTestSecretMarker).size())
                                     : value;
      const size_t run = LongestReadRunOf(text, looked);
      const std::string sink = name.starts_with("get_folders") ? "get_folders"
                               : name.starts_with("console")   ? "console frames"
                               : name.starts_with("stored")    ? "stored state"
                               : name.find("clienthistorycache") != std::string::npos
                                   ? "events cache"
                                   : "log";
      longest[sink] = std::max(longest[sink], run);
      EXPECT_LT(run, kReadRun) << what << " in " << name << ":\n" << text;
    }
    std::string figures;
    for (const auto& [sink, run] : longest) figures += ", " + sink + " " + std::to_string(run);
    printf("longest readable run of %s%s\n", what.c_str(), figures.c_str());
  }
  // The folders' secrets, in either case, are in no log, console frame or
  // events cache.
  for (const auto& [name, text] : kept) {
    if (name.starts_with("get_folders") || name.starts_with("stored ")) {
      continue;
    }
    for (const char* folderSecret : {kCloudSecret, kTestOtherFolderSecret}) {
      EXPECT_LT(LongestReadRunOf(text, folderSecret), kReadRun) << name << ":\n" << text;
    }
  }
}

// A tracker that answers with a frame that is no bencoding, echoing the
// folder's secret it could have seen: the agent's debug line dumps the frame
// in hexadecimal; no form of the secret is in any log.
TEST(AgentEchoedBytesTest, ATrackerEchoingTheSecretInAFrameDumpedInHexLeavesNoFormOfIt) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& agent = group.Add("echoed");
  const std::string port = std::to_string(agent.port + 400);
  AgentGroup::FolderConfig config;
  config.secret = kTestFolderSecret;
  config.useTracker = true;
  config.extraTop = R"(, "folder_config": {"trackers": [{"addr": "127.0.0.1:)" + port + R"("}]})";
  group.WriteConfig(agent, config);
  ASSERT_TRUE(WriteFileText(agent.storage + "/debug.txt", R"({"log_mask":"FFFFFFFF"})"));
  const std::string output = group.Work() / "tracker.out";
  RunningProgram tracker({QM_TEST_TRACKER_PROGRAM, "--bind", "127.0.0.1", "--port", port,
                          "--corrupt-with", kTestFolderSecret},
                         group.Work().Path(), output);
  ASSERT_TRUE(group.Start(agent)) << agent.Output();
  EXPECT_TRUE(group.WaitForLog(agent, "got corrupted packet from", std::chrono::seconds(90)))
      << agent.Log() << ReadFileText(output);
  EXPECT_EQ(group.Stop(agent), 0);
  tracker.Stop();
  const std::string log = agent.Log();
  for (const std::string& form : FormsOf(kTestFolderSecret)) {
    const size_t at = log.find(form);
    EXPECT_EQ(at, std::string::npos)
        << form << ": " << log.substr(at == std::string::npos || at < 300 ? 0 : at - 300, 600);
  }
}

// Two agents keep a folder in which a file is named after the folder's
// secret in lower case: Base32 reads the same in either case, so neither
// log holds a readable piece of it, and the file still syncs.
TEST(AgentEchoedBytesTest, AFileNamedAfterTheLowerCasedSecretLeavesNoReadablePiece) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& a = group.Add("a");
  AgentGroup::Member& b = group.Add("b");
  const auto host = [](const AgentGroup::Member& member) {
    return "127.0.0.1:" + std::to_string(member.port);
  };
  for (AgentGroup::Member* member : {&a, &b}) {
    AgentGroup::FolderConfig config;
    config.secret = kTestFolderSecret;
    config.knownHosts = {host(member == &a ? b : a)};
    group.WriteConfig(*member, config);
    ASSERT_TRUE(WriteFileText(member->storage + "/debug.txt", R"({"log_mask":"FFFFFFFF"})"));
  }
  std::string lower = kTestFolderSecret;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_TRUE(WriteFileText(a.folder + "/" + lower + ".txt", "named\n"));
  ASSERT_TRUE(WriteFileText(a.folder + "/control.txt", "control\n"));
  ASSERT_TRUE(group.Start(a)) << a.Output();
  ASSERT_TRUE(group.Start(b)) << b.Output();
  EXPECT_TRUE(WaitFor(
      [&] {
        return ReadFileText(b.folder + "/control.txt") == "control\n" &&
               ReadFileText(b.folder + "/" + lower + ".txt") == "named\n";
      },
      std::chrono::seconds(120)))
      << a.Log() << b.Log();
  EXPECT_EQ(group.Stop(a), 0);
  EXPECT_EQ(group.Stop(b), 0);
  for (const AgentGroup::Member* member : {&a, &b}) {
    const std::string log = member->Log();
    EXPECT_NE(log.find("control.txt"), std::string::npos) << member->name;
    EXPECT_LT(LongestReadRunOf(log, kTestFolderSecret), kReadRun) << member->name << ":\n" << log;
    printf("%s: longest readable run of the folder secret %zu\n", member->name.c_str(),
           LongestReadRunOf(log, kTestFolderSecret));
  }
}

// A peer that names its device after the folder's secret (in lower case)
// shows the other agent's local API no piece of it: the name is what the
// peer chose, the secret is not the API caller's to read.
TEST(AgentEchoedBytesTest, APeerNamedAfterTheSecretShowsNoPieceOfItInThePeersAnswer) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& a = group.Add("a");
  AgentGroup::Member& b = group.Add("b");
  const auto api = [](const AgentGroup::Member& member, const std::string& query) {
    return RunTool({"curl", "-s", "--max-time", "30",
                    "http://127.0.0.1:" + std::to_string(member.port + 200) + "/api?" + query})
        .output;
  };
  for (AgentGroup::Member* member : {&a, &b}) {
    AgentGroup::FolderConfig config;
    config.secret = kTestFolderSecret;
    config.knownHosts = {"127.0.0.1:" + std::to_string((member == &a ? b : a).port)};
    config.extraTop = R"(, "client_api_enabled": true)";
    group.WriteConfig(*member, config);
    member->extraArguments = {"--apiport", std::to_string(member->port + 200)};
  }
  std::string lower = kTestFolderSecret;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_TRUE(group.Start(b)) << b.Output();
  ASSERT_TRUE(WaitFor([&] { return !api(b, "method=get_os").empty(); }, std::chrono::seconds(60)));
  ASSERT_NE(api(b, "method=set_prefs&device_name=" + lower).find("device_name"), std::string::npos);
  ASSERT_TRUE(group.Start(a)) << a.Output();
  std::string peers;
  EXPECT_TRUE(WaitFor(
      [&] {
        peers = api(a, std::string("method=get_folder_peers&secret=") + kTestFolderSecret);
        return peers.find("\"is_online\":true") != std::string::npos &&
               peers.find("\"name\":\"127.") == std::string::npos;
      },
      std::chrono::seconds(120)))
      << peers << a.Log();
  EXPECT_EQ(group.Stop(a), 0);
  EXPECT_EQ(group.Stop(b), 0);
  EXPECT_LT(LongestReadRunOf(peers, kTestFolderSecret), kReadRun) << peers;
  EXPECT_LT(LongestReadRunOf(a.Log(), kTestFolderSecret), kReadRun) << a.Log();
}

}  // namespace

#pragma once

// The console side of the cloud actions' tests: a recording console whose
// jobs reach the cloud through the cloud tests' own network and pool, with
// retry pauses that end at once, and the replies of one token read back as
// JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/azure-files/AfCredentials.h"
#include "cloud/azure/AzCredentials.h"
#include "cloud/gs/GSCredentials.h"
#include "cloud/od/ODCredentials.h"
#include "cloud/s3/S3Credentials.h"
#include "cloud/util/CloudStorage.h"
#include "crypto/CryptoFactory.h"
#include "net/http/HttpConnectionPool.h"
#include "orx/actions/ListedPage.h"
#include "orx/actions/MCActionTables.h"
#include "orx/actions/MCActionsHandler.h"
#include "support/CloudTestNetwork.h"
#include "support/RecordingConsole.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"
#include "support/WaitFor.h"
#include "util/BencodedDict.h"

// One reply: its "info" or "error" text and whether it was the last.
struct ActionReply {
  std::string info;
  std::string error;
  bool final = true;
};

class CloudActionConsole {
 public:
  CloudActionConsole() : saved_(HttpConnectionPool::SetCurrent(network_.Pool())) {}
  ~CloudActionConsole() {
    console_.reset();
    HttpConnectionPool::SetCurrent(saved_);
    ListingContinuationCache::Instance().Clear();
    CloudStorage::Instance().GetStorage<S3Credentials>()->Clear();
    CloudStorage::Instance().GetStorage<AzCredentials>()->Clear();
    CloudStorage::Instance().GetStorage<AfCredentials>()->Clear();
    CloudStorage::Instance().GetStorage<GSCredentials>()->Clear();
    CloudStorage::Instance().GetStorage<ODCredentials>()->Clear();
  }
  CloudActionConsole(const CloudActionConsole&) = delete;
  CloudActionConsole& operator=(const CloudActionConsole&) = delete;

  RecordingConsole& Console() { return *console_; }

  // Sends the request and waits for its last reply; every reply, in order.
  std::vector<ActionReply> Run(const std::string& json) {
    console_->Clear();
    console_->Send(json);
    EXPECT_TRUE(WaitFor([&] {
      const std::vector<std::string> replies = console_->Replies();
      return !replies.empty() && Parse(replies.back()).final;
    })) << json;
    std::vector<ActionReply> replies;
    for (const std::string& text : console_->Replies()) replies.push_back(Parse(text));
    return replies;
  }
  // The one last reply of a request that sends nothing before it.
  ActionReply Last(const std::string& json) {
    const std::vector<ActionReply> replies = Run(json);
    EXPECT_EQ(replies.size(), 1u) << json;
    return replies.empty() ? ActionReply{} : replies.back();
  }

  // Cancels the token's job as the console does; the immediate answer.
  BencEntity Cancel(const std::string& token) {
    BencEntity cancel = BencodedDict::FromJson(R"({"m":"action_cancel","token":")" + token + "\"}");
    BencEntity answer(BENC_DICT);
    EXPECT_TRUE(
        console_->OnCore([&] { answer = console_->Handler()->OnActionCancel(cancel.AsDict()); }));
    return answer;
  }
  // Waits until no job of the handler runs.
  bool WaitIdle() {
    return WaitFor([&] {
      bool idle = false;
      console_->OnCore([&] { idle = console_->Handler()->RunningJobCount() == 0; });
      return idle;
    });
  }

  static ActionReply Parse(const std::string& text) {
    ActionReply reply;
    BencEntity parsed = BencodedDict::FromJson(text);
    EXPECT_TRUE(parsed.IsDict()) << text;
    if (!parsed.IsDict()) return reply;
    reply.info = parsed.AsDict().GetString("info");
    reply.error = parsed.AsDict().GetString("error");
    reply.final = parsed.AsDict().Find("complete") == nullptr;
    return reply;
  }

 private:
  CloudTestNetwork network_;
  HttpConnectionPool* saved_;
  std::unique_ptr<RecordingConsole> console_ =
      std::make_unique<RecordingConsole>(RecordingConsole::Pools::kRunning);
};

// The names under key of a listing reply.
inline std::vector<std::string> ListedNames(const ActionReply& reply, const char* key) {
  return ListedPage::FromReply(reply.error, reply.info).Names(key);
}

// The S3 credentials dictionary of an endpoint on 127.0.0.1 with the
// emulator's key pair.
inline std::string S3Creds(int port, const std::string& region = "us-east-1") {
  return R"({"accessID":"S3RVER","accessSecret":"S3RVER","authType":"key","endpoint":"127.0.0.1:)" +
         std::to_string(port) + R"(","region":")" + region + R"(","useSSL":false})";
}

// A test CA that the agent's TLS client trusts while the object lives, and
// a server certificate it issued for 127.0.0.1.
class LoopbackTestCa {
 public:
  LoopbackTestCa() : certificates_(folder_.Path()) {
    certificates_.MakeKey("ca");
    certificates_.MakeSelfSigned("ca", "/CN=Test CA", "ca");
    certificates_.MakeIssued("server", "/CN=127.0.0.1", "ca", false, "");
    // Issued again for the address the services listen on.
    folder_.Write("server.ext", "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n");
    certificates_.OpenSsl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                           "-CAcreateserial", "-days", "2", "-sha256", "-extfile", "server.ext",
                           "-out", "server.crt"});
    caPath_ = certificates_.Path("ca.crt");
    trusted_[0] = {caPath_.c_str(), false};
    SetTrustedCaLocations(trusted_);
  }
  ~LoopbackTestCa() { SetTrustedCaLocations({}); }
  LoopbackTestCa(const LoopbackTestCa&) = delete;
  LoopbackTestCa& operator=(const LoopbackTestCa&) = delete;

  std::string CaPath() const { return caPath_; }
  std::string CertificatePath() const { return certificates_.Path("server.crt"); }
  std::string KeyPath() const { return certificates_.Path("server.key"); }

 private:
  TempFolder folder_;
  TestCertificates certificates_;
  std::string caPath_;
  TrustedCaLocation trusted_[1];
};

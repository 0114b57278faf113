// The cloud actions against our Azure Files service over TLS, its
// certificate issued by a test CA the agent trusts: the shares, folders and
// files of a listing, a share created, and the connection test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orx/actions/CloudActionConsole.h"
#include "support/AzureFilesDouble.h"

namespace {

using Strings = std::vector<std::string>;

class AzureFilesCloudActionsTest : public ::testing::Test {
 protected:
  AzureFilesCloudActionsTest()
      : service_(std::vector<std::string>{"--tls", ca_.CertificatePath(), ca_.KeyPath()}) {}

  // Splices `more` in as raw text just before the closing brace, so it must be empty or begin with
  // a comma: `,"type":"af"` becomes one more field after the key.
  std::string Creds(const std::string& more = "") const {
    return R"({"account":"acct","authType":"key","endpoint":"127.0.0.1:)" +
           std::to_string(service_.Port()) + R"(","key":")" + CloudEndpoints::kEmulatorAccountKey +
           "\"" + more + "}";
  }
  // Here `more` lands after the credentials object, as a field of the request itself, and needs
  // its own leading comma too. Last also checks that the listing answers with exactly one reply.
  ActionReply List(const std::string& path, const std::string& more = "") {
    return cloud_.Last(R"({"m":"action","action":"get_fs_entries_list","token":"L","path":")" +
                       path + R"(","creds":)" + Creds() + more + "}");
  }

  // Declaration order matters: the service's constructor takes the certificate paths from `ca_`,
  // so `ca_` must be built first. Destruction runs backwards, ending the console before the
  // service it talks to.
  LoopbackTestCa ca_;
  AfDouble service_;
  CloudActionConsole cloud_;
};

TEST_F(AzureFilesCloudActionsTest, ListsCreatesAndProbes) {
  service_.Share("s");
  service_.MakeDirectory("d");
  service_.MakeDirectory("d/sub");
  service_.MakeFile("d/f", 3);

  // The depth of the path decides what is listed: the account alone gives shares, anything deeper
  // gives folders.
  EXPECT_EQ(ListedNames(List("cloud:/af/acct"), "folders"), Strings{"s"});
  EXPECT_EQ(ListedNames(List("cloud:/af/acct/s"), "folders"), Strings{"d"});
  EXPECT_EQ(ListedNames(List("cloud:/af/acct/s/d"), "folders"), Strings{"sub"});
  EXPECT_EQ(ListedNames(List("cloud:/af/acct/s/d", R"(,"entry":"file")"), "files"), Strings{"f"});

  const ActionReply made = cloud_.Last(
      R"({"m":"action","action":"createDirectory","token":"D","path":"cloud:/af/acct/fresh","creds":)" +
      Creds() + "}");
  EXPECT_EQ(made.info, "Ok") << made.error;
  Strings shares = ListedNames(List("cloud:/af/acct"), "folders");
  // The order is compared too: "fresh" comes first although it was created after "s".
  EXPECT_EQ(shares, (Strings{"fresh", "s"}));
  const ActionReply taken = cloud_.Last(
      R"({"m":"action","action":"createDirectory","token":"D","path":"cloud:/af/acct/s","creds":)" +
      Creds() + "}");
  EXPECT_EQ(taken.error.rfind("Failed to create share: ", 0), 0u) << taken.error;

  // The empty string leaves the container out, so the probe runs once for the account alone and
  // once for a share.
  for (const std::string& share : {std::string(), std::string(R"(,"container":"s")")}) {
    const std::vector<ActionReply> replies =
        cloud_.Run(R"({"m":"action","action":"testCloudConnection","token":"T","config":)" +
                   Creds(R"(,"type":"af")" + share) + "}");
    ASSERT_EQ(replies.size(), 5u) << share;
    EXPECT_EQ(replies[3].info, "HTTP Code - 200") << share;
    EXPECT_EQ(replies[4].info, "Storage connection test succeeded") << share;
  }
}

TEST_F(AzureFilesCloudActionsTest, AnUntrustedCertificateFailsTheListing) {
  service_.Share("s");
  // Replaces the list that `ca_` installed when the fixture was built.
  SetTrustedCaLocations({});
  const ActionReply reply = List("cloud:/af/acct");
  EXPECT_EQ(reply.error.rfind("Failed to list folders: ", 0), 0u) << reply.error;
}

}  // namespace

// The cloud actions against our Cloud Storage service, in a network
// namespace of the test's own whose /etc/hosts names the service and its
// bucket sub-domains, over http and over https with the service's
// certificate trusted: buckets, folders and files listed, a bucket created,
// the connection probed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/gs/GSConnectionTraits.h"
#include "cloud/gs/requests/GSPutObjectRequest.h"
#include "crypto/CryptoFactory.h"
#include "orx/actions/CloudActionConsole.h"
#include "support/GSDouble.h"
#include "support/NetNamespaceChild.h"

namespace {

// The names of a listing reply joined by ",", or its error.
std::string Joined(const ActionReply& reply, const char* key) {
  if (!reply.error.empty()) return "error " + reply.error;
  BencEntity info = BencodedDict::FromJson(reply.info);
  std::string text;
  if (const BencEntity* list = info.AsDict().Find(key); list != nullptr && list->IsList()) {
    for (size_t i = 0; i < list->AsList().GetCount(); ++i) {
      if (i != 0) text += ",";
      text += list->AsList().ElementAt(i)->GetStringView();
    }
  }
  return text;
}

bool Has(const std::string& output, const std::string& line) {
  return output.find(line + "\n") != std::string::npos;
}

class GoogleCloudStorageCloudActionsTest : public ::testing::TestWithParam<bool> {};

TEST_P(GoogleCloudStorageCloudActionsTest, ListsCreatesAndProbes) {
  const bool tls = GetParam();
  const std::string output =
      RunInNetNamespaceWithHosts(GSDouble::Hosts({"bkt", "fresh"}), [tls](const NamespaceSay& say) {
        GSNameResolution resolution;
        GSDouble server({"bkt"}, tls);
        const std::string certificate = server.CertificatePath();
        const TrustedCaLocation trusted[] = {{certificate.c_str(), false}};
        if (tls) SetTrustedCaLocations(trusted);
        CloudActionConsole cloud;
        auto connection =
            std::make_shared<CloudConnection<GSRequest, GSCredentials>>(server.Credentials());
        for (const char* key : {"a/x", "a/y/z", "a/"}) {
          connection->Request(std::make_shared<GSPutObjectRequest>(key, ByteVector("1", 1)));
        }
        const std::string creds =
            R"({"accessID":"GOOG1TESTID","accessSecret":"testsecret","authType":"key","endpoint":"gs.test:)" +
            std::to_string(server.Port()) + R"(","project":"proj-1","useSSL":)" +
            (tls ? "true" : "false") + "}";
        auto list = [&](const std::string& path, const std::string& more) {
          return cloud.Last(R"({"m":"action","action":"get_fs_entries_list","token":"L","path":")" +
                            path + R"(","creds":)" + creds + more + "}");
        };
        say("folders " + Joined(list("cloud:/gs/proj-1/bkt/a", ""), "folders"));
        say("files " + Joined(list("cloud:/gs/proj-1/bkt/a", R"(,"entry":"file")"), "files"));
        const ActionReply made = cloud.Last(
            R"({"m":"action","action":"createDirectory","token":"D","path":"cloud:/gs/proj-1/fresh","creds":)" +
            creds + "}");
        say("create " + made.info + made.error);
        say("buckets " + Joined(list("cloud:/gs/proj-1", ""), "folders"));
        say("other project " + Joined(list("cloud:/gs/proj-2/bkt", ""), "folders"));
        std::string probe = creds;
        probe.insert(1, R"("type":"gs","bucket":"bkt",)");
        for (const ActionReply& reply :
             cloud.Run(R"({"m":"action","action":"testCloudConnection","token":"T","config":)" +
                       probe + "}")) {
          say("probe " + reply.info + reply.error);
        }
        SetTrustedCaLocations({});
      });
  EXPECT_TRUE(Has(output, "folders y")) << output;
  EXPECT_TRUE(Has(output, "files x")) << output;
  EXPECT_TRUE(Has(output, "create Ok")) << output;
  EXPECT_TRUE(Has(output, "buckets bkt,fresh")) << output;
  EXPECT_TRUE(Has(output, "other project error Invalid credentials")) << output;
  EXPECT_TRUE(Has(output, "probe HTTP Code - 200")) << output;
  EXPECT_TRUE(Has(output, "probe Storage connection test succeeded")) << output;
  EXPECT_TRUE(Has(output, "done")) << output;
}

INSTANTIATE_TEST_SUITE_P(Schemes, GoogleCloudStorageCloudActionsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Https" : "Http";
                         });

}  // namespace

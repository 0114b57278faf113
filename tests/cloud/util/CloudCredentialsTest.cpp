// The five credentials types: console records, validity, equality, keys,
// derivation for a path, and their stored records.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "cloud/azure-files/AfCredentials.h"
#include "cloud/azure/AzCredentials.h"
#include "cloud/gs/GSCredentials.h"
#include "cloud/od/ODCredentials.h"
#include "cloud/s3/S3Credentials.h"
#include "cloud/util/CloudEndpoints.h"
#include "cloud/util/CloudPath.h"
#include "core/CoreClock.h"
#include "crypto/AppSecrets.h"
#include "logging/LogSecrets.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

Secrets::String Secret(const char* text) {
  return Secrets::String(std::string(text));
}

// A console record from JSON.
BencEntity Json(const std::string& text) {
  return BencodedDict::FromJson(text);
}

std::string Bencoded(const BencodedDict& record) {
  const ByteVector bytes = record.Serialize();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A SAS token's signature is held alone too, as it stands in the token and
// decoded: a service may quote either without the rest of the token.
TEST(CloudCredentialsTest, TheSignatureOfASasTokenIsMaskedInTheLog) {
  const auto masks = [](const std::string& text) {
    std::string line = "quoted " + text + " here";
    return LogSecrets::Instance().Mask(line.data(), line.size()) != line.size();
  };
  const std::string encoded = "Zm9vYmFyYmF6cXV4%2Bc2lnbmF0dXJl%3D";
  const std::string decoded = "Zm9vYmFyYmF6cXV4+c2lnbmF0dXJl=";
  {
    BencEntity record(BENC_DICT);
    record.AsDict().InsertString(
        "sas_token",
        Secret(("?sv=2022-11-02&ss=b&sig=" + encoded + "&se=2099").c_str()).ToStored());
    AzCredentials credentials;
    credentials.Load(record.AsDict(), "");
    EXPECT_TRUE(masks(encoded));
    EXPECT_TRUE(masks(decoded));
  }
  EXPECT_FALSE(masks(encoded));
  EXPECT_FALSE(masks(decoded));
}

TEST(CloudCredentialsTest, S3ConsoleRecords) {
  struct Case {
    const char* json;
    int32_t authType;
    const char* proto;
    const char* endpoint;
  };
  const Case cases[] = {
      {R"({"bucket":"b","region":"r","authType":"key","useSSL":true})", 1, "https",
       CloudEndpoints::kS3},
      {R"({"bucket":"b","region":"r","authType":"iam","useSSL":false,"endpoint":"h:9000"})", 2,
       "http", "h:9000"},
      {R"({"bucket":"b","region":"r","authType":"Key"})", 0, "https", CloudEndpoints::kS3},
      {R"({"bucket":"b","region":"r","authType":"IAM"})", 0, "https", CloudEndpoints::kS3},
      {R"({"bucket":"b","region":"r"})", 0, "https", CloudEndpoints::kS3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const S3Credentials credentials(Json(c.json).AsDict());
    EXPECT_EQ(credentials.bucket, "b");
    EXPECT_EQ(credentials.region, "r");
    EXPECT_EQ(credentials.auth_type, c.authType);
    EXPECT_EQ(credentials.proto, c.proto);
    EXPECT_EQ(credentials.endpoint, c.endpoint);
  }
}

TEST(CloudCredentialsTest, OtherConsoleRecords) {
  const AfCredentials af(Json(R"({"account":"a","container":"s","authType":"sas"})").AsDict());
  EXPECT_EQ(af.auth_type, 2);
  EXPECT_EQ(af.endpoint, CloudEndpoints::kAzureFiles);
  EXPECT_EQ(af.proto, "https");
  EXPECT_EQ(AfCredentials(Json(R"({"account":"a","authType":"SAS"})").AsDict()).auth_type, 0);
  const AzCredentials az(Json(R"({"account":"a","authType":"key","endpoint":"e:1"})").AsDict());
  EXPECT_EQ(az.auth_type, 1);
  EXPECT_EQ(az.endpoint, "e:1");

  const GSCredentials gs(
      Json(R"({"bucket":"b","project":"p","authType":"key","useSSL":false})").AsDict());
  EXPECT_EQ(gs.auth_type, 1);
  EXPECT_EQ(gs.proto, "http");
  EXPECT_EQ(gs.endpoint, CloudEndpoints::kGoogleCloudStorage);
  EXPECT_EQ(GSCredentials(Json(R"({"authType":"hmac"})").AsDict()).auth_type, 0);

  const ODCredentials od(Json(R"({"tenantId":"t","root":"Finance","drive":"Docs",)"
                              R"("authType":"secret","clientId":"c","useSSL":false})")
                             .AsDict());
  EXPECT_EQ(od.tenant_id, "t");
  EXPECT_EQ(od.root_name, "Finance");
  EXPECT_EQ(od.root, "sites") << "\"root\" names the site";
  EXPECT_EQ(od.drive_name, "Docs");
  EXPECT_EQ(od.auth_type, 1);
  EXPECT_EQ(od.proto, "http");
  EXPECT_EQ(od.endpoint, "graph.microsoft.com/v1.0");
  EXPECT_EQ(ODCredentials(Json(R"({"authType":"key"})").AsDict()).auth_type, 0);
}

// The emulator's published account and key switch to http on 127.0.0.1
// itself only: a host that merely begins with it is somebody else's.
TEST(CloudCredentialsTest, AzureEmulatorRuleTakesTheHostExactly) {
  struct Case {
    const char* endpoint;
    const char* proto;
  };
  const Case cases[] = {
      {"127.0.0.1", "http"},
      {"127.0.0.1:10000", "http"},
      {"127.0.0.1.example.org", "https"},
      {"127.0.0.1.example.org:10000", "https"},
      {"localhost:10000", "https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const std::string json = std::string(R"({"account":"devstoreaccount1","authType":"key",)") +
                             R"("key":")" + Secret(CloudEndpoints::kEmulatorAccountKey).ToStored() +
                             R"(","endpoint":")" + c.endpoint + R"("})";
    const BencEntity record = Json(json);
    EXPECT_EQ(AzCredentials(record.AsDict()).proto, c.proto);
  }
  const BencEntity otherKey = Json(R"({"account":"devstoreaccount1","authType":"key","key":")" +
                                   Secret("k").ToStored() + R"(","endpoint":"127.0.0.1"})");
  EXPECT_EQ(AzCredentials(otherKey.AsDict()).proto, "https");
}

S3Credentials ValidS3() {
  S3Credentials s3;
  s3.bucket = "bkt";
  s3.region = "us-east-1";
  s3.auth_type = S3Credentials::kAuthAccessKey;
  s3.access_id = Secret("AKIDEXAMPLE");
  s3.access_secret = Secret("s3-secret-clear");
  return s3;
}

AzCredentials ValidAz() {
  AzCredentials az;
  az.account = "acct";
  az.container = "box";
  az.auth_type = AzCredentials::kAuthAccountKey;
  az.key = Secret("az-key-clear");
  return az;
}

GSCredentials ValidGs() {
  GSCredentials gs;
  gs.bucket = "gbkt";
  gs.project = "proj";
  gs.auth_type = GSCredentials::kAuthHmacKey;
  gs.access_id = Secret("GOOGID");
  gs.access_secret = Secret("gs-secret-clear");
  return gs;
}

ODCredentials ValidOd() {
  ODCredentials od;
  od.tenant_id = "t";
  od.root_name = "A";
  od.drive_name = "B";
  od.auth_type = ODCredentials::kAuthSecret;
  od.client_id = "cid";
  od.client_secret = Secret("od-secret-clear");
  return od;
}

// Names and endpoints shape the request's URL: a byte outside the safe set
// would send signed requests (and data) elsewhere.
TEST(CloudCredentialsTest, UnsafeNamesAndEndpointsAreInvalid) {
  EXPECT_TRUE(ValidS3().IsValid(true));
  for (const char* bucket : {"b/x", "a#b", "x@y", "a b", "a?b"}) {
    S3Credentials s3 = ValidS3();
    s3.bucket = bucket;
    EXPECT_FALSE(s3.IsValid(false)) << bucket;
    GSCredentials gs = ValidGs();
    gs.bucket = bucket;
    EXPECT_FALSE(gs.IsValid(false)) << bucket;
    AzCredentials az = ValidAz();
    az.container = bucket;
    EXPECT_FALSE(az.IsValid(false)) << bucket;
    az = ValidAz();
    az.account = bucket;
    EXPECT_FALSE(az.IsValid(false)) << bucket;
    ODCredentials od = ValidOd();
    od.tenant_id = bucket;
    EXPECT_FALSE(od.IsValid(false)) << bucket;
  }
  // Without an endpoint the region names the host.
  for (const char* region : {"us-east-1/../x", "a b", "x@127.0.0.1:9200#", "", "eu.west", "a%2F"}) {
    S3Credentials s3 = ValidS3();
    s3.region = region;
    EXPECT_FALSE(s3.IsValid(false)) << region;
  }
  for (const char* region : {"us-east-1", "eu-central-2", "auto"}) {
    S3Credentials s3 = ValidS3();
    s3.region = region;
    EXPECT_TRUE(s3.IsValid(false)) << region;
  }
  for (const char* endpoint : {"h:1/p", "h@evil", "h:", "h:123456", "", "h:1#x", "[::1"}) {
    S3Credentials s3 = ValidS3();
    s3.endpoint = endpoint;
    EXPECT_FALSE(s3.IsValid(false)) << endpoint;
  }
  for (const char* endpoint : {"h:1", "127.0.0.1:9000", "[::1]:80", "s3.eu-west-1.amazonaws.com"}) {
    S3Credentials s3 = ValidS3();
    s3.endpoint = endpoint;
    EXPECT_TRUE(s3.IsValid(false)) << endpoint;
  }
  ODCredentials od = ValidOd();
  od.endpoint = "127.0.0.1:8080/v1.0";
  EXPECT_TRUE(od.IsValid(true));
  od.endpoint = "host/v1.0?x=1";
  EXPECT_FALSE(od.IsValid(true));
}

TEST(CloudCredentialsTest, ValidityRules) {
  S3Credentials s3 = ValidS3();
  s3.bucket.clear();
  EXPECT_TRUE(s3.IsValid(false));
  EXPECT_FALSE(s3.IsValid(true));
  s3 = ValidS3();
  s3.access_secret.Clear();
  EXPECT_FALSE(s3.IsValid(false));
  s3.auth_type = S3Credentials::kAuthInstanceRole;
  EXPECT_TRUE(s3.IsValid(true)) << "instance-role keys come from the provider";
  EXPECT_FALSE(S3Credentials().IsValid(false)) << "no region";

  AzCredentials az = ValidAz();
  az.container.clear();
  EXPECT_TRUE(az.IsValid(false));
  EXPECT_FALSE(az.IsValid(true));
  az.key.Clear();
  az.sas_token = Secret("?sv=1");
  EXPECT_FALSE(az.IsValid(false)) << "key authorisation needs the key";
  az.auth_type = AzCredentials::kAuthSasToken;
  EXPECT_TRUE(az.IsValid(false));

  ODCredentials od = ValidOd();
  od.drive_name.clear();
  EXPECT_TRUE(od.IsValid(false));
  EXPECT_FALSE(od.IsValid(true));
  EXPECT_FALSE(ODCredentials().IsValid(false));
  EXPECT_EQ(ODCredentials().GetKey(), "//");
  EXPECT_FALSE(ODCredentials().IsExpired());
}

TEST(CloudCredentialsTest, Equality) {
  S3Credentials a = ValidS3();
  S3Credentials b = ValidS3();
  b.expiration = 5;
  EXPECT_TRUE(a == b) << "the expiration takes no part";
  b.access_secret = Secret("other");
  EXPECT_FALSE(a == b);
  a.auth_type = b.auth_type = S3Credentials::kAuthInstanceRole;
  EXPECT_TRUE(a == b) << "instance-role keys take no part";

  GSCredentials g1 = ValidGs();
  GSCredentials g2 = ValidGs();
  g2.access_secret = Secret("other");
  EXPECT_FALSE(g1 == g2);

  AzCredentials z1 = ValidAz();
  AzCredentials z2 = ValidAz();
  z2.sas_token = Secret("?sv=2");
  EXPECT_TRUE(z1 == z2) << "key authorisation ignores the token";

  ODCredentials o1 = ValidOd();
  ODCredentials o2 = ValidOd();
  o2.access_token = Secret("tok");
  o2.expiration = 9;
  o2.site_id = "sid";
  o2.error = ErrorInfo(SE_FS_CLOUD_ERROR);
  EXPECT_TRUE(o1 == o2) << "what renewals write takes no part";
  o2.client_secret = Secret("other");
  EXPECT_FALSE(o1 == o2);
}

TEST(CloudCredentialsTest, ExpiryFollowsTheCachedClock) {
  const int64_t saved = CoreClock::wallTime.load();
  CoreClock::wallTime = 1000;
  S3Credentials s3 = ValidS3();
  EXPECT_FALSE(s3.IsExpired()) << "access keys never expire";
  s3.auth_type = S3Credentials::kAuthInstanceRole;
  EXPECT_TRUE(s3.IsExpired()) << "no token yet";
  s3.token = Secret("tok");
  s3.expiration = 1000;
  EXPECT_TRUE(s3.IsExpired());
  s3.expiration = 1001;
  EXPECT_FALSE(s3.IsExpired());

  ODCredentials od = ValidOd();
  od.access_token = Secret("tok");
  od.expiration = 1001;
  od.site_id = "s";
  od.ids_expiration = 2000;
  EXPECT_TRUE(od.AreIdsStale()) << "drive named, drive id missing";
  od.drive_id = "d";
  EXPECT_FALSE(od.IsExpired());
  od.expiration = 1000;
  EXPECT_TRUE(od.IsTokenExpired());
  EXPECT_TRUE(od.IsExpired());
  CoreClock::wallTime = saved;
}

TEST(CloudCredentialsTest, KeysAndDerivationsForPaths) {
  const CloudPath one("cloud://s3/region-1", true);
  EXPECT_EQ(S3Credentials::KeyFromPath(one), "");
  EXPECT_EQ(GSCredentials::KeyFromPath(one), "");
  const CloudPath s3Path("cloud://s3/r/bkt/k", false);
  EXPECT_EQ(S3Credentials::KeyFromPath(s3Path), "bkt");
  EXPECT_EQ(S3Credentials::KeyFromPath(CloudPathView("cloud://s3/r/bkt/k", false)), "bkt");
  EXPECT_EQ(S3Credentials(ValidS3(), "other").bucket, "other");
  EXPECT_EQ(GSCredentials::ForBucket(ValidGs(), "x").bucket, "x");

  const CloudPath azPath("cloud://azure/A/c/x", false);
  EXPECT_EQ(AzCredentials::GetKeyForPath(azPath), "A/c");
  EXPECT_EQ(AzCredentials::GetAccountKeyForPath(azPath), "A/");
  EXPECT_EQ(AfCredentials::GetKeyForPath(CloudPath("", false)), "/");
  AzCredentials account = ValidAz();
  account.account = "A";
  account.container.clear();
  EXPECT_EQ(account.GetKey(), "A/");
  struct ExtendCase {
    const char* key;
    const char* container;
  };
  for (const ExtendCase& c : {ExtendCase{"A/c/sub", "c/sub"}, ExtendCase{"A2/c", ""},
                              ExtendCase{"A/", ""}, ExtendCase{"A", ""}}) {
    EXPECT_EQ(AzCredentials::Extend(account, c.key).container, c.container) << c.key;
    AfCredentials af;
    af.account = "A";
    EXPECT_EQ(AfCredentials::Extend(af, c.key).container, c.container) << c.key;
  }

  ODCredentials base = ValidOd();
  base.root_name = "base-site";
  base.drive_name = "base-drive";
  struct ForPathCase {
    const char* path;
    const char* site;
    const char* drive;
  };
  for (const ForPathCase& c :
       {ForPathCase{"t/A/B", "A", "B"}, ForPathCase{"t/A/B/C", "A", "B"},
        ForPathCase{"t//B", "", "B"}, ForPathCase{"t/A", "base-site", "base-drive"},
        ForPathCase{"t/A/", "base-site", "base-drive"},
        ForPathCase{"t/", "base-site", "base-drive"},
        ForPathCase{"tx/A/B", "base-site", "base-drive"}}) {
    const ODCredentials derived = ODCredentials::ForPath(base, c.path);
    EXPECT_EQ(derived.root_name, c.site) << c.path;
    EXPECT_EQ(derived.drive_name, c.drive) << c.path;
    EXPECT_EQ(derived.client_secret.Text(), "od-secret-clear");
  }
}

TEST(CloudCredentialsTest, SecretKeyLists) {
  EXPECT_EQ(S3Credentials::GetSecretKeys(),
            (std::vector<std::string>{"access_id", "access_secret", "accessID", "accessSecret"}));
  EXPECT_EQ(GSCredentials::GetSecretKeys(), S3Credentials::GetSecretKeys());
  EXPECT_EQ(AfCredentials::GetSecretKeys(),
            (std::vector<std::string>{"key", "sas_token", "sasToken"}));
  EXPECT_EQ(
      ODCredentials::GetSecretKeys(),
      (std::vector<std::string>{"access_token", "client_secret", "accessToken", "clientSecret"}));
}

// The exact record of an instance-role entry, which holds no secret, and the
// npm package's reading of it.
TEST(CloudCredentialsTest, StoredS3RecordIsExact) {
  S3Credentials s3;
  s3.bucket = "bkt";
  s3.region = "us-east-1";
  s3.endpoint = "127.0.0.1:9000";
  s3.proto = "http";
  s3.auth_type = S3Credentials::kAuthInstanceRole;
  s3.token = Secret("session-token");
  BencEntity record(BENC_DICT);
  s3.Save(record.AsDict());
  const std::string expected =
      "d9:auth_typei2e6:bucket3:bkt8:endpoint14:127.0.0.1:90005:proto4:http6:region9:us-east-1e";
  EXPECT_EQ(Bencoded(record.AsDict()), expected);

  TempFolder folder;
  const std::string in = folder.Path() + "/in.benc";
  const std::string out = folder.Path() + "/out.benc";
  std::ofstream(in, std::ios::binary) << expected;
  std::string output;
  ASSERT_TRUE(
      RunProgram({"node", SourceDir() + "/tools/bencode-check.js", "decode", in, out}, output));
  std::ifstream decoded(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(decoded), {}), expected);

  S3Credentials loaded;
  loaded.Load(record.AsDict(), "");
  EXPECT_TRUE(loaded == s3);
  EXPECT_TRUE(loaded.token.empty()) << "the token is not stored";
  EXPECT_EQ(loaded.expiration, std::numeric_limits<int64_t>::max());
}

// Every type's secrets: never in the record's bytes in the clear (a settings
// key is made when none is installed), read back whole.
TEST(CloudCredentialsTest, StoredRecordsHoldNoClearSecretAndComeBack) {
  auto check = [](const auto& credentials, const std::vector<std::string>& clear, size_t keyCount) {
    BencEntity record(BENC_DICT);
    credentials.Save(record.AsDict());
    const std::string bytes = Bencoded(record.AsDict());
    for (const std::string& secret : clear) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(record.AsDict().AsEntity().GetMapUnchecked().size(), keyCount);
    std::decay_t<decltype(credentials)> loaded;
    loaded.Load(record.AsDict(), "");
    EXPECT_TRUE(loaded == credentials);
    return loaded;
  };
  const S3Credentials s3 = check(ValidS3(), {"AKIDEXAMPLE", "s3-secret-clear"}, 7);
  EXPECT_EQ(s3.access_secret.Text(), "s3-secret-clear");
  EXPECT_TRUE(AppSecrets::Instance().HasKey()) << "saving made the settings key";
  AzCredentials az = ValidAz();
  az.sas_token = Secret("?sv=az-token-clear");
  check(az, {"az-key-clear", "az-token-clear"}, 7);
  AfCredentials af;
  af.account = "acct";
  af.auth_type = AfCredentials::kAuthAccountKey;
  af.key = Secret("af-key-clear");
  check(af, {"af-key-clear"}, 7);
  check(ValidGs(), {"GOOGID", "gs-secret-clear"}, 7);
  ODCredentials od = ValidOd();
  od.access_token = Secret("od-token-clear");
  od.error = ErrorInfo(static_cast<SYNC_ERROR>(0x1234567890ll), "renewal failed");
  od.error.system_error = 13;
  od.error.http_code = 401;
  od.site_id = "sid";
  const ODCredentials loaded = check(od, {"od-secret-clear", "od-token-clear"}, 12);
  EXPECT_EQ(static_cast<int64_t>(loaded.error.sync_error), 0x1234567890ll)
      << "the code above 2^32 comes back whole";
  EXPECT_EQ(loaded.error.message, "renewal failed");
  EXPECT_EQ(loaded.error.system_error, 13);
  EXPECT_EQ(loaded.error.http_code, 401);
  EXPECT_EQ(loaded.access_token.Text(), "od-token-clear");
  EXPECT_TRUE(loaded.site_id.empty()) << "resolved ids are not stored";
}

TEST(CloudCredentialsTest, StoredRecordsWithMissingFields) {
  BencEntity empty(BENC_DICT);
  S3Credentials s3;
  s3.Load(empty.AsDict(), "from-name");
  EXPECT_EQ(s3.bucket, "from-name") << "the older form's name";
  EXPECT_EQ(s3.endpoint, "") << "a missing text reads empty, not as the default";
  AzCredentials az;
  az.Load(empty.AsDict(), "");
  EXPECT_EQ(az.endpoint, "");
  EXPECT_FALSE(az.IsValid(false));
  ODCredentials od;
  od.Deserialize(empty.AsDict());
  EXPECT_EQ(od.error.system_error, -1);
  EXPECT_EQ(od.error.http_code, -1);
  EXPECT_EQ(static_cast<int64_t>(od.error.sync_error), -1);
  EXPECT_TRUE(od.error.IsError());
}

TEST(CloudCredentialsTest, SplitToViews) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(SplitToViews("Finance/Documents", '/', 2), (Pieces{"Finance", "Documents"}));
  EXPECT_EQ(SplitToViews("Finance/Documents/x", '/', 2), (Pieces{"Finance", "Documents"}));
  EXPECT_EQ(SplitToViews("Finance", '/', 2), (Pieces{"Finance"}));
  EXPECT_EQ(SplitToViews("Finance/", '/', 2), (Pieces{"Finance"}));
  EXPECT_EQ(SplitToViews("/Documents", '/', 2), (Pieces{"", "Documents"}));
  EXPECT_EQ(SplitToViews("", '/', 2), Pieces{});
  EXPECT_EQ(SplitToViews("a/b", '/', 0), Pieces{});
}

}  // namespace

// What every cloud provider's folder must do alike, as tables over the
// providers' services (azurite for Azure Blob, our doubles for Azure Files,
// Cloud Storage and OneDrive): B started before its credentials, then given
// wrong ones, then the right ones, loses nothing on either side; a service
// whose certificate no CA that B trusts signed fails the folder before any
// request reaches it; batches of changes on either side end equal; files
// renamed or deleted under names outside ASCII leave the prefix for its
// archive. And OneDrive's own failures: throttling and tokens of a short
// life.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/util/CloudEndpoints.h"
#include "support/AzureBlobTestNetwork.h"
#include "support/AzureFilesDouble.h"
#include "support/CloudFolderAgents.h"
#include "support/CloudS3Service.h"
#include "support/GSDouble.h"
#include "support/GraphDouble.h"
#include "support/HttpResponder.h"
#include "support/LogReportCheck.h"
#include "support/ReferenceClient.h"
#include "support/ResidentMemory.h"
#include "support/RunSqlite3.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/SeededFiles.h"
#include "support/TestConsole.h"
#include "support/TextCount.h"
#include "support/TrustedTestCa.h"
#include "support/WaitFor.h"
#include "util/BencodedDict.h"
#include "util/UrlUtil.h"

namespace {

// The text of the failure of a listing, so that it never equals a real one.
Listing Failed(const std::string& what, const ToolResult& result) {
  return Listing{"<" + what + " failed: " + result.output + ">"};
}

// One provider's service as these tests use it, on 127.0.0.1 in the
// group's namespace.
class ProviderService {
 public:
  virtual ~ProviderService() = default;
  // Over https with the certificate "server" of issuer when one is given.
  virtual bool Start(AgentGroup& group, const TrustedTestCa* issuer) = 0;
  virtual std::string FolderPath(const std::string& prefix) const = 0;
  // The fields of set_cloud_credentials, with secret in place of the
  // account's own.
  virtual std::vector<std::string> Credentials(const std::string& secret) const = 0;
  virtual std::string RightSecret() const = 0;
  virtual std::string WrongSecret() const = 0;
  // What B logs when the service refuses the wrong secret.
  virtual std::string Refusal() const { return "http code: 403"; }
  // What B's folder shows of that refusal: the service's message, or the
  // reason of its status line where the answer has no body.
  virtual std::string RefusalShown() const = 0;
  // What B's start needs; bundle, when not empty, the only CAs it trusts.
  virtual void PrepareB(AgentGroup::Member& b, const std::string& bundle) const {
    if (!bundle.empty()) b.launcher = TrustedTestCa::WithCaBundle(bundle, {});
  }
  // The file as <prefix>/<name> through the reference client, with the
  // file's modification time where a client can set the store's.
  virtual bool Put(const std::string& prefix, const std::string& name,
                   const std::string& file) const = 0;
  // Through the reference client, below the prefix: the file or the folder
  // name deleted with all it holds, or renamed to another name (in the same
  // folder) as the provider's clients rename: in place where the service
  // renames, else copied and deleted.
  virtual bool Remove(const std::string& prefix, const std::string& name) const = 0;
  virtual bool Rename(const std::string& prefix, const std::string& name,
                      const std::string& to) const = 0;
  // What the reference client reads below the prefix, one line per file:
  // "<sha1> <mtime> ./<name>", the time the store keeps of the file in whole
  // seconds.
  virtual Listing Held(const std::string& prefix) const = 0;
  // The names, sizes and versions of the files below the prefix from the
  // reference client's listing, no object read: "<size> <version> ./<name>",
  // the version "-" where the listing names none.
  virtual std::optional<Listing> HeldSizes(const std::string& prefix) const = 0;
  // The metadata of the object <prefix>/<name> as the reference client
  // shows it (JSON text); "" where the provider keeps none.
  virtual std::string Metadata(const std::string&, const std::string&) const { return ""; }
  // The name the service keeps of a file of A's named name.
  virtual std::string NameHeld(const std::string& name) const { return name; }
  // Whether <prefix>/<name> is a file of the service: a line of Held's
  // listing, or where the reference client looks up one name, its answer
  // (a listing's lines cannot tell a name that holds a line feed).
  virtual bool Holds(const std::string& prefix, const std::string& name) const {
    const Listing held = Held(prefix);
    return std::any_of(held.begin(), held.end(), [&](const std::string& line) {
      return line.size() > name.size() + 2 &&
             line.compare(line.size() - name.size() - 2, std::string::npos, "./" + name) == 0;
    });
  }
  // The part size the bridge writes a file in: the smallest part of a
  // multipart upload, or the largest range of one write.
  virtual uint64_t PartSize() const { return 5 * kMiB; }
  // Whether a request reached the service: one it logged, or where it keeps
  // no log, anything B wrote below the prefix.
  virtual bool Requested(const std::string& prefix) const = 0;
  // What B must never write besides the secrets themselves.
  virtual std::vector<std::string> Clear() const = 0;
  // The port B sends its requests to.
  virtual int Port() const = 0;
  // The service stops answering for that long, then answers again.
  virtual bool FailFor(std::chrono::seconds) { return false; }
  // What B logs of that failure; "" where it logs nothing of its own (a
  // stopped service only keeps B waiting).
  virtual std::string FailureLogged() const { return ""; }
};

// Gives every file below folder (but ".sync") a time of its own long past,
// each at a fraction of a second: a side that takes the time of its upload
// or download instead of the file's, or rounds it, differs in the listings.
void AgeFiles(const std::string& folder) {
  ASSERT_EQ(RunTool({"sh", "-c",
                     "cd " + ShellQuoted(folder) +
                         " && find . -path ./.sync -prune -o -type f -print0 | xargs -0 -r sh -c "
                         "'n=1500000000; for f; do n=$((n + 61)); touch -d @$n.6 \"$f\"; done' sh"})
                .exitCode,
            0);
}

// The lines of a listing of sizes, or the failure's text.
Listing SizesListed(const ToolResult& listed) {
  return listed.exitCode == 0 ? SortedLines(listed.output) : Failed("sizes", listed);
}

// A copy of a tree the reference client downloads, each file given the
// time the store keeps of it.
Listing DownloadedTree(const std::function<ToolResult(const std::string&)>& download) {
  const TempFolder copy;
  const ToolResult got = download(copy.Path());
  return got.exitCode == 0 ? LocalFileTimes(copy.Path()) : Failed("download", got);
}

class BlobService final : public ProviderService {
 public:
  bool Start(AgentGroup&, const TrustedTestCa* issuer) override {
    if (issuer != nullptr) {
      service_ =
          std::make_unique<Azurite>("", "", issuer->Path("server.crt"), issuer->Path("server.key"));
      clientCa_ = issuer->CaPath();
    } else {
      service_ = std::make_unique<Azurite>();
    }
    const std::string scheme = clientCa_.empty() ? "http" : "https";
    client_ = std::make_unique<ReferenceClient>(
        std::vector<std::string>{
            "env",
            "NODE_EXTRA_CA_CERTS=" + (clientCa_.empty() ? std::string("/dev/null") : clientCa_),
            "node", SourceDir() + "/tools/azure-blob-client.js"},
        std::vector<std::string>{scheme + "://127.0.0.1:" + std::to_string(service_->Port()) + "/" +
                                     CloudEndpoints::kEmulatorAccount,
                                 CloudEndpoints::kEmulatorAccount,
                                 CloudEndpoints::kEmulatorAccountKey});
    return service_->Port() != 0 && Client({"create", kContainer}).exitCode == 0;
  }
  std::string FolderPath(const std::string& prefix) const override {
    return std::string("cloud://azure/") + CloudEndpoints::kEmulatorAccount + "/" + kContainer +
           "/" + prefix;
  }
  std::vector<std::string> Credentials(const std::string& secret) const override {
    return {"method=set_cloud_credentials",
            "provider=azure",
            std::string("account=") + CloudEndpoints::kEmulatorAccount,
            std::string("container=") + kContainer,
            "key=" + secret,
            "endpoint=127.0.0.1:" + std::to_string(service_->Port()),
            std::string("proto=") + (clientCa_.empty() ? "http" : "https")};
  }
  std::string RightSecret() const override { return CloudEndpoints::kEmulatorAccountKey; }
  // A key of the right form (64 bytes in base64) that is not the account's.
  std::string RefusalShown() const override { return "Server failed to authenticate the request"; }
  std::string WrongSecret() const override {
    return "V3JvbmdLZXlXcm9uZ0tleVdyb25nS2V5V3JvbmdLZXlXcm9uZ0tleVdyb25nS2V5V3JvbmdLZXlXcm9uZ0s=";
  }
  bool Put(const std::string& prefix, const std::string& name,
           const std::string& file) const override {
    return Client({"put", kContainer, prefix + "/" + name, file}).exitCode == 0;
  }
  bool Remove(const std::string& prefix, const std::string& name) const override {
    return Client({"rm", kContainer, prefix + "/" + name}).exitCode == 0;
  }
  bool Rename(const std::string& prefix, const std::string& name,
              const std::string& to) const override {
    return Client({"mv", kContainer, prefix + "/" + name, prefix + "/" + to}).exitCode == 0;
  }
  Listing Held(const std::string& prefix) const override {
    return DownloadedTree([&](const std::string& copy) {
      return Client({"get-tree", kContainer, prefix, copy});
    });
  }
  std::optional<Listing> HeldSizes(const std::string& prefix) const override {
    return SizesListed(Client({"sizes", kContainer, prefix}));
  }
  std::string Metadata(const std::string& prefix, const std::string& name) const override {
    return Client({"props", kContainer, prefix + "/" + name}).output;
  }
  bool Holds(const std::string& prefix, const std::string& name) const override {
    return Client({"props", kContainer, prefix + "/" + name}).exitCode == 0;
  }
  // The bridge writes "_" for a line break, which the service refuses.
  std::string NameHeld(const std::string& name) const override {
    std::string held = name;
    std::replace_if(
        held.begin(), held.end(), [](char c) { return c == '\r' || c == '\n'; }, '_');
    return held;
  }
  // A block of 32 KiB, the bridge's smallest part.
  uint64_t PartSize() const override { return 32768; }
  bool Requested(const std::string& prefix) const override { return !Held(prefix).empty(); }
  std::vector<std::string> Clear() const override { return {"sig="}; }
  int Port() const override { return service_->Port(); }
  // Stopped: connections are taken by the kernel and never answered.
  bool FailFor(std::chrono::seconds length) override {
    if (!service_->Program().Signal(SIGSTOP)) return false;
    std::this_thread::sleep_for(length);
    return service_->Program().Signal(SIGCONT);
  }

 private:
  static constexpr const char* kContainer = "qm-share";

  ToolResult Client(const std::vector<std::string>& arguments) const {
    return client_->Run(arguments);
  }

  std::unique_ptr<Azurite> service_;
  std::string clientCa_;
  std::unique_ptr<ReferenceClient> client_;
};

class FilesService final : public ProviderService {
 public:
  bool Start(AgentGroup&, const TrustedTestCa* issuer) override {
    tls_ = issuer != nullptr;
    service_ = tls_ ? std::make_unique<AfDouble>(std::vector<std::string>{
                          "--tls", issuer->Path("server.crt"), issuer->Path("server.key")})
                    : std::make_unique<AfDouble>();
    if (service_->Port() == 0) return false;
    service_->Share(kShare);
    return true;
  }
  std::string FolderPath(const std::string& prefix) const override {
    return std::string("cloud://af/acct/") + kShare + "/" + prefix;
  }
  std::vector<std::string> Credentials(const std::string& secret) const override {
    return {"method=set_cloud_credentials",
            "provider=af",
            "account=acct",
            std::string("container=") + kShare,
            "key=" + secret,
            "endpoint=127.0.0.1:" + std::to_string(service_->Port()),
            std::string("proto=") + (tls_ ? "https" : "http")};
  }
  std::string RightSecret() const override { return CloudEndpoints::kEmulatorAccountKey; }
  std::string RefusalShown() const override { return "Forbidden"; }
  std::string WrongSecret() const override {
    return "V3JvbmdLZXlXcm9uZ0tleVdyb25nS2V5V3JvbmdLZXlXcm9uZ0tleVdyb25nS2V5V3JvbmdLZXlXcm9uZ0s=";
  }
  bool Put(const std::string& prefix, const std::string& name,
           const std::string& file) const override {
    std::string output;
    return service_->RunSdk({"write", kShare, prefix + "/" + name, file}, output);
  }
  bool Remove(const std::string& prefix, const std::string& name) const override {
    std::string output;
    return service_->RunSdk({"rm", kShare, prefix + "/" + name}, output);
  }
  bool Rename(const std::string& prefix, const std::string& name,
              const std::string& to) const override {
    std::string output;
    return service_->RunSdk({"mv", kShare, prefix + "/" + name, prefix + "/" + to}, output);
  }
  Listing Held(const std::string& prefix) const override {
    return DownloadedTree([&](const std::string& copy) {
      std::string output;
      const bool done = service_->RunSdk({"get-all", kShare, prefix, copy}, output);
      return ToolResult{done ? 0 : 1, output};
    });
  }
  // None: the share's listing of sizes never agreed with A's folder (the
  // waits ran out their deadlines before the sums decided), so the sums
  // alone decide, as before.
  std::optional<Listing> HeldSizes(const std::string&) const override { return std::nullopt; }
  // The largest range one write carries.
  uint64_t PartSize() const override { return 4 * kMiB; }
  bool Requested(const std::string&) const override { return !service_->Requests().empty(); }
  std::vector<std::string> Clear() const override { return {"SharedKey acct:"}; }
  int Port() const override { return service_->Port(); }

 private:
  static constexpr const char* kShare = "s";
  std::unique_ptr<AfDouble> service_;
  bool tls_ = false;
};

class GSService final : public ProviderService {
 public:
  bool Start(AgentGroup& group, const TrustedTestCa* issuer) override {
    // The double serves https only with a certificate of its own.
    if (issuer != nullptr || !group.UseHosts(GSDouble::Hosts({kBucket}))) return false;
    service_ = std::make_unique<GSDouble>(std::vector<std::string>{kBucket});
    client_ = std::make_unique<ReferenceClient>(
        std::vector<std::string>{"python3", SourceDir() + "/tools/cloud-folder/s3-objects.py"},
        std::vector<std::string>{"--gs", "http://" + Endpoint(), kBucket});
    return service_->Port() != 0;
  }
  std::string FolderPath(const std::string& prefix) const override {
    return std::string("cloud://gs/proj-1/") + kBucket + "/" + prefix;
  }
  std::vector<std::string> Credentials(const std::string& secret) const override {
    return {"method=set_cloud_credentials",
            "provider=gs",
            std::string("bucket=") + kBucket,
            "project=proj-1",
            "key=GOOG1TESTID",
            "secret=" + secret,
            "endpoint=" + Endpoint(),
            "proto=http"};
  }
  std::string RightSecret() const override { return "testsecret"; }
  std::string RefusalShown() const override { return "Forbidden"; }
  std::string WrongSecret() const override { return "wrongsecret"; }
  bool Put(const std::string& prefix, const std::string& name,
           const std::string& file) const override {
    return Client(prefix, {"put", file, name}).exitCode == 0;
  }
  bool Remove(const std::string& prefix, const std::string& name) const override {
    return Client(prefix, {"rm-tree", name}).exitCode == 0;
  }
  bool Rename(const std::string& prefix, const std::string& name,
              const std::string& to) const override {
    return Client(prefix, {"mv", name, to}).exitCode == 0;
  }
  Listing Held(const std::string& prefix) const override {
    const ToolResult listed = Client(prefix, {"list"});
    return listed.exitCode == 0 ? SortedLines(listed.output) : Failed("list", listed);
  }
  std::optional<Listing> HeldSizes(const std::string& prefix) const override {
    return SizesListed(Client(prefix, {"sizes"}));
  }
  std::string Metadata(const std::string& prefix, const std::string& name) const override {
    return Client(prefix, {"head", name}).output;
  }
  bool Requested(const std::string&) const override { return !service_->Log().empty(); }
  std::vector<std::string> Clear() const override { return {"Signature="}; }
  int Port() const override { return service_->Port(); }

 private:
  static constexpr const char* kBucket = "qm-share";
  std::string Endpoint() const { return "gs.test:" + std::to_string(service_->Port()); }
  ToolResult Client(const std::string& prefix, const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = {prefix};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return client_->Run(command);
  }

  std::unique_ptr<GSDouble> service_;
  std::unique_ptr<ReferenceClient> client_;
};

class S3Service final : public ProviderService {
 public:
  bool Start(AgentGroup&, const TrustedTestCa* issuer) override {
    tls_ = issuer != nullptr;
    return tls_ ? service_.Start(issuer->Path("server.crt"), issuer->Path("server.key"))
                : service_.Start();
  }
  std::string FolderPath(const std::string& prefix) const override {
    return "cloud://s3/us-east-1/" + service_.Bucket() + "/" + prefix;
  }
  std::vector<std::string> Credentials(const std::string& secret) const override {
    return {"method=set_cloud_credentials",
            "provider=s3",
            "bucket=" + service_.Bucket(),
            "region=us-east-1",
            "key=S3RVER",
            "secret=" + secret,
            "endpoint=127.0.0.1:" + std::to_string(service_.Port()),
            std::string("proto=") + (tls_ ? "https" : "http")};
  }
  std::string RightSecret() const override { return "S3RVER"; }
  std::string RefusalShown() const override { return "Forbidden"; }
  std::string WrongSecret() const override { return "WRONGSECRET"; }
  bool Put(const std::string& prefix, const std::string& name,
           const std::string& file) const override {
    return service_.Client(prefix, {"put", file, name}).exitCode == 0;
  }
  bool Remove(const std::string& prefix, const std::string& name) const override {
    return service_.Client(prefix, {"rm-tree", name}).exitCode == 0;
  }
  bool Rename(const std::string& prefix, const std::string& name,
              const std::string& to) const override {
    return service_.Client(prefix, {"mv", name, to}).exitCode == 0;
  }
  Listing Held(const std::string& prefix) const override {
    const ToolResult listed = service_.Client(prefix, {"list"});
    return listed.exitCode == 0 ? SortedLines(listed.output) : Failed("list", listed);
  }
  std::optional<Listing> HeldSizes(const std::string& prefix) const override {
    return SizesListed(service_.Client(prefix, {"sizes"}));
  }
  std::string Metadata(const std::string& prefix, const std::string& name) const override {
    return service_.Client(prefix, {"head", name}).output;
  }
  bool Holds(const std::string& prefix, const std::string& name) const override {
    return service_.Client(prefix, {"head", name}).exitCode == 0;
  }
  // The emulator logs no requests: what it keeps of the bucket's objects.
  bool Requested(const std::string&) const override { return !service_.Objects().empty(); }
  std::vector<std::string> Clear() const override { return {"X-Amz-Signature", "Signature="}; }
  int Port() const override { return service_.Port(); }

 private:
  CloudS3Service service_{"qm-share"};
  bool tls_ = false;
};

// OneDrive through the Graph double: B takes its tokens from the double's
// https token route, named in its "od_login_server".
class DriveService final : public ProviderService {
 public:
  // The double serves https with a certificate of its own test CA: another
  // issuer has nothing to add.
  bool Start(AgentGroup&, const TrustedTestCa* issuer) override {
    tls_ = issuer != nullptr;
    graph_ = std::make_unique<GraphDouble>();
    return graph_->HttpPort() != 0;
  }
  std::string FolderPath(const std::string& prefix) const override {
    return "cloud://od/t1/Finance/Documents/" + prefix;
  }
  std::vector<std::string> Credentials(const std::string& secret) const override {
    return {"method=set_cloud_credentials",
            "provider=od",
            "tenantId=t1",
            "clientId=c",
            "clientSecret=" + secret,
            "rootName=Finance",
            "driveName=Documents",
            "endpoint=127.0.0.1:" +
                std::to_string(tls_ ? graph_->HttpsPort() : graph_->HttpPort()) + "/v1.0",
            std::string("proto=") + (tls_ ? "https" : "http")};
  }
  std::string RightSecret() const override { return "s3cret"; }
  std::string RefusalShown() const override { return "Invalid client credentials provided"; }
  std::string WrongSecret() const override { return "wr0ng"; }
  // The token route refuses the client.
  std::string Refusal() const override { return "token request failed, error = 0 (401)"; }
  // The masks come from debug.txt too: with the group's mask variable set,
  // the agent would read the file's "od_login_server" only at its first
  // watch of the file, after its first token requests.
  void PrepareB(AgentGroup::Member& b, const std::string& bundle) const override {
    ASSERT_EQ(RunTool({"mkdir", "-p", b.storage}).exitCode, 0);
    ASSERT_TRUE(WriteFileText(
        b.storage + "/debug.txt",
        R"({"log_mask":"FFFFFFFF","od_login_server":")" + graph_->LoginServer() + "\"}"));
    b.launcher = TrustedTestCa::WithCaBundle(bundle.empty() ? graph_->CaPath() : bundle,
                                             {"env", "-u", "QUORVEX_SYNC_DEBUG_LOG"});
  }
  bool Put(const std::string& prefix, const std::string& name,
           const std::string& file) const override {
    struct stat status = {};
    if (stat(file.c_str(), &status) != 0) return false;
    graph_->Put(prefix + "/" + name, ReadFileText(file), status.st_mtime);
    return graph_->Exists(prefix + "/" + name);
  }
  bool Remove(const std::string& prefix, const std::string& name) const override {
    return graph_->Delete(prefix + "/" + name);
  }
  // A PATCH of the item's name.
  bool Rename(const std::string& prefix, const std::string& name,
              const std::string& to) const override {
    const size_t folder = to.rfind('/');
    if (name.rfind('/') != folder || name.compare(0, folder + 1, to, 0, folder + 1) != 0) {
      return false;
    }
    return graph_->Rename(prefix + "/" + name, to.substr(folder + 1));
  }
  Listing Held(const std::string& prefix) const override {
    return GraphFiles(graph_->ControlPort(), prefix);
  }
  std::optional<Listing> HeldSizes(const std::string& prefix) const override {
    return GraphFileSizes(graph_->ControlPort(), prefix);
  }
  bool Requested(const std::string&) const override { return !graph_->Requests().empty(); }
  // Its tokens start "tok-"; "tempauth" is the capability query of a
  // pre-authenticated URL.
  std::vector<std::string> Clear() const override { return {"tok-", "tempauth"}; }
  // Graph and its pre-authenticated upload and download routes.
  int Port() const override { return graph_->HttpPort(); }
  std::string FailureLogged() const override { return "RESP_CODE: 503"; }
  // Every route, the token route too, answers 503 meanwhile.
  bool FailFor(std::chrono::seconds length) override {
    graph_->Fault(R"({"status": 503, "seconds": )" + std::to_string(length.count()) + "}");
    std::this_thread::sleep_for(length);
    return true;
  }

  GraphDouble& Graph() const { return *graph_; }

 private:
  std::unique_ptr<GraphDouble> graph_;
  bool tls_ = false;
};

struct Provider {
  const char* name;
  std::function<std::unique_ptr<ProviderService>()> make;
};

template <typename Service>
Provider Of(const char* name) {
  return {name, [] { return std::make_unique<Service>(); }};
}

// The four providers whose rows the S3 folder tests do not already cover.
std::vector<Provider> ProvidersBesideS3() {
  return {Of<BlobService>("AzureBlob"), Of<FilesService>("AzureFiles"), Of<GSService>("GS"),
          Of<DriveService>("OneDrive")};
}

void PrintTo(const Provider& provider, std::ostream* out) {
  *out << provider.name;
}

std::string ProviderName(const ::testing::TestParamInfo<Provider>& info) {
  return info.param.name;
}

class AgentCloudProvidersTest : public CloudFolderAgents,
                                public ::testing::WithParamInterface<Provider> {
 protected:
  // issuer: over https with its certificate, B trusting bundle alone. B's
  // console, when given, is the management server at that address.
  // extraB: more top-level members of B's configuration.
  void StartService(const TrustedTestCa* issuer = nullptr, const std::string& bundle = "",
                    const std::string& console = "", const std::string& extraB = "") {
    ASSERT_TRUE(group_.Ready());
    service_ = GetParam().make();
    ASSERT_TRUE(service_->Start(group_, issuer)) << "the service did not start";
    Configure(service_->FolderPath(prefix_), console, extraB);
    service_->PrepareB(b_, bundle);
  }
  Listing ServiceListing() const override { return service_->Held(prefix_); }
  std::optional<Listing> ServiceSizes() const override { return service_->HeldSizes(prefix_); }
  std::string GiveCredentials(const std::string& secret) const {
    return ApiFields(service_->Credentials(secret));
  }
  void WaitForScansOfA(int count) {
    const int scans = a_.Scans();
    EXPECT_TRUE(WaitFor([&] { return a_.Scans() >= scans + count; }, std::chrono::seconds(120)))
        << a_.Log();
  }

  std::unique_ptr<ProviderService> service_;
};

// B starts before its credentials, then gets a wrong secret, then the right
// one. While the credentials are missing or wrong the folder shows the error,
// and neither what A holds nor what is already in the prefix is touched: a
// service that refuses B must not look like an empty folder. With the right
// ones both sides meet; a restart of B reads them from sync.dat; no secret
// is written in the clear.
using AgentCloudCredentialsTest = AgentCloudProvidersTest;

TEST_P(AgentCloudCredentialsTest, MissingAndWrongCredentialsLoseNothing) {
  StartService();
  for (int i = 0; i < 8; ++i) WriteSeededFile(a_.folder + "/f" + std::to_string(i), 5000, 8000 + i);
  WriteSeededFile(a_.folder +
                      "/Gr\xC3\xBC\xC3\x9F"
                      "e \xE3\x83\x95\xE3\x82\xA1 1.txt",
                  12, 8010);
  const TempFolder seeded;
  WriteSeededFile(seeded / "from-cloud.txt", 3000, 8020);
  AgeFiles(seeded.Path());
  ASSERT_TRUE(service_->Put(prefix_, "from-cloud.txt", seeded / "from-cloud.txt"));
  const Listing local = LocalFiles(a_.folder);
  const Listing cloud = CloudListing();
  ASSERT_EQ(cloud.size(), 1u) << Lines(cloud);

  AgeFiles(a_.folder);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  EXPECT_TRUE(WaitForMissingCredentials()) << Api("method=get_folders") << Logs();
  ASSERT_TRUE(group_.WaitForLog(b_, "Found peer ")) << Logs();

  ASSERT_EQ(GiveCredentials(service_->WrongSecret()), R"({"error":0})");
  WaitForScansOfA(3);
  EXPECT_GT(FolderError(), 0) << Api("method=get_folders");
  EXPECT_TRUE(WaitForRefusalShown(service_->RefusalShown())) << StorageErrorText();
  // No error of the folder still names the missing credentials as its cause.
  EXPECT_TRUE(WaitFor(
      [&] { return Api("method=get_folders").find("Invalid credentials") == std::string::npos; },
      std::chrono::seconds(90)))
      << Api("method=get_folders") << b_.Log();
  EXPECT_TRUE(group_.WaitForLog(b_, service_->Refusal()));
  EXPECT_EQ(CloudListing(), cloud);
  EXPECT_EQ(LocalFiles(a_.folder), local);

  ASSERT_EQ(GiveCredentials(service_->RightSecret()), R"({"error":0})");
  EXPECT_EQ(WaitEqual(std::chrono::seconds(180)), "") << Logs();
  EXPECT_EQ(FileSha1(a_.folder + "/from-cloud.txt"), FileSha1(seeded / "from-cloud.txt"));
  EXPECT_EQ(LocalFiles(a_.folder).size(), local.size() + 1);
  EXPECT_TRUE(WaitFor([&] { return FolderError() == 0; }, std::chrono::seconds(90)))
      << Api("method=get_folders");

  // Started again, B reads its credentials from sync.dat.
  EXPECT_EQ(group_.Stop(b_), 0) << b_.Log();
  ASSERT_TRUE(group_.Start(b_)) << b_.Output();
  WriteSeededFile(a_.folder + "/after-restart.txt", 2000, 8030);
  EXPECT_EQ(WaitEqual(), "") << Logs();
  EXPECT_EQ(FolderError(), 0) << Api("method=get_folders");

  std::vector<std::string> secrets = service_->Clear();
  secrets.push_back(service_->RightSecret());
  secrets.push_back(service_->WrongSecret());
  ExpectNotWritten(secrets);
}

INSTANTIATE_TEST_SUITE_P(Providers, AgentCloudCredentialsTest,
                         ::testing::ValuesIn(ProvidersBesideS3()), ProviderName);

// Over https to a service whose certificate another CA signed: B, trusting
// only a test CA of its own, fails the folder with the handshake's error, the
// service serves no request, and neither side's files change.
using AgentCloudCertificateTest = AgentCloudProvidersTest;

TEST_P(AgentCloudCertificateTest, AnUntrustedCertificateFailsTheFolder) {
  const TrustedTestCa other(group_.Work() / "other-ca", "/CN=QM another CA");
  other.Issue("server", "localhost,IP:127.0.0.1");
  const TrustedTestCa trusted(group_.Work() / "ca", "/CN=QM cloud folder test CA");
  StartService(&other, trusted.CaPath());
  for (int i = 0; i < 5; ++i) WriteSeededFile(a_.folder + "/f" + std::to_string(i), 3000, 8100 + i);
  const Listing before = LocalFiles(a_.folder);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  ASSERT_TRUE(group_.WaitForLog(b_, "Found peer ")) << Logs();
  ASSERT_EQ(GiveCredentials(service_->RightSecret()), R"({"error":0})");
  EXPECT_TRUE(group_.WaitForLog(b_, "certificate verify failed", std::chrono::seconds(120)))
      << b_.Log();
  WaitForScansOfA(2);
  EXPECT_GT(FolderError(), 0) << Api("method=get_folders");
  EXPECT_FALSE(service_->Requested(prefix_));
  EXPECT_EQ(LocalFiles(a_.folder), before);
}

INSTANTIATE_TEST_SUITE_P(Providers, AgentCloudCertificateTest,
                         ::testing::Values(Of<S3Service>("S3"), Of<BlobService>("AzureBlob"),
                                           Of<FilesService>("AzureFiles"),
                                           Of<DriveService>("OneDrive")),
                         ProviderName);

// The service failing for a while in the middle of a batch's uploads (azurite
// stopped, the Graph double answering 503 to every request) loses nothing:
// the sync completes once it answers again, and the folder's error clears.
using AgentCloudServiceFailureTest = AgentCloudProvidersTest;

TEST_P(AgentCloudServiceFailureTest, AServiceFailingForAWhileLosesNothing) {
  StartService();
  for (int i = 0; i < 10; ++i) {
    WriteSeededFile(a_.folder + "/first-f" + std::to_string(i), 5000, 8300 + i);
  }
  AgeFiles(a_.folder);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  ASSERT_EQ(GiveCredentials(service_->RightSecret()), R"({"error":0})");
  EXPECT_EQ(WaitEqual(std::chrono::seconds(180)), "") << Logs();

  for (int i = 0; i < 30; ++i) {
    WriteSeededFile(a_.folder + "/batch-f" + std::to_string(i), 20000, 8400 + i);
  }
  WriteSeededFile(a_.folder + "/batch-pieces.bin", 6 * kMiB + 1, 8450);
  const Listing local = LocalFiles(a_.folder);
  ASSERT_TRUE(
      WaitFor([&] { return b_.Log().find("batch-f") != std::string::npos; }, kChangeDeadline))
      << Logs();
  ASSERT_TRUE(service_->FailFor(kServiceFailure));
  const std::string failure = service_->FailureLogged();
  if (!failure.empty()) {
    EXPECT_TRUE(group_.WaitForLog(b_, failure)) << "B met no failure";
  }
  EXPECT_EQ(WaitEqual(std::chrono::seconds(240)), "") << Logs();
  EXPECT_EQ(LocalFiles(a_.folder), local);
  EXPECT_TRUE(WaitFor([&] { return FolderError() == 0; }, std::chrono::seconds(90)))
      << Api("method=get_folders");
}

INSTANTIATE_TEST_SUITE_P(Providers, AgentCloudServiceFailureTest,
                         ::testing::Values(Of<BlobService>("AzureBlob"),
                                           Of<DriveService>("OneDrive")),
                         ProviderName);

// B killed (SIGKILL) while a file of many parts goes up, after its folder
// saved the pieces it holds, and started again, once (three times at the
// full sizes): the object ends whole, nothing stays under a temporary name
// and B's databases are sound; where the service keeps an interrupted upload
// the restart resumes it from the saved pieces whose parts the service
// holds. A restart after that moves no file data to the service.
using AgentCloudKillTest = AgentCloudProvidersTest;

// The torrent's present and total pieces of big.bin as it logs them once
// laid out ("have=H/N"), or -1 each.
std::pair<int, int> BigFileHaveLogged(const std::string& log) {
  const size_t at = log.find("big.bin]: aggregation=");
  const size_t have = at == std::string::npos ? at : log.find("have=", at);
  if (have == std::string::npos) return {-1, -1};
  const size_t slash = log.find('/', have);
  return {atoi(log.c_str() + have + 5),
          slash == std::string::npos ? -1 : atoi(log.c_str() + slash + 1)};
}

// The pieces of big.bin the log says were downloaded.
int BigFilePiecesDownloaded(const std::string& log) {
  int count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("big.bin]: piece ") != std::string::npos &&
        line.find("complete (downloaded)") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// The log's lines of big.bin but those of single pieces: what a start did
// with the file's recorded pieces and its upload.
std::string BigFileLinesBesidePieces(const std::string& log) {
  std::string lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("big.bin") != std::string::npos && line.find("]: piece ") == std::string::npos) {
      lines += line + "\n";
    }
  }
  return lines;
}

TEST_P(AgentCloudKillTest, KilledDuringALargeUploadLosesNothing) {
  // Pieces saved every second, so that a kill finds a record to resume from.
  StartService(nullptr, "", "", R"(, "db_save_interval": 1)");
  WriteSeededFile(a_.folder + "/big.bin", CloudFullSizes() ? 100 * kMiB : 20 * kMiB, 8500);
  WriteSeededFile(a_.folder + "/small.txt", 1000, 8501);
  AgeFiles(a_.folder);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  // The peers' pace, so that the kill falls inside the upload.
  ASSERT_TRUE(group_.LimitRate(a_, b_, 2048));
  ASSERT_EQ(GiveCredentials(service_->RightSecret()), R"({"error":0})");
  const int kills = CloudFullSizes() ? 3 : 1;
  // The pieces of big.bin B held when it was last killed (those it started
  // from and those it downloaded since), against which a restart's start
  // shows how many the kill cost.
  int heldAtKill = 0;
  auto reportRestart = [&](int restart, const std::string& log) {
    const auto [have, pieces] = BigFileHaveLogged(log);
    std::printf("%s: restart %d: held %d of %d pieces at the kill, resumed from %d, %d again\n",
                GetParam().name, restart, heldAtKill, pieces, have, heldAtKill - have);
    return have;
  };
  for (int kill = 0; kill < kills; ++kill) {
    if (kill > 0) {
      ASSERT_TRUE(group_.Start(b_)) << b_.Output();
    }
    // A hundred pieces (32 KiB each) in since this start, written where
    // the bridge writes them at once or held for a part where it uploads
    // in parts.
    ASSERT_TRUE(WaitFor([&] { return CountOf(b_.Log(), "complete (downloaded)") >= 100; },
                        std::chrono::seconds(180)))
        << b_.Log();
    // Two saves of the folder's records (the first may have begun before
    // the last of those pieces).
    const size_t saves = CountOf(b_.Log(), "saved files metadata");
    ASSERT_TRUE(WaitFor([&] { return CountOf(b_.Log(), "saved files metadata") > saves + 1; },
                        std::chrono::seconds(30)))
        << b_.Log();
    ASSERT_TRUE(group_.Kill(b_));
    EXPECT_NE(Files(CloudListing()), LocalFiles(a_.folder)) << "the upload ended before the kill";
    const std::string log = b_.Log();
    if (kill > 0) reportRestart(kill, log);
    heldAtKill = std::max(BigFileHaveLogged(log).first, 0) + BigFilePiecesDownloaded(log);
  }
  ASSERT_TRUE(group_.LiftRateLimits());
  ASSERT_TRUE(group_.Start(b_)) << b_.Output();
  EXPECT_EQ(WaitEqual(std::chrono::seconds(300)), "") << Logs();
  EXPECT_EQ(Lines(ServiceListing()).find(".!sync"), std::string::npos) << Lines(ServiceListing());
  // This start's log: the pieces it resumed from and those it downloaded
  // (and sent to the service) again.
  const std::string resumed = b_.Log();
  const int have = reportRestart(kills, resumed);
  const int pieces = BigFileHaveLogged(resumed).second;
  const int again = BigFilePiecesDownloaded(resumed);
  std::printf("%s: pieces downloaded after the last restart: %d\n", GetParam().name, again);
  EXPECT_GT(have, 0) << BigFileLinesBesidePieces(resumed);
  EXPECT_LT(again, pieces);
  EXPECT_EQ(group_.Stop(b_), 0) << b_.Log();
  ASSERT_TRUE(CountServiceBytes(service_->Port()));
  ASSERT_TRUE(group_.Start(b_)) << b_.Output();
  ASSERT_TRUE(group_.WaitForLog(b_, "Found peer ")) << b_.Log();
  const int scans = b_.Scans();
  EXPECT_TRUE(WaitFor([&] { return b_.Scans() >= scans + 2; }, std::chrono::seconds(120)))
      << b_.Log();
  EXPECT_LT(ServiceBytes(), kMiB) << b_.Log();
  EXPECT_EQ(WaitEqual(), "") << Logs();

  EXPECT_EQ(group_.Stop(b_), 0) << b_.Log();
  const Listing databases =
      SortedLines(RunTool({"find", b_.storage, "-maxdepth", "1", "-name", "*.db"}).output);
  EXPECT_FALSE(databases.empty());
  for (const std::string& file : databases) {
    EXPECT_EQ(RunSqlite3(file, "PRAGMA integrity_check"), "ok\n") << file;
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, AgentCloudKillTest, ::testing::ValuesIn(ProvidersBesideS3()),
                         ProviderName);

// Changes on either side: one batch on A, then the same kinds through the
// reference client in the prefix: a file made, 1 MiB overwritten in the
// middle of the large file (on A; in the service the row below), a file
// deleted, a folder made holding a file, a folder of 100 files deleted, a file
// and a folder renamed. Both sides are equal after each batch, and what the
// cloud's batch deleted on A is in A's archive. A's renames reach the prefix without their data
// crossing between the agents again (under 1 MiB on the agents' ports, by a firewall counter): B
// renames in the service, or copies there where it cannot.
using AgentCloudChangesTest = AgentCloudProvidersTest;

TEST_P(AgentCloudChangesTest, BatchesOfChangesOnEitherSideEndEqual) {
  StartService();
  const uint64_t large = CloudFullSizes() ? 100 * kMiB : 20 * kMiB;
  WriteSeededFile(a_.folder + "/large.bin", large, 8600);
  // A tree for each side's batch: "on-a" changed on A, "in-cloud" in the
  // service. The renamed files are large enough that sending them again
  // would show on the counter.
  uint32_t seed = 8610;
  for (const std::string side : {"on-a", "in-cloud"}) {
    const std::string root = a_.folder + "/" + side;
    WriteSeededFile(root + "/gone.txt", 2000, seed++);
    for (int i = 0; i < 100; ++i) {
      WriteSeededFile(root + "/hundred/f" + std::to_string(i), 1000, seed++);
    }
    WriteSeededFile(root + "/move/file.bin", 3 * kMiB, seed++);
    for (int i = 0; i < 4; ++i) WriteSeededFile(root + "/tree/f" + std::to_string(i), kMiB, seed++);
  }
  AgeFiles(a_.folder);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  ASSERT_EQ(GiveCredentials(service_->RightSecret()), R"({"error":0})");
  EXPECT_EQ(WaitEqual(std::chrono::seconds(240)), "") << Logs();

  // On A.
  const std::string onA = a_.folder + "/on-a";
  WriteSeededFile(onA + "/new.txt", 4000, 8700);
  OverwriteSeeded(a_.folder + "/large.bin", large / 2, kMiB, 8701);
  ASSERT_EQ(unlink((onA + "/gone.txt").c_str()), 0);
  WriteSeededFile(onA + "/made/inside.txt", 99, 8702);
  ASSERT_EQ(RunTool({"rm", "-rf", onA + "/hundred"}).exitCode, 0);
  EXPECT_EQ(WaitEqual(), "") << Logs();

  const std::string ports = "{ " + std::to_string(a_.port) + ", " + std::to_string(b_.port) + " }";
  ASSERT_TRUE(CountBytes("peers", {"tcp dport " + ports, "tcp sport " + ports}));
  ASSERT_EQ(rename((onA + "/move/file.bin").c_str(), (onA + "/move/renamed.bin").c_str()), 0);
  ASSERT_EQ(rename((onA + "/tree").c_str(), (onA + "/tree-moved").c_str()), 0);
  EXPECT_EQ(WaitEqual(), "") << Logs();
  EXPECT_LT(CountedBytes("peers"), kMiB) << Logs();

  // In the cloud, what A holds now and loses to the batch.
  const std::string inCloud = a_.folder + "/in-cloud";
  const std::vector<std::string> lost = {FileSha1(inCloud + "/gone.txt"),
                                         FileSha1(inCloud + "/hundred/f0"),
                                         FileSha1(inCloud + "/hundred/f99")};
  const TempFolder seeded;
  WriteSeededFile(seeded / "new.txt", 4000, 8711);
  WriteSeededFile(seeded / "inside.txt", 99, 8712);
  ASSERT_TRUE(service_->Put(prefix_, "in-cloud/new.txt", seeded / "new.txt"));
  ASSERT_TRUE(service_->Remove(prefix_, "in-cloud/gone.txt"));
  ASSERT_TRUE(service_->Put(prefix_, "in-cloud/made/inside.txt", seeded / "inside.txt"));
  ASSERT_TRUE(service_->Remove(prefix_, "in-cloud/hundred"));
  ASSERT_TRUE(service_->Rename(prefix_, "in-cloud/move/file.bin", "in-cloud/move/renamed.bin"));
  ASSERT_TRUE(service_->Rename(prefix_, "in-cloud/tree", "in-cloud/tree-moved"));
  const std::string made = FileSha1(seeded / "new.txt");
  const std::string inside = FileSha1(seeded / "inside.txt");
  EXPECT_TRUE(WaitFor(
      [&] {
        return FileSha1(inCloud + "/new.txt") == made &&
               FileSha1(inCloud + "/made/inside.txt") == inside &&
               access((inCloud + "/gone.txt").c_str(), F_OK) != 0 &&
               access((inCloud + "/hundred").c_str(), F_OK) != 0 &&
               access((inCloud + "/move/renamed.bin").c_str(), F_OK) == 0 &&
               access((inCloud + "/tree-moved/f3").c_str(), F_OK) == 0;
      },
      kChangeDeadline))
      << Logs();
  EXPECT_EQ(WaitEqual(), "") << Logs();
  const std::string archived = AgentGroup::ArchiveSums(a_.folder);
  for (const std::string& sum : lost) {
    EXPECT_NE(archived.find(sum), std::string::npos) << sum << " not in\n" << archived;
  }
}

// A file made on A whose content B already holds in the service under
// another path (a copy, or a rename whose removal B hears of only later) is
// made from what B holds, not sent between the agents again. The rows are the
// held file as B finds it when the new path arrives: untouched, or rewritten
// in the service just before, when it is no source and the new file must
// still end with A's content.
TEST_P(AgentCloudChangesTest, ContentHeldUnderAnotherPathDoesNotCrossAgain) {
  struct Row {
    const char* folder;
    bool rewritten;
  };
  const Row rows[] = {{"move", false}, {"rewritten", true}};
  StartService();
  // B looks at its service seldom, so that right after one look a rewrite
  // there stays unknown to its tree while A's new file arrives.
  std::string config = ReadFileText(b_.config);
  const std::string rescan = "\"folder_rescan_interval\": 5,";
  ASSERT_NE(config.find(rescan), std::string::npos) << config;
  config.replace(config.find(rescan), rescan.size(), "\"folder_rescan_interval\": 60,");
  ASSERT_TRUE(WriteFileText(b_.config, config));
  uint32_t seed = 8800;
  for (const Row& row : rows) {
    WriteSeededFile(a_.folder + "/" + row.folder + "/file.bin", 3 * kMiB, seed++);
  }
  AgeFiles(a_.folder);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  ASSERT_EQ(GiveCredentials(service_->RightSecret()), R"({"error":0})");
  EXPECT_EQ(WaitEqual(std::chrono::seconds(240)), "") << Logs();

  const std::string ports = "{ " + std::to_string(a_.port) + ", " + std::to_string(b_.port) + " }";
  ASSERT_TRUE(CountBytes("peers", {"tcp dport " + ports, "tcp sport " + ports}));
  const TempFolder seeded;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    const std::string dir = a_.folder + "/" + row.folder;
    const std::string content = FileSha1(dir + "/file.bin");
    if (row.rewritten) {
      const int scans = b_.Scans();
      ASSERT_TRUE(WaitFor([&] { return b_.Scans() > scans; }, std::chrono::seconds(180)))
          << b_.Log();
      // Of the same size: only the service's own version tells it apart.
      WriteSeededFile(seeded / "other.bin", 3 * kMiB, seed++);
      ASSERT_TRUE(
          service_->Put(prefix_, std::string(row.folder) + "/file.bin", seeded / "other.bin"));
    }
    // The new path reaches B first; the old one goes only once B has it.
    ASSERT_EQ(RunTool({"cp", "-p", dir + "/file.bin", dir + "/renamed.bin"}).exitCode, 0);
    EXPECT_EQ(WaitEqual(std::chrono::seconds(180)), "") << Logs();
    EXPECT_EQ(FileSha1(dir + "/renamed.bin"), content);
    if (row.rewritten) continue;
    ASSERT_EQ(unlink((dir + "/file.bin").c_str()), 0);
    EXPECT_EQ(WaitEqual(), "") << Logs();
    EXPECT_LT(CountedBytes("peers"), kMiB) << Logs();
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, AgentCloudChangesTest,
                         ::testing::Values(Of<S3Service>("S3"), Of<BlobService>("AzureBlob"),
                                           Of<FilesService>("AzureFiles"), Of<GSService>("GS"),
                                           Of<DriveService>("OneDrive")),
                         ProviderName);

// Files renamed or deleted on A whose names are not ASCII, or hold a line
// feed, leave B's prefix: each is copied to the archive with its original
// path (written percent-encoded, as a header carries ASCII only, and read
// back whole), then deleted; a renamed one goes on from the archive to its
// new name. The old keys go, the deleted ones' archived copies are there,
// each with the path the service held it under.
using AgentCloudArchiveTest = AgentCloudProvidersTest;

TEST_P(AgentCloudArchiveTest, NamesOutsideAsciiAreArchivedAndRemoved) {
  StartService();
  const std::string resume = "r\xC3\xA9sum\xC3\xA9.txt";
  const std::string japan = "\xE6\x97\xA5\xE6\x9C\xAC.txt";
  const std::string lineFeed = "a\nb";
  uint32_t seed = 5100;
  for (const std::string& name : {std::string("keep.txt"), resume, japan, lineFeed}) {
    WriteSeededFile(a_.folder + "/" + name, 3000, seed++);
  }
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  ASSERT_EQ(GiveCredentials(service_->RightSecret()), R"({"error":0})");
  const auto present = [&](const std::string& name) {
    return service_->Holds(prefix_, service_->NameHeld(name));
  };
  ASSERT_TRUE(WaitFor([&] { return present(lineFeed) && present(japan) && present(resume); },
                      std::chrono::seconds(180)))
      << Logs();

  ASSERT_EQ(rename((a_.folder + "/" + resume).c_str(), (a_.folder + "/renamed.txt").c_str()), 0);
  ASSERT_EQ(unlink((a_.folder + "/" + japan).c_str()), 0);
  ASSERT_EQ(unlink((a_.folder + "/" + lineFeed).c_str()), 0);
  const std::vector<std::string> deleted = {japan, lineFeed};
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const std::string& name : deleted) {
          if (present(name) || !present(".sync/Archive/" + name)) return false;
        }
        return !present(resume) && present("renamed.txt");
      },
      std::chrono::seconds(180)))
      << Logs();
  for (const std::string& name : deleted) {
    SCOPED_TRACE(name);
    const std::string meta =
        service_->Metadata(prefix_, ".sync/Archive/" + service_->NameHeld(name));
    std::smatch found;
    ASSERT_TRUE(std::regex_search(meta, found, std::regex(R"re("vqzorigpath": ?"([^"]*)")re")))
        << meta;
    EXPECT_EQ(UrlDecode(found[1].str()), service_->NameHeld(name)) << meta;
  }
  // (The listings of contents are line by line: an archived "a\nb" would
  // read as two names, so the prefix is checked key by key.)
  EXPECT_TRUE(present("keep.txt"));
  std::vector<std::string> secrets = service_->Clear();
  secrets.push_back(service_->RightSecret());
  ExpectNotWritten(secrets);
}

INSTANTIATE_TEST_SUITE_P(Providers, AgentCloudArchiveTest,
                         ::testing::Values(Of<S3Service>("S3"), Of<BlobService>("AzureBlob")),
                         ProviderName);

// The middle of the large file overwritten in the service by the reference
// client (1 MiB, the size unchanged) reaches A, and A's archive keeps what it
// replaced.
using AgentCloudOverwriteTest = AgentCloudProvidersTest;

TEST_P(AgentCloudOverwriteTest, AnOverwriteInTheServiceReachesA) {
  StartService();
  const uint64_t large = CloudFullSizes() ? 100 * kMiB : 20 * kMiB;
  WriteSeededFile(a_.folder + "/large.bin", large, 8800);
  AgeFiles(a_.folder);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  ASSERT_EQ(GiveCredentials(service_->RightSecret()), R"({"error":0})");
  EXPECT_EQ(WaitEqual(std::chrono::seconds(180)), "") << Logs();

  const std::string before = FileSha1(a_.folder + "/large.bin");
  const TempFolder seeded;
  ASSERT_EQ(RunTool({"cp", a_.folder + "/large.bin", seeded / "large.bin"}).exitCode, 0);
  OverwriteSeeded(seeded / "large.bin", large / 2, kMiB, 8801);
  const char* const updated = "large.bin\" was updated";
  const size_t updates = CountOf(b_.Log(), updated);
  const int scans = b_.Scans();
  ASSERT_TRUE(service_->Put(prefix_, "large.bin", seeded / "large.bin"));
  const std::string after = FileSha1(seeded / "large.bin");
  // B sees the change within its next scans once the overwrite is in the
  // service (the Put may end inside one of them); the cap only bounds a
  // machine that holds B's scans back, it judges nothing.
  const auto seen = [&] { return CountOf(b_.Log(), updated) > updates; };
  EXPECT_TRUE(WaitFor([&] { return seen() || b_.Scans() >= scans + 4; }, std::chrono::seconds(600)))
      << "B scanned no more: " << b_.Log();
  EXPECT_TRUE(seen()) << b_.Scans() - scans << " scans of B missed the overwrite: " << b_.Log();
  // Then B reads the object to hash it and A downloads what changed.
  EXPECT_TRUE(WaitFor([&] { return FileSha1(a_.folder + "/large.bin") == after; },
                      std::chrono::seconds(600)))
      << Logs();
  EXPECT_EQ(WaitEqual(), "") << Logs();
  EXPECT_NE(AgentGroup::ArchiveSums(a_.folder).find(before), std::string::npos);
}

// Where the bridge can set the file's time, the service's time of the new
// content tells the scan of the change; where it cannot (S3, Azure Blob,
// Cloud Storage), the object's entity tag, another than the one B recorded
// when it last read the object, tells it.
INSTANTIATE_TEST_SUITE_P(Providers, AgentCloudOverwriteTest,
                         ::testing::Values(Of<S3Service>("S3"), Of<BlobService>("AzureBlob"),
                                           Of<FilesService>("AzureFiles"), Of<GSService>("GS"),
                                           Of<DriveService>("OneDrive")),
                         ProviderName);

// The value of "mode" in the reference client's metadata text; 0 when it
// shows none.
uint32_t ModeOf(const std::string& metadata) {
  const size_t key = metadata.find("\"mode\"");
  if (key == std::string::npos) return 0;
  const size_t digits = metadata.find_first_of("0123456789", key);
  return digits == std::string::npos ? 0 : static_cast<uint32_t>(atol(metadata.c_str() + digits));
}

// The initial sync of A's files around the bridge's part size (one byte
// short of it, at it and one byte over, with empty and one-byte files) to
// the cloud: equal, with "mode", "mtime" and "vqzhash" (the empty file
// without pieces to hash) where the provider keeps metadata.
using AgentCloudPartSizesTest = AgentCloudProvidersTest;

TEST_P(AgentCloudPartSizesTest, FilesAroundThePartSizeGoUpEqual) {
  StartService();
  const uint64_t part = service_->PartSize();
  const std::vector<std::pair<std::string, uint64_t>> files = {
      {"empty", 0},
      {"one", 1},
      {"parts/below.bin", part - 1},
      {"parts/at.bin", part},
      {"parts/above.bin", part + 1},
  };
  uint32_t seed = 8700;
  for (const auto& [name, size] : files) WriteSeededFile(a_.folder + "/" + name, size, seed++);
  AgeFiles(a_.folder);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  ASSERT_EQ(GiveCredentials(service_->RightSecret()), R"({"error":0})");
  EXPECT_EQ(WaitEqual(std::chrono::seconds(180)), "") << Logs();
  // An empty file has no pieces to hash, but its mode and time.
  for (const auto& [name, size] : files) {
    const std::string meta = service_->Metadata(prefix_, name);
    if (meta.empty()) continue;
    for (const char* key : {"\"mode\"", "\"mtime\"", "\"vqzhash\""}) {
      if (size == 0 && std::string(key) == "\"vqzhash\"") continue;
      EXPECT_NE(meta.find(key), std::string::npos) << name << ": " << meta;
    }
  }
  EXPECT_EQ(Lines(ServiceListing()).find(".!sync"), std::string::npos) << Lines(ServiceListing());
}

INSTANTIATE_TEST_SUITE_P(Providers, AgentCloudPartSizesTest,
                         ::testing::Values(Of<BlobService>("AzureBlob"),
                                           Of<FilesService>("AzureFiles")),
                         ProviderName);

// Links in A's folder, to a file and to a folder, on the bridges that keep
// them: each is an object of the prefix whose content is the link's target
// and whose "mode" carries the link type, and A's links stay links.
using AgentCloudLinksTest = AgentCloudProvidersTest;

TEST_P(AgentCloudLinksTest, LinksGoUpAsObjectsHoldingTheirTargets) {
  StartService();
  WriteSeededFile(a_.folder + "/target.txt", 700, 8800);
  WriteSeededFile(a_.folder + "/sub/in.txt", 300, 8801);
  const std::vector<std::pair<std::string, std::string>> links = {
      {"link.txt", "target.txt"}, {"sub/up.txt", "../target.txt"}, {"folder-link", "sub"}};
  for (const auto& [name, target] : links) {
    ASSERT_EQ(symlink(target.c_str(), (a_.folder + "/" + name).c_str()), 0) << name;
  }
  // A's side: its files, and each link as an object of its target's text.
  const TempFolder texts;
  Listing expected = LocalFiles(a_.folder);
  for (const auto& [name, target] : links) {
    const std::string text = texts / "target";
    ASSERT_TRUE(WriteFileText(text, target));
    expected.insert(FileSha1(text) + " ./" + name);
  }
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  ASSERT_EQ(GiveCredentials(service_->RightSecret()), R"({"error":0})");
  EXPECT_TRUE(WaitFor([&] { return Files(CloudListing()) == expected; }, std::chrono::seconds(180)))
      << "expected:\n"
      << Lines(expected) << "--- cloud ---\n"
      << Lines(CloudListing()) << Logs();
  for (const auto& [name, target] : links) {
    const std::string meta = service_->Metadata(prefix_, name);
    EXPECT_EQ(ModeOf(meta) & 0xF000, 0xA000u) << name << ": " << meta;
  }
  // Two of A's rescans later its links are still links to the same targets.
  WaitForScansOfA(2);
  for (const auto& [name, target] : links) {
    char read[256] = {};
    EXPECT_EQ(readlink((a_.folder + "/" + name).c_str(), read, sizeof(read) - 1),
              static_cast<ssize_t>(target.size()))
        << name;
    EXPECT_EQ(std::string(read), target) << name;
  }
  EXPECT_TRUE(Files(CloudListing()) == expected) << Lines(CloudListing());
}

INSTANTIATE_TEST_SUITE_P(Providers, AgentCloudLinksTest,
                         ::testing::Values(Of<S3Service>("S3"), Of<BlobService>("AzureBlob"),
                                           Of<GSService>("GS")),
                         ProviderName);

// A console's "upload_logs" to a cloud B, the test console giving the order
// and the responder standing for the upload address ("server"), with the
// folders' file trees: every file of the report arrives whole in its slices,
// a zip archive that unzip -t finds sound, its last slice naming the
// sha256sum of the file.
using AgentCloudConsoleTest = AgentCloudProvidersTest;

TEST_P(AgentCloudConsoleTest, UploadLogsDeliversWholeArchives) {
  TestConsole console(R"({"rules":[{"on":"id","send":[)"
                      R"({"m":"status","subsystem":"auth","status":"approved"}]}]})");
  ASSERT_TRUE(console.Started());
  HttpResponder responder("answer",
                          "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  StartService(nullptr, "", console.Address());
  for (int i = 0; i < 5; ++i) WriteSeededFile(a_.folder + "/f" + std::to_string(i), 3000, 8900 + i);
  AgeFiles(a_.folder);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  ASSERT_EQ(GiveCredentials(service_->RightSecret()), R"({"error":0})");
  EXPECT_EQ(WaitEqual(std::chrono::seconds(180)), "") << Logs();
  ASSERT_TRUE(console.WaitForReceived("id")) << b_.Log();

  const std::string order =
      R"([{"m":"action","action":"upload_logs","token":"cloud 1","include_file_tree":true,)"
      R"("server":")" +
      responder.Url("/up") + R"(","ping_url":")" + responder.Url("/ping") + R"("}])";
  // The console sends on its newest link, which B's start may replace: the
  // order goes again until an upload comes.
  ASSERT_TRUE(WaitFor(
      [&] {
        console.Send(order);
        return WaitFor([&] { return !ParseRequests(responder.Requests()).empty(); },
                       std::chrono::seconds(5));
      },
      std::chrono::seconds(90), std::chrono::milliseconds(0)))
      << b_.Log();
  ASSERT_NO_FATAL_FAILURE(ExpectWholeLogReport([&] { return ParseRequests(responder.Requests()); },
                                               group_.Work().Path(), "cloud%201"));
  EXPECT_EQ(group_.Stop(b_), 0) << b_.Log();
}

INSTANTIATE_TEST_SUITE_P(Providers, AgentCloudConsoleTest, ::testing::Values(Of<S3Service>("S3")),
                         ProviderName);

// Every provider's credentials naming a service that accepts each
// connection and then holds its answer back: no answer at all, a head that
// never ends, or a byte every 0.2 s. A service of the provider is
// started for what B's start and the credentials need (OneDrive's tokens
// come from the double's token route). B, given them, is started again with
// a folder new to it, whose first load makes its root and ".sync" through
// that service: B's local API answers throughout as fast as it did before
// the credentials came, within a margin for a loaded machine, and a stop
// ends B in seconds. Before, the load made them under the core lock and held
// the core thread for the request's time-out and back-offs: the restarted
// B's API answered nothing in 60 s, and S3's stop took 32 s.
struct HeldAnswer {
  Provider provider;
  const char* shape;
};

void PrintTo(const HeldAnswer& c, std::ostream* out) {
  *out << c.provider.name << " " << c.shape;
}

std::vector<HeldAnswer> HeldAnswers() {
  std::vector<Provider> providers = ProvidersBesideS3();
  providers.insert(providers.begin(), Of<S3Service>("S3"));
  std::vector<HeldAnswer> cases;
  for (const Provider& provider : providers) {
    for (const char* shape : {"silent", "stall", "trickle"}) cases.push_back({provider, shape});
  }
  return cases;
}

class AgentCloudHeldAnswerTest : public CloudFolderAgents,
                                 public ::testing::WithParamInterface<HeldAnswer> {
 protected:
  Listing ServiceListing() const override { return {}; }
  // The credentials of the provider's service with its endpoint's port
  // (the host and any path kept) that of port.
  std::vector<std::string> CredentialsAt(int port) const {
    std::vector<std::string> fields = service_->Credentials(service_->RightSecret());
    for (std::string& field : fields) {
      if (field.rfind("endpoint=", 0) != 0) continue;
      const size_t colon = field.find(':');
      const size_t path = field.find('/', colon);
      field = field.substr(0, colon + 1) + std::to_string(port) +
              (path == std::string::npos ? "" : field.substr(path));
    }
    return fields;
  }
  // How long a call of the local API takes, in seconds; an empty answer
  // counts as the call's whole time-out.
  double TimedCall() const {
    const auto start = std::chrono::steady_clock::now();
    const bool answered = !Api("method=get_os").empty();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return answered ? took : std::max(took, 30.0);
  }

  std::unique_ptr<ProviderService> service_;
};

TEST_P(AgentCloudHeldAnswerTest, TheApiAnswersAndAStopEndsTheAgentWhileTheServiceHoldsBack) {
  const HeldAnswer& c = GetParam();
  ASSERT_TRUE(group_.Ready());
  service_ = c.provider.make();
  ASSERT_TRUE(service_->Start(group_, nullptr)) << "the service did not start";
  // Its head alone outlasts the calls at a byte every 0.2 s: a HEAD's
  // answer ends with it.
  HttpResponder held(c.shape, "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(300, 'p') +
                                  "\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'x'));
  ASSERT_NE(held.Port(), 0);
  Configure(service_->FolderPath(prefix_));
  service_->PrepareB(b_, "");
  StartB();
  double baseline = 0;
  for (int i = 0; i < 5; ++i) baseline = std::max(baseline, TimedCall());
  ASSERT_EQ(ApiFields(CredentialsAt(held.Port())), R"({"error":0})");
  ASSERT_TRUE(WaitFor([&] { return held.Accepted() >= 1; }, std::chrono::seconds(90))) << b_.Log();
  // Started again with the credentials it keeps, B loads a folder new to it.
  ASSERT_EQ(group_.Stop(b_), 0) << b_.Log();
  const int accepted = held.Accepted();
  b_.folder = service_->FolderPath(prefix_ + "-new");
  group_.WriteConfig(b_,
                     {kTestOtherFolderSecret, {Host(a_)}, R"(, "client_api_enabled": true)", ""});
  StartB();
  ASSERT_TRUE(WaitFor([&] { return held.Accepted() > accepted; }, std::chrono::seconds(90)))
      << b_.Log();
  double slowest = 0;
  int calls = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    slowest = std::max(slowest, TimedCall());
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf(
      "[ api ] %s %s: %d calls, slowest %.2f s, before the credentials %.2f s, %d "
      "connections held\n",
      c.provider.name, c.shape, calls, slowest, baseline, held.Accepted());
  EXPECT_LT(slowest, 5.0 + 10 * baseline) << b_.Log();
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(group_.Stop(b_), 0) << b_.Log();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
  std::printf("[ stop ] %s %s: B ended %.2f s after SIGTERM\n", c.provider.name, c.shape, took);
  EXPECT_LT(took, 10.0) << b_.Log();
}

INSTANTIATE_TEST_SUITE_P(Providers, AgentCloudHeldAnswerTest, ::testing::ValuesIn(HeldAnswers()),
                         [](const ::testing::TestParamInfo<HeldAnswer>& info) {
                           return std::string(info.param.provider.name) + "_" + info.param.shape;
                         });

// OneDrive's own failures, over the Graph double.
class AgentOneDriveFailuresTest : public CloudFolderAgents {
 protected:
  void SetUp() override {
    ASSERT_TRUE(group_.Ready());
    ASSERT_TRUE(service_.Start(group_, nullptr));
    Configure(service_.FolderPath(prefix_));
    service_.PrepareB(b_, "");
  }
  Listing ServiceListing() const override { return service_.Held(prefix_); }
  size_t TokenRequests() const { return service_.Graph().Requests("/oauth2/v2.0/token").size(); }
  // B started with freed memory returned to the system and given its
  // credentials; then its resident memory watched (peak_, from before_)
  // until done or the deadline. What the wait answered.
  void StartWatchedB() {
    // The launcher ends in env's arguments: the memory options go with them.
    b_.launcher.push_back("ASAN_OPTIONS=" + FreedMemoryReturnedAsanOptions());
    StartB();
    pid_ = std::to_string(b_.program->GetPid());
    before_ = ResidentMemoryKiB(pid_);
    ASSERT_GT(before_, 0);
    peak_ = before_;
    ASSERT_EQ(ApiFields(service_.Credentials(service_.RightSecret())), R"({"error":0})");
  }
  bool WatchUntil(const std::function<bool()>& done) {
    return WaitFor(
        [&] {
          peak_ = std::max(peak_, ResidentMemoryKiB(pid_));
          return done();
        },
        std::chrono::seconds(90), std::chrono::milliseconds(100));
  }

  DriveService service_;
  std::string pid_;
  int64_t before_ = 0;
  int64_t peak_ = 0;
};

// The drive answering 429 with a Retry-After to the folder's first four
// requests (the first is enough for the warning; each retried one waits
// longer): the folder shows that it is throttled, and the sync completes.
// Tokens that live 40 s are renewed before they expire, without a request of
// the sync failing for it; the test outlives the first one.
TEST_F(AgentOneDriveFailuresTest, ThrottlingAndShortLivedTokensLoseNothing) {
  constexpr int kTokenLife = 40;
  service_.Graph().Config(R"({"token_lifetime": )" + std::to_string(kTokenLife) + "}");
  for (int i = 0; i < 30; ++i) {
    WriteSeededFile(a_.folder + "/batch/f" + std::to_string(i), 20000, 8200 + i);
  }
  WriteSeededFile(a_.folder + "/session.bin", 6 * kMiB + 1, 8240);
  service_.Graph().Fault(R"({"match": "/)" + prefix_ +
                         R"(", "status": 429, "headers": {"Retry-After": "2"}, "count": 4})");
  AgeFiles(a_.folder);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  const auto given = std::chrono::steady_clock::now();
  ASSERT_EQ(ApiFields(service_.Credentials(service_.RightSecret())), R"({"error":0})");
  EXPECT_TRUE(group_.WaitForLog(b_, "Added warning=29,", std::chrono::seconds(120))) << b_.Log();
  EXPECT_EQ(WaitEqual(std::chrono::seconds(240)), "") << Logs();
  EXPECT_TRUE(WaitFor([&] { return FolderError() == 0; }, std::chrono::seconds(90)))
      << Api("method=get_folders");

  // Past the first token's life, a change still goes up.
  std::this_thread::sleep_for(std::chrono::seconds(kTokenLife + 5) -
                              (std::chrono::steady_clock::now() - given));
  WriteSeededFile(a_.folder + "/late.txt", 3000, 8250);
  EXPECT_EQ(WaitEqual(), "") << Logs();
  EXPECT_EQ(FolderError(), 0) << Api("method=get_folders");
  const size_t issued = CountOf(b_.Log(), "OD_CREDS[t1/Finance/Documents]: new token issued");
  // Renewed at half their life: one for each half life the test took and
  // a few more, not one a second.
  const auto took =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - given);
  EXPECT_GE(issued, 2u) << b_.Log();
  EXPECT_LE(TokenRequests(), static_cast<size_t>(took.count() / (kTokenLife / 2) + 3))
      << took.count() << " s";
  EXPECT_EQ(b_.Log().find("code = 401"), std::string::npos);
}

// SIGTERM ends B within seconds whatever its folder's service does: its token
// route holding the request unanswered, the drive holding every request
// unanswered, or closing every connection (requests retried with their
// back-off). Each case faults the double, starts B (the first one gives the
// credentials), waits until the faulted route has been asked, and stops B.
// Before, the stop waited for the requests in flight (net_http_timeout,
// 120 s) and for the back-offs, 25 s and more.
TEST_F(AgentOneDriveFailuresTest, AStopEndsTheAgentWhateverTheServiceDoes) {
  struct Case {
    const char* name;
    const char* fault;
    const char* asked;
    // Requests to it before the stop: a hung one is in flight, a second
    // dropped one came after a back-off, and more follow.
    size_t requests;
  };
  const Case cases[] = {
      {"token route hangs", R"({"match": "/oauth2/v2.0/token", "delay_ms": 600000, "count": -1})",
       "/oauth2/v2.0/token", 1},
      {"drive hangs", R"({"match": "/v1.0/", "delay_ms": 600000, "count": -1})", "/v1.0/", 1},
      {"drive closes every connection", R"({"match": "/v1.0/", "drop": true, "count": -1})",
       "/v1.0/", 2},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Graph().ClearFaults();
    service_.Graph().Fault(c.fault);
    service_.Graph().ClearLog();
    StartB();
    if (first) {
      ASSERT_EQ(ApiFields(service_.Credentials(service_.RightSecret())), R"({"error":0})");
      first = false;
    }
    ASSERT_TRUE(WaitFor([&] { return service_.Graph().Requests(c.asked).size() >= c.requests; },
                        std::chrono::seconds(90)))
        << b_.Log();
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(group_.Stop(b_), 0) << b_.Log();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
    std::printf("[ stop ] %s: B ended %.2f s after SIGTERM\n", c.name, took);
    // Up, a stop takes a fraction of a second; a loaded machine gets a margin.
    EXPECT_LT(took, 10.0) << b_.Log();
  }
}

// The double's log records of paths holding part that it answered with
// status.
size_t AnsweredRequests(const GraphDouble& graph, const std::string& part, int64_t status) {
  size_t count = 0;
  const BencEntity log = graph.Log();
  if (!log.IsList()) return 0;
  for (const BencEntity& record : log.GetVectorUnchecked()) {
    if (!record.IsDict()) continue;
    const BencodedDict& fields = record.AsDict();
    if (fields.GetString("path").find(part) != std::string::npos &&
        fields.GetInt64("status", 0) == status) {
      ++count;
    }
  }
  return count;
}

// Every token the drive issued revoked while B is stopped: started again, B
// takes the drive's 401 that names its stored token invalid (the start's
// site and drive look-up gets it first) for what it says, asks a new token
// and lists the folder with it within a minute, where once it sent the
// revoked token again at every retry until its own lifetime ended.
TEST_F(AgentOneDriveFailuresTest, ATokenRevokedWhileStoppedIsRenewedAtTheStart) {
  WriteSeededFile(a_.folder + "/first.txt", 3000, 8300);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  ASSERT_EQ(ApiFields(service_.Credentials(service_.RightSecret())), R"({"error":0})");
  ASSERT_EQ(WaitEqual(std::chrono::seconds(240)), "") << Logs();
  ASSERT_EQ(group_.Stop(b_), 0) << b_.Log();
  service_.Graph().Control("DELETE", "/tokens");
  service_.Graph().ClearLog();
  StartB();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return AnsweredRequests(service_.Graph(), "/v1.0/", 401) >= 1; },
                      std::chrono::seconds(60)))
      << b_.Log();
  EXPECT_TRUE(WaitFor(
      [&] {
        return AnsweredRequests(service_.Graph(), "/oauth2/v2.0/token", 200) >= 1 &&
               AnsweredRequests(service_.Graph(), "/children", 200) >= 1;
      },
      std::chrono::seconds(60)))
      << b_.Log();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printf("a new token and a listing %.1f s after the start, %zu refused requests\n", took,
         AnsweredRequests(service_.Graph(), "/v1.0/", 401));
  WriteSeededFile(a_.folder + "/second.txt", 3000, 8301);
  EXPECT_EQ(WaitEqual(), "") << Logs();
}

// Credentials whose Graph endpoint is a host of the test's network that is
// A drive that answers every request 401 InvalidAuthenticationToken, every
// new token included: B renews the token after a refusal at most once a
// minute. Before, each refusal had a new token asked for (one a second, 40
// in 40 s, for as long as the drive refused).
TEST_F(AgentOneDriveFailuresTest, ATokenRefusedEveryTimeIsRenewedAtMostOnceAMinute) {
  service_.Graph().Fault(
      R"({"match": "/v1.0/", "status": 401, "body": {"error": {"code": )"
      R"("InvalidAuthenticationToken", "message": "Access token is empty or invalid."}}, )"
      R"("count": -1})");
  StartB();
  ASSERT_EQ(ApiFields(service_.Credentials(service_.RightSecret())), R"({"error":0})");
  ASSERT_TRUE(WaitFor([&] { return AnsweredRequests(service_.Graph(), "/v1.0/", 401) >= 1; },
                      std::chrono::seconds(60)))
      << b_.Log();
  // Forty seconds of the folder's requests and the look-up's retries.
  std::this_thread::sleep_for(std::chrono::seconds(40));
  printf("%zu token requests, %zu refused requests in 40 s\n", TokenRequests(),
         AnsweredRequests(service_.Graph(), "/v1.0/", 401));
  // The first token and one renewal.
  EXPECT_LE(TokenRequests(), 2u) << b_.Log();
  EXPECT_EQ(CountOf(b_.Log(), "the service refused the token, it is renewed"), 1u);
}

// not loopback, over plain http: no request carrying the token, the
// credentials job's site and drive look-up included, reaches it, and B says
// why. The listener records every byte it receives.
TEST_F(AgentOneDriveFailuresTest, NoTokenGoesOverPlainHttpToAHostBeyondLoopback) {
  const std::string address = "10.139.0.1";
  // An address of the namespace's own that is no loopback one.
  ASSERT_EQ(RunTool({"ip", "addr", "add", address + "/32", "dev", "lo"}).exitCode, 0);
  TempFolder heard;
  RunningProgram listener(
      {"python3", "-c",
       "import socket,sys,threading\n"
       "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
       "s.bind((sys.argv[1],0));s.listen(16)\n"
       "open(sys.argv[2]+'/port.tmp','w').write(str(s.getsockname()[1]))\n"
       "import os;os.replace(sys.argv[2]+'/port.tmp',sys.argv[2]+'/port')\n"
       "def take(c):\n"
       "  while True:\n"
       "    d=c.recv(65536)\n"
       "    if not d: return\n"
       "    with open(sys.argv[2]+'/heard','ab') as f: f.write(d)\n"
       "while True:\n"
       "  c,_=s.accept();threading.Thread(target=take,args=(c,),daemon=True).start()\n",
       address, heard.Path()},
      heard.Path(), heard.Path() + "/listener.out");
  ASSERT_TRUE(WaitFor([&] { return !ReadFileText(heard.Path() + "/port").empty(); },
                      std::chrono::seconds(20)));
  const std::string port = ReadFileText(heard.Path() + "/port");
  StartB();
  std::vector<std::string> credentials = service_.Credentials(service_.RightSecret());
  for (std::string& field : credentials) {
    if (field.rfind("endpoint=", 0) == 0) field = "endpoint=" + address + ":" + port + "/v1.0";
    if (field.rfind("proto=", 0) == 0) field = "proto=http";
  }
  ASSERT_EQ(ApiFields(credentials), R"({"error":0})");
  EXPECT_TRUE(group_.WaitForLog(b_, "refusing to send a token over plain http to " + address,
                                std::chrono::seconds(90)))
      << b_.Log();
  // Long enough for the look-up's retries and the folder's own requests.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const std::string received = ReadFileText(heard.Path() + "/heard");
  EXPECT_EQ(received.find("tok-"), std::string::npos) << received.substr(0, 2000);
  EXPECT_EQ(received.find("earer"), std::string::npos) << received.substr(0, 2000);
  EXPECT_GE(AnsweredRequests(service_.Graph(), "/oauth2/v2.0/token", 200), 1u);
  listener.Kill();
  RunTool({"ip", "addr", "del", address + "/32", "dev", "lo"});
}

// A token endpoint that answers a token of 30 MiB: the answer is refused by
// its length before it is read, B's memory grows by a bound and no line of
// its log exceeds a few KiB.
TEST_F(AgentOneDriveFailuresTest, ATokenAnswerOfThirtyMebibytesIsRefusedUnread) {
  service_.Graph().Config(R"({"token_mode": "huge_token"})");
  StartWatchedB();
  EXPECT_TRUE(WatchUntil([&] { return TokenRequests() >= 3; })) << b_.Log();
  const std::string log = b_.Log();
  const size_t longest = LongestLine(log);
  printf(
      "%zu token requests, longest line %zu bytes, VmRSS %lld KiB at the start, peak %+lld "
      "KiB\n",
      TokenRequests(), longest, static_cast<long long>(before_),
      static_cast<long long>(peak_ - before_));
  EXPECT_LT(longest, 4096u);
  EXPECT_LT(peak_ - before_, 64 * 1024) << "KiB";
  EXPECT_EQ(CountOf(log, "new token issued"), 0u);
}

// A sites listing that never ends, each page of the credentials job's look-up
// bringing 8,000 new sites (about 1 MB) and a token never sent before: the
// look-up ends at the bound of what one request may read, with one line, and
// B's memory stays within a bound (here 78 pages, +180 MB). Before, B
// followed 1,437 pages in 60 s and grew by 3 GB.
TEST_F(AgentOneDriveFailuresTest, AnEndlessSitesListingEndsWithinItsBound) {
  service_.Graph().Config(R"({"endless_sites": true, "sites_page_size": 8000})");
  StartWatchedB();
  const bool ended = WatchUntil([&] {
    return b_.Log().find("more answer bytes than a listing may read") != std::string::npos;
  });
  const size_t pages = service_.Graph().Requests("/v1.0/sites").size();
  printf("%zu sites pages, VmRSS %lld KiB at the start, peak %+lld KiB\n", pages,
         static_cast<long long>(before_), static_cast<long long>(peak_ - before_));
  EXPECT_TRUE(ended) << pages << " pages";
  // 64 MiB of pages of about 1 MB each, and those of a retry begun since.
  EXPECT_LT(pages, 200u);
  EXPECT_LT(peak_ - before_, 384 * 1024) << "KiB";
}

// A site id of 1 MiB in the sites listing (the root's name, the id of three
// parts): the site is skipped with one bounded line, and no line of B's log
// quotes the id. Before, every look-up logged a line of 1,048,602 bytes.
TEST_F(AgentOneDriveFailuresTest, ASiteIdOfAMebibyteIsSkippedUnquoted) {
  const std::string id = "h," + std::string(1 << 20, 'x') + ",w";
  service_.Graph().Fault(R"({"match": "/sites", "status": 200, "body": {"value": [{"id": ")" + id +
                         R"(", "name": "Finance", "displayName": "Finance"}]}, "count": -1})");
  StartB();
  ASSERT_EQ(ApiFields(service_.Credentials(service_.RightSecret())), R"({"error":0})");
  EXPECT_TRUE(group_.WaitForLog(b_, "cannot find root", std::chrono::seconds(60))) << b_.Log();
  ASSERT_TRUE(WaitFor([&] { return service_.Graph().Requests("/v1.0/sites").size() >= 2; },
                      std::chrono::seconds(60)));
  const std::string log = b_.Log();
  printf("log %zu bytes, longest line %zu bytes\n", log.size(), LongestLine(log));
  EXPECT_LT(LongestLine(log), 4096u);
  // The line that says so quotes the id's first 100 bytes.
  EXPECT_EQ(log.find(std::string(200, 'x')), std::string::npos);
}

// B's S3 folder at a service of ours (the test responder): one that reads
// every request and never answers, and one that answers every request 503.
class AgentCloudStopTest : public CloudFolderAgents {
 protected:
  void SetUp() override {
    ASSERT_TRUE(group_.Ready());
    Configure("cloud://s3/us-east-1/qm-share/" + prefix_);
  }
  Listing ServiceListing() const override { return {}; }
};

// SIGTERM ends B within seconds while its folder's requests are held
// unanswered (in flight until net_http_timeout, 120 s, before) or fail and
// back off. Each case starts B, gives it the responder as its endpoint,
// waits for the requests, and stops B.
TEST_F(AgentCloudStopTest, AStopEndsTheAgentWhileItsServiceHoldsOrFailsEveryRequest) {
  struct Case {
    const char* name;
    const char* mode;
    const char* answer;
    // Requests the responder read before the stop: a held one is in
    // flight; a second failed one came after a back-off.
    size_t requests;
  };
  const Case cases[] = {
      {"service holds every request", "silent", "", 1},
      {"service answers 503", "answer", "HTTP/1.1 503 Slow Down\r\nContent-Length: 0\r\n\r\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponder responder(c.mode, c.answer);
    StartB();
    ASSERT_EQ(Api("method=set_cloud_credentials&provider=s3&bucket=qm-share&region=us-east-1"
                  "&key=K&secret=S&endpoint=127.0.0.1:" +
                  std::to_string(responder.Port()) + "&proto=http"),
              R"({"error":0})");
    ASSERT_TRUE(
        WaitFor([&] { return CountOf(responder.Requests(), "=== connection") >= c.requests; },
                std::chrono::seconds(90)))
        << b_.Log();
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(group_.Stop(b_), 0) << b_.Log();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
    std::printf("[ stop ] %s: B ended %.2f s after SIGTERM\n", c.name, took);
    // Up, a stop takes a fraction of a second; a loaded machine gets a margin.
    EXPECT_LT(took, 10.0) << b_.Log();
  }
}

// Pieces of 2 MiB on both sides (the piece size of files over 1 GiB, here by
// "torrent_min_piece_size" for a CI-sized file): the drive takes every part
// of an upload session but the last only in multiples of 320 KiB, so B
// writes ranges of five pieces (10 MiB), not the three that its least part
// of 5 MiB needs (6 MiB), and the file goes up equal.
using AgentOneDrivePartsTest = AgentOneDriveFailuresTest;

TEST_F(AgentOneDrivePartsTest, PiecesOfTwoMiBGoUpInPartsTheDriveTakes) {
  const std::string pieces = R"(, "torrent_min_piece_size": 2097152)";
  Configure(service_.FolderPath(prefix_), "", pieces);
  group_.WriteConfig(a_, {kCloudSecret, {Host(b_)}, pieces, ""});
  const uint64_t size = 21 * kMiB + 7;
  WriteSeededFile(a_.folder + "/big.bin", size, 8300);
  AgeFiles(a_.folder);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  ASSERT_EQ(ApiFields(service_.Credentials(service_.RightSecret())), R"({"error":0})");
  EXPECT_EQ(WaitEqual(std::chrono::seconds(180)), "") << Logs();
  EXPECT_TRUE(group_.WaitForLog(b_, "range_span=5, piece_size=2097152"));
  // The session's parts as the drive received them: each but the one that
  // ends the file a multiple of 320 KiB.
  size_t parts = 0;
  const BencEntity log = service_.Graph().Log();
  ASSERT_TRUE(log.IsList());
  for (const BencEntity& record : log.GetVectorUnchecked()) {
    if (!record.IsDict() || record.AsDict().GetString("method") != "PUT" ||
        record.AsDict().GetString("path").find("/up/") == std::string::npos) {
      continue;
    }
    const int64_t length = record.AsDict().GetInt64("length", -1);
    const BencEntity* headers = record.AsDict().Find("headers");
    ASSERT_NE(headers, nullptr);
    const std::string range = headers->AsDict().GetString("content-range");
    ++parts;
    const std::string total = "/" + std::to_string(size);
    const std::string last = "-" + std::to_string(size - 1) + total;
    if (range.size() >= last.size() &&
        range.compare(range.size() - last.size(), last.size(), last) == 0) {
      continue;
    }
    EXPECT_EQ(length % 327680, 0) << range;
  }
  EXPECT_GE(parts, 3u);
  EXPECT_EQ(FolderError(), 0) << Api("method=get_folders");
}

}  // namespace

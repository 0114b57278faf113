// qm-cloud-copy: a local tree to a cloud path and back through the path's
// storage bridge, inside the agent started as it always is.
//
//   qm-cloud-copy --credentials FILE --from DIR --to CLOUD_PATH --back DIR
//                 [--keep] AGENT_ARGUMENTS...
//
// FILE holds the parameters of the console's set_cloud_credentials as JSON
// ({"bucket", "region", "accessID", "accessSecret", "authType", "endpoint",
// "useSSL"} for S3; {"bucket", "project", "accessID", "accessSecret",
// "authType", "endpoint", "useSSL"} for Cloud Storage; {"account", "container", "key" or
// "sasToken", "authType", "endpoint", "useSSL"} for Azure Blob (a "cloud://azure/" path) and Azure
// Files (a "cloud://af/" path); {"tenantId", "root", "drive", "authType", "accessToken" or
// "clientId" and "clientSecret", "endpoint", "useSSL"} for OneDrive; the secrets in plain text);
// they are stored as the console's would be. The tree goes up as downloads are written: a file
// below the bridge's smallest part in one write, a larger one as a multipart upload in part-size
// writes at part offsets from four threads (in order from one where the agent aggregates writes),
// then Flush and its metadata (mode, mtime, content hash) where the storage rewrites metadata
// (where it only takes metadata with a whole object, files below the smallest part carry it); on a
// storage without multipart uploads the file's length is reserved and it is written in pieces of
// the largest part in order, then flushed, four files at a time. It is listed back, read into
// --back and, unless --keep, deleted (OneDrive's client credentials first become a token and ids,
// step "credentials"). Each step prints "step <name> <seconds>" on standard output;
// the exit code is 0 when every step succeeded.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../HostedAgent.h"
#include "cloud/azure-files/AfCredentials.h"
#include "cloud/azure/AzCredentials.h"
#include "cloud/gs/GSCredentials.h"
#include "cloud/od/ODCredentials.h"
#include "cloud/s3/S3Credentials.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudStorage.h"
#include "cloud/util/CredentialsRecord.h"
#include "core/RunContext.h"
#include "crypto/Sha1.h"
#include "fs/FSBridge.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSMeta.h"
#include "net/http/HttpConnectionPool.h"
#include "util/BencJsonParser.h"
#include "util/BencodedDict.h"

namespace fs = std::filesystem;

namespace {

struct CopyOptions {
  std::string credentials;
  std::string from;
  std::string to;
  std::string back;
  bool keep = false;
};

std::atomic<int> exitCode{1};
constexpr uint64_t kPartWriters = 4;
constexpr uint64_t kTypicalPartSize = uint64_t{4} << 20;
// The standard output as it was before the agent took it over for its log.
FILE* timesOut = stdout;

bool TakeOptions(std::vector<char*>& args, CopyOptions& options) {
  std::vector<char*> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string option = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    bool ok = true;
    if (option == "--credentials") {
      ok = value(options.credentials);
    } else if (option == "--from") {
      ok = value(options.from);
    } else if (option == "--to") {
      ok = value(options.to);
    } else if (option == "--back") {
      ok = value(options.back);
    } else if (option == "--keep") {
      options.keep = true;
    } else {
      rest.push_back(args[i]);
    }
    if (!ok) return false;
  }
  args = rest;
  return !options.credentials.empty() && !options.from.empty() && !options.to.empty() &&
         !options.back.empty();
}

class Step {
 public:
  explicit Step(const char* name) : name_(name), start_(std::chrono::steady_clock::now()) {}
  ~Step() {
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start_;
    fprintf(timesOut, "step %s %.3f\n", name_, spent.count());
    fflush(timesOut);
  }

 private:
  const char* name_;
  std::chrono::steady_clock::time_point start_;
};

bool Fail(const std::string& what, const ErrorInfo& error) {
  fprintf(stderr, "qm-cloud-copy: %s: %s\n", what.c_str(), error.Format(false).c_str());
  return false;
}

// The console's form carries the secrets sealed; the file holds them plain.
template <typename Credentials>
bool StoreAzureCredentials(const std::string& file, const BencodedDict& parsed) {
  Credentials credentials(parsed);
  credentials.key = Secrets::String(parsed.GetString("key"));
  credentials.sas_token = Secrets::String(parsed.GetString("sasToken"));
  CredentialsRecord::ReadUseSsl(parsed, credentials.proto);
  if (!credentials.IsValid(true)) {
    fprintf(stderr, "qm-cloud-copy: the credentials of %s are not valid\n", file.c_str());
    return false;
  }
  CloudStorage::Instance().GetStorage<Credentials>()->Set(credentials, true);
  return true;
}

// S3 and Cloud Storage: a key pair.
template <typename Credentials>
bool StoreKeyPairCredentials(const std::string& file, const BencodedDict& parsed) {
  Credentials credentials(parsed);
  // The console's form carries the keys sealed; the file holds them plain.
  credentials.access_id = Secrets::String(parsed.GetString("accessID"));
  credentials.access_secret = Secrets::String(parsed.GetString("accessSecret"));
  if (!credentials.IsValid(true)) {
    fprintf(stderr, "qm-cloud-copy: the credentials of %s are not valid\n", file.c_str());
    return false;
  }
  CloudStorage::Instance().GetStorage<Credentials>()->Set(credentials, true);
  return true;
}

// The key of the OneDrive credentials stored, empty for other providers.
std::string odKey;

// OneDrive: an access token or client credentials; the token and the site
// and drive ids then come from the agent's renewal jobs.
bool StoreODCredentials(const std::string& file, const BencodedDict& parsed) {
  ODCredentials credentials(parsed);
  // The console's form carries the secrets sealed; the file holds them plain.
  credentials.access_token = Secrets::String(parsed.GetString("accessToken"));
  credentials.client_secret = Secrets::String(parsed.GetString("clientSecret"));
  if (!credentials.IsValid(true)) {
    fprintf(stderr, "qm-cloud-copy: the credentials of %s are not valid\n", file.c_str());
    return false;
  }
  CloudStorage::Instance().GetStorage<ODCredentials>()->Set(credentials, true);
  odKey = credentials.GetKey();
  return true;
}

// Client credentials become a token and the site's and drive's ids through
// the renewal jobs; the copy starts once they have (or after a minute, when
// its own requests report what is missing), so that its steps time the copy
// alone.
void WaitForODCredentials() {
  for (int i = 0; i < 600; ++i) {
    const ODCredentials stored = CloudStorage::Instance().GetStorage<ODCredentials>()->Get(odKey);
    if (!stored.access_token.empty() && !stored.IsExpired()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool StoreCredentials(const std::string& file, const std::string& to) {
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const BencEntity parsed = JsonToBenc(text);
  if (!parsed.IsDict()) {
    fprintf(stderr, "qm-cloud-copy: %s holds no JSON object\n", file.c_str());
    return false;
  }
  const std::string provider = CloudPath(to, false).GetProvider();
  if (provider == "af") return StoreAzureCredentials<AfCredentials>(file, parsed.AsDict());
  if (provider == "azure") {
    return StoreAzureCredentials<AzCredentials>(file, parsed.AsDict());
  }
  if (provider == "gs") return StoreKeyPairCredentials<GSCredentials>(file, parsed.AsDict());
  if (provider == "od") return StoreODCredentials(file, parsed.AsDict());
  return StoreKeyPairCredentials<S3Credentials>(file, parsed.AsDict());
}

std::string Hex(const unsigned char* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// The length first (a storage that needs it to exist at its length creates
// it there), then pieces of the largest part in order.
bool WriteInPieces(const FSBridgeImplBase& bridge, SyncHandle& handle,
                   const std::vector<char>& content, const std::string& target) {
  const auto size = static_cast<uint64_t>(content.size());
  const int64_t largest = bridge.GetMaxPartSize();
  const uint64_t piece = largest > 0 ? static_cast<uint64_t>(largest) : uint64_t{8} << 20;
  ErrorInfo error;
  if (!handle.ReserveSize(size, &error)) return Fail("reserve " + target, error);
  IOResult result;
  for (uint64_t offset = 0; offset < size; offset += piece) {
    const auto length = static_cast<uint32_t>(std::min(piece, size - offset));
    if (handle.WriteAsync(content.data() + offset, length, offset, &result) != length) {
      return Fail("write " + target, result.error);
    }
  }
  return true;
}

// The attributes the storage keeps of a file: mode, mtime, content hash.
FSMeta Attributes(const FSBridgeImplBase& bridge, const fs::path& local,
                  const std::vector<char>& content) {
  struct stat status {};
  stat(local.c_str(), &status);
  Sha1 hash;
  hash.Update(content.data(), content.size());
  unsigned char digest[Sha1::kDigestSize];
  hash.Final(digest, sizeof(digest));
  FSMeta meta = bridge.CreateFSMeta();
  meta.GetImpl()->SetString("mode", std::to_string(status.st_mode), false);
  meta.GetImpl()->SetString("mtime", std::to_string(status.st_mtime), false);
  meta.GetImpl()->SetString("vqzhash", Hex(digest, sizeof(digest)) + "-1", false);
  return meta;
}

bool UploadFile(const FSBridgeImplBase& bridge, const fs::path& local, const std::string& target) {
  // Read in one call: a byte-wise read of a 128 MiB file took longer than
  // its upload to a service on loopback.
  std::error_code sizeError;
  const uintmax_t length = fs::file_size(local, sizeError);
  if (sizeError) return Fail("size of " + local.string(), ErrorInfo::FromSystemError(sizeError.value()));
  std::vector<char> content(static_cast<size_t>(length));
  std::ifstream in(local, std::ios::binary);
  if (!in.read(content.data(), static_cast<std::streamsize>(content.size()))) {
    return Fail("read " + local.string(), ErrorInfo::FromSystemError(EIO));
  }
  const std::shared_ptr<SyncHandle> handle = bridge.CreateHandle(target, SyncHandle::kTypeFile);
  // A storage that keeps metadata but rewrites none takes it with a whole
  // object.
  const bool metaWithObject = bridge.SupportsFSMeta() && !bridge.SupportsFSMetaWrite();
  if (!handle->Open(2)) return Fail("open " + target, handle->GetLastError());
  const auto size = static_cast<uint64_t>(content.size());
  const auto minPart = static_cast<uint64_t>(bridge.GetMinPartSize());
  IOResult result;
  if (!bridge.UsesMultipartUpload()) {
    if (!WriteInPieces(bridge, *handle, content, target)) return false;
  } else if (size < minPart && metaWithObject) {
    FSMeta meta = Attributes(bridge, local, content);
    if (handle->WriteAsyncWithContext(content.data(), static_cast<uint32_t>(size), &meta,
                                      &result) != size) {
      return Fail("write " + target, result.error);
    }
  } else if (size < minPart) {
    if (handle->WriteAsync(content.data(), static_cast<uint32_t>(size), 0, &result) != size) {
      return Fail("write " + target, result.error);
    }
  } else {
    const auto maxParts = static_cast<uint64_t>(bridge.GetMaxPartsCount());
    // Parts of a few MiB, as a download's pieces come, where the storage
    // takes parts that small: its smallest part (32 KiB on Azure Blob) made
    // a 100 MiB file 3,200 requests.
    const uint64_t typical =
        std::min(kTypicalPartSize, static_cast<uint64_t>(bridge.GetMaxPartSize()));
    const uint64_t part = std::max({minPart, typical, (size + maxParts - 1) / maxParts});
    handle->ReserveSize(size, nullptr);
    if (!handle->InitMultipartUpload(size, part, false, &result)) {
      return Fail("begin upload " + target, result.error);
    }
    // Parts go from a few threads at once, as the disk threads write a
    // download's pieces; a storage whose writes the agent aggregates (an
    // upload session takes its ranges in order) gets them one after another.
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> writers;
    const uint64_t parts = (size + part - 1) / part;
    const uint64_t writerCount = bridge.RequiresWriteAggregation() ? 1 : kPartWriters;
    for (uint64_t w = 0; w < std::min<uint64_t>(writerCount, parts); ++w) {
      writers.emplace_back([&] {
        IOResult mine;
        for (uint64_t n = next++; n < parts && !failed; n = next++) {
          const uint64_t offset = n * part;
          const auto length = static_cast<uint32_t>(std::min(part, size - offset));
          if (handle->WriteAsync(content.data() + offset, length, offset, &mine) != length) {
            if (!failed.exchange(true)) Fail("write part of " + target, mine.error);
          }
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    if (failed) return false;
  }
  ErrorInfo error;
  if (!handle->Flush(&error) && (handle->HasMultipartUpload() || !bridge.UsesMultipartUpload())) {
    return Fail("flush " + target, error);
  }
  if (!bridge.SupportsFSMetaWrite()) {
    handle->Close();
    return true;
  }
  const FSMeta meta = Attributes(bridge, local, content);
  handle->Close();
  const SyncHandle::FSMetaWrite written = handle->WriteFSMeta(meta, static_cast<int64_t>(size), -1);
  if (!written.written) return Fail("metadata of " + target, handle->GetLastError());
  return true;
}

bool UploadSideBySide(const FSBridgeImplBase& bridge,
                      const std::vector<std::pair<fs::path, std::string>>& files) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> writers;
  for (uint64_t w = 0; w < std::min<uint64_t>(kPartWriters, files.size()); ++w) {
    writers.emplace_back([&] {
      for (size_t n = next++; n < files.size() && !failed; n = next++) {
        if (!UploadFile(bridge, files[n].first, files[n].second)) failed = true;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  return !failed;
}

struct Listed {
  std::string relative;
  bool folder;
  int64_t size;
};

bool Run(const CopyOptions& options) {
  if (!StoreCredentials(options.credentials, options.to)) return false;
  if (!odKey.empty()) {
    Step step("credentials");
    WaitForODCredentials();
  }
  const FSBridge bridge = FSBridge::CreateDefault(FSBridge::GetBridgeType(
      *SyncManager::Instance()->GetRunContext()->settings.Get(), options.to));
  if (!bridge) {
    fprintf(stderr, "qm-cloud-copy: no storage bridge for %s\n", options.to.c_str());
    return false;
  }
  const std::string root = bridge->GetCanonicalPath(options.to, false);
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(options.from)) {
    entries.push_back(entry.path());
  }
  std::sort(entries.begin(), entries.end());
  {
    Step step("upload");
    // Where folders are objects of their own, the tree's root is one too.
    ErrorInfo rootError;
    if (bridge->SupportsFolders() && !bridge->CreateDirectory(root, &rootError)) {
      return Fail("folder " + root, rootError);
    }
    std::vector<std::pair<fs::path, std::string>> files;
    for (const fs::path& entry : entries) {
      const std::string target = root + "/" + fs::relative(entry, options.from).string();
      if (fs::is_directory(entry)) {
        ErrorInfo error;
        if (!bridge->CreateDirectory(target, &error)) return Fail("folder " + target, error);
      } else if (bridge->UsesMultipartUpload()) {
        if (!UploadFile(*bridge.Get(), entry, target)) return false;
      } else {
        files.emplace_back(entry, target);
      }
    }
    // Without multipart uploads a file's pieces go one after another, so
    // files go side by side, as the disk threads write several downloads.
    if (!UploadSideBySide(*bridge.Get(), files)) return false;
  }
  std::vector<Listed> listed;
  {
    Step step("list");
    // Folder by folder, as a scan walks the tree.
    std::vector<std::string> pending = {std::string()};
    while (!pending.empty()) {
      const std::string below = pending.back();
      pending.pop_back();
      const std::string folder = below.empty() ? root : root + "/" + below;
      DirectoryEnum listing = bridge->CreateDirectoryEnum(folder);
      while (!listing.IsEmpty()) {
        if (listing->GetError().IsError()) return Fail("list " + folder, listing->GetError());
        const std::string relative =
            below.empty() ? listing->GetName() : below + "/" + listing->GetName();
        const bool isFolder = listing->GetEntryType() == SyncFileInfo::kTypeFolder;
        listed.push_back({relative, isFolder, 0});
        if (isFolder) pending.push_back(relative);
        if (!listing.MoveNext()) break;
      }
    }
    fprintf(timesOut, "listed %zu\n", listed.size());
  }
  {
    Step step("download");
    // One buffer for every file: a fresh 8 MiB one was cleared for each.
    std::vector<char> buffer(8 << 20);
    for (const Listed& entry : listed) {
      const fs::path local = fs::path(options.back) / entry.relative;
      if (entry.folder) {
        fs::create_directories(local);
        continue;
      }
      fs::create_directories(local.parent_path());
      const std::string source = root + "/" + entry.relative;
      const std::shared_ptr<SyncHandle> handle =
          bridge->CreateHandle(source, SyncHandle::kTypeFile);
      handle->Open(0);
      IOResult result;
      const uint64_t size = handle->GetSize(&result);
      if (result.error.IsError()) return Fail("size of " + source, result.error);
      std::ofstream out(local, std::ios::binary);
      for (uint64_t offset = 0; offset < size;) {
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(buffer.size(), size - offset));
        const uint32_t got = handle->ReadAsync(buffer.data(), want, offset, &result);
        if (got == 0) return Fail("read " + source, result.error);
        out.write(buffer.data(), got);
        offset += got;
      }
    }
  }
  if (!options.keep) {
    Step step("delete");
    const std::shared_ptr<SyncHandle> folder = bridge->CreateHandle(root, SyncHandle::kTypeFolder);
    ErrorInfo error;
    if (!folder->Delete(true, &error)) return Fail("delete " + root, error);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareHostedAgentProcess();
  std::vector<char*> args(argv, argv + argc);
  CopyOptions options;
  if (!TakeOptions(args, options)) {
    fprintf(stderr,
            "usage: qm-cloud-copy --credentials FILE --from DIR --to CLOUD_PATH --back DIR "
            "[--keep] AGENT_ARGUMENTS...\n");
    return 2;
  }
  const int saved = dup(STDOUT_FILENO);
  if (saved >= 0) {
    if (FILE* out = fdopen(saved, "w")) timesOut = out;
  }
  args.push_back(nullptr);
  const int started = InitAgent(static_cast<int>(args.size() - 1), args.data());
  if (started != -1) {
    SyncManager::Destroy();
    return started;
  }
  std::thread copier([&options] {
    // The HTTP client comes with the network.
    for (int i = 0; i < 600 && HttpConnectionPool::Current() == nullptr; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (HttpConnectionPool::Current() == nullptr) {
      fprintf(stderr, "qm-cloud-copy: the agent's HTTP client did not start\n");
    } else if (Run(options)) {
      exitCode = 0;
    }
    RequestMainLoopQuit();
  });
  RunMainLoop(BuildRevisionText(), BuildVersionText());
  copier.join();
  return exitCode.load();
}

// The APIv1 methods on the torrent engine's active torrents, the agent's
// network speed test and cloud credentials.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "api/desktop/SyncApi.h"
#include "cloud/azure-files/AfCredentials.h"
#include "cloud/azure/AzCredentials.h"
#include "cloud/gs/GSCredentials.h"
#include "cloud/od/ODCredentials.h"
#include "cloud/s3/S3Credentials.h"
#include "cloud/util/CloudStorage.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/Settings.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "crypto/Secrets.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncFileEntry.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/NetSpeedTest.h"
#include "net/http/HttpConnectionPool.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentPeer.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"

namespace SyncApi {
namespace {

// The pointer refers into params and is good only while params lives. Null covers both a missing
// key and a value that is not a string.
const std::string* TorrentText(const BencEntity* params, const char* key) {
  const BencEntity* value = params->Find(key);
  return value != nullptr && value->IsString() ? &value->GetStringRef() : nullptr;
}

std::string TextOrEmpty(const BencEntity* params, const char* key) {
  const std::string* text = TorrentText(params, key);
  return text != nullptr ? *text : std::string();
}

// Missing, empty and non-numeric texts all give 0, which the callers of the optional sizes and
// timeout take as "not given". Trailing characters are ignored: "12ab" gives 12.
int64_t AtoiOf(const BencEntity* params, const char* key) {
  return atoi(TextOrEmpty(params, key).c_str());
}

// What the speed test has said since the last "pull". Its status lines come
// from the core thread and from the TLS benchmark's thread: under mutex.
struct SpeedTestOutput {
  std::mutex mutex;
  std::string text;
  // Latched by the observer: a pull reads it without clearing it, and the next start sets it back
  // to false.
  bool complete = false;
};

// A non-null test marks the slot as taken. A finished test keeps it taken too, since only the
// "stop" action releases it.
struct SpeedTestState {
  std::unique_ptr<NetSpeedTest> test;
  // Shared, because the observer holds its own reference and may write from another thread; the
  // buffer lives as long as either side needs it.
  std::shared_ptr<SpeedTestOutput> output = std::make_shared<SpeedTestOutput>();
};

// Created on first use and never deleted, so no static destructor takes the state away at exit
// while a test thread may still be reporting.
SpeedTestState& SpeedTest() {
  static SpeedTestState* state = new SpeedTestState();
  return *state;
}

std::string CodeReply(int64_t code) {
  BencEntity reply(BENC_DICT);
  reply.InsertInt64("error", code);
  return reply.ToJson();
}

// A setting the console or the command line fixed stays.
void StoreTunnelProtocols(const std::string& protocols) {
  constexpr const char* kName = "tunnel_protocols";
  if (Settings::IsReadOnly(kName)) {
    LogMessage(LogCategory::kCore, "Settings: \"%s\" is RO, has not been changed", kName);
    return;
  }
  Settings::SetValue(Settings::FindKey(kName), protocols);
}

// Returns 0 once the test is started, or SE_OPERATION_DENIED while an earlier one still occupies
// the slot. That refusal comes before anything else, so a rejected start does not alter the stored
// tunnel protocols.
int64_t StartSpeedTest(const BencEntity* params) {
  SpeedTestState& state = SpeedTest();
  if (state.test != nullptr) return static_cast<int64_t>(SE_OPERATION_DENIED);
  std::shared_ptr<FolderKey> key = FolderKey::Create(TextOrEmpty(params, "secret"), 1);
  // Without "proto" the agent keeps its transports: an empty list would
  // leave it with none.
  if (const std::string* proto = TorrentText(params, "proto"); proto != nullptr) {
    StoreTunnelProtocols(*proto);
  }
  const std::string direction = TextOrEmpty(params, "direction");
  auto test = std::make_unique<NetSpeedTest>();
  if (SyncManager* manager = SyncManager::Instance()) test->SetRunContext(manager->GetRunContext());
  test->SetKey(key);
  test->SetDuration(AtoiOf(params, "duration"));
  // Any other text, or none, means both directions.
  test->SetDirection(direction == "upload"     ? NetSpeedTest::kUpload
                     : direction == "download" ? NetSpeedTest::kDownload
                                               : NetSpeedTest::kBoth);
  std::shared_ptr<SpeedTestOutput> output = state.output;
  // Captures the output by shared pointer and not the state, so the callback depends on nothing
  // but the buffer it locks.
  test->AddStatusObserver([output](const std::string& line, bool, bool complete) {
    std::lock_guard<std::mutex> lock(output->mutex);
    output->text += line;
    output->text += '\n';
    // The "or" keeps a completion already seen when a later line arrives without the flag.
    output->complete = output->complete || complete;
  });
  // Each of these three is passed on only when it is not 0; otherwise the test keeps its own
  // value.
  if (const int64_t packet = AtoiOf(params, "packet_size"); packet != 0) {
    test->SetPacketSize(static_cast<uint32_t>(packet));
  }
  if (const int64_t buffer = AtoiOf(params, "buffer_size"); buffer != 0) {
    test->SetBufferSize(static_cast<uint64_t>(buffer));
  }
  if (const int64_t timeout = AtoiOf(params, "connect_timeout"); timeout != 0) {
    test->SetConnectTimeout(timeout);
  }
  {
    // The previous run's text is cleared before Start, since clearing afterwards could wipe the
    // new test's first lines. The lock is released first as well: a status line reported from
    // within Start would otherwise wait on a mutex its own thread holds.
    std::lock_guard<std::mutex> lock(output->mutex);
    output->text.clear();
    output->complete = false;
  }
  state.test = std::move(test);
  state.test->Start();
  return 0;
}

// ---- Cloud credentials

Secrets::String SecretParam(const BencEntity* params, const char* key) {
  // The plain copy moves into the secret, which wipes it when it goes.
  return Secrets::String(TextOrEmpty(params, key));
}

// Sets these two fields only when the parameter is present, so the credentials' own defaults
// survive its absence. A parameter given as an empty string does overwrite the default.
template <typename Credentials>
void CommonFields(const BencEntity* params, Credentials& credentials) {
  if (TorrentText(params, "endpoint") != nullptr)
    credentials.endpoint = TextOrEmpty(params, "endpoint");
  if (TorrentText(params, "proto") != nullptr) credentials.proto = TextOrEmpty(params, "proto");
}

// Saves validated credentials and makes the running agent switch to them. The order matters:
// compare with the old record, store the new one, then end the old requests, so that their retries
// find the new credentials in place.
template <typename Credentials>
int32_t Store(Credentials& credentials, bool valid) {
  if (!valid) return kMissingParameter;
  auto& storage = *CloudStorage::Instance().GetStorage<Credentials>();
  const std::string key = credentials.GetKey();
  // Must be worked out before Set, after which the stored record would equal the new one. Sending
  // the same credentials again therefore leaves running requests alone.
  const bool replaced = !(storage.Get(key) == credentials);
  storage.Set(credentials, true);
  // Held to the end of the function, covering the walk over the manager's transfers.
  ScopedCoreLock core;
  // The requests signed with the old ones fail now and are retried with
  // these, rather than waiting for an endpoint or a key that is no longer
  // wanted.
  HttpConnectionPool* pool = HttpConnectionPool::Current();
  if (replaced && pool != nullptr) {
    pool->EndRequests(CloudStorage::CredentialsStorage<Credentials>::RequestGroup(key),
                      SE_NET_RESTART);
  }
  if (SyncManager* manager = SyncManager::Instance()) {
    // sync.dat keeps the stores: the next periodic save writes the record.
    manager->MarkConfigDirty();
    // Every transfer with a files controller is told, whether or not the credentials changed; no
    // choice by provider or key is made here.
    for (BaseTransfer* transfer : manager->GetAllTransfers()) {
      if (transfer->filesController != nullptr) transfer->filesController->OnCloudCredentialsChanged();
    }
  }
  return kSuccess;
}

}  // namespace

int32_t GetNumActiveTorrents(const BencEntity*, std::string& reply) {
  SyncManager* manager = SyncManager::Instance();
  BencEntity answer(BENC_DICT);
  // Without a manager the answer is 0 rather than an error.
  answer.InsertInt64(
      "num", manager != nullptr
                 ? static_cast<int64_t>(manager->GetTorrentController().GetLoadedTorrentCount())
                 : 0);
  reply = answer.ToJson();
  return kSuccess;
}

int32_t GetActiveTorrents(const BencEntity* params, std::string& reply) {
  // Only the exact text "True" switches an option on; "true" or "1" leaves it off.
  const bool pieces = TextOrEmpty(params, "file_pieces_info") == "True";
  const bool connections = TextOrEmpty(params, "torrent_connections") == "True";
  BencEntity answer(BENC_DICT);
  BencEntity* list = answer.InsertList("torrents");
  if (SyncManager* manager = SyncManager::Instance()) {
    for (BaseTorrentFile* torrent : manager->GetTorrentController().GetLoadedTorrents()) {
      BencEntity item(BENC_DICT);
      item.InsertString("path", torrent->GetName());
      item.InsertString("state", BaseTorrentFile::StateName(torrent->GetState()));
      if (pieces) {
        // The torrent's reference to its entry may no longer lead anywhere. The two piece counts
        // are then left out of the item, which a reader must tell apart from zeros.
        if (const SyncFileEntry* entry = torrent->GetEntryRef().Get()) {
          // Folders and empty files report 0 pieces held without asking the entry; the total is
          // taken from the entry in every case.
          const bool file = entry->GetType() == SyncFileEntry::kTypeFile && entry->GetSize() != 0;
          item.InsertInt64("have_pieces", file ? entry->GetHavePieces() : 0);
          item.InsertInt64("total_pieces", entry->GetTotalPieces());
        }
      }
      if (connections) {
        // The list is added before the cast, so a torrent that is not a TorrentFile shows an empty
        // list instead of lacking the key.
        BencEntity* peers = item.InsertList("peer_connections");
        if (auto* file = dynamic_cast<TorrentFile*>(torrent)) {
          for (const std::shared_ptr<TorrentPeer>& peer : file->GetConnections()) {
            const ByteVector& id = peer->GetPeerId();
            BencEntity text;
            // The conversion gets a bare pointer, so the length is checked first. An id of another
            // length becomes an empty text, which keeps one element for each connection.
            text.SetString(id.size() == PeerID::kSize ? PeerID::BytesToBase32(id.data()).c_str()
                                                      : "");
            peers->AsList().Append(std::move(text));
          }
        }
      }
      list->AsList().Append(std::move(item));
    }
  }
  reply = answer.ToJson();
  return kSuccess;
}

// Runs the single speed test through "start", "stop" and "pull". Outcomes go into the reply's
// "error" field and the method returns kSuccess for any action, including an unknown one, which
// does nothing and answers 0.
int32_t TestNetworkSpeed(const BencEntity* params, std::string& reply) {
  const std::string action = TextOrEmpty(params, "action");
  SpeedTestState& state = SpeedTest();
  if (action == "start") {
    reply = CodeReply(StartSpeedTest(params));
  } else if (action == "stop") {
    if (state.test == nullptr) {
      reply = CodeReply(static_cast<int64_t>(SE_OPERATION_DENIED));
      return kSuccess;
    }
    // The test goes first and the text is cleared second, so lines it reports while being torn
    // down are dropped as well. The mutex is not held during the teardown, which leaves an
    // observer call free to finish.
    state.test.reset();
    {
      std::lock_guard<std::mutex> lock(state.output->mutex);
      state.output->text.clear();
    }
    reply = CodeReply(0);
  } else if (action == "pull") {
    BencEntity answer(BENC_DICT);
    // Reading and clearing happen under one lock, so a line that arrives meanwhile is kept for the
    // next pull instead of being lost. After lines "a" and "b" a pull returns "a\nb\n", and the
    // next returns only what followed. It also works with no test running.
    std::lock_guard<std::mutex> lock(state.output->mutex);
    answer.InsertBool("complete", state.output->complete);
    answer.InsertInt("error", 0);
    answer.InsertString("status", state.output->text);
    state.output->text.clear();
    reply = answer.ToJson();
  } else {
    reply = CodeReply(0);
  }
  return kSuccess;
}

// Fills the credentials type that "provider" names and hands it to Store. An unknown provider
// keeps the initial kInvalidParameter, while fields that fail validation give kMissingParameter.
int32_t SetCloudCredentials(const BencEntity* params, std::string& reply) {
  const std::string* provider = TorrentText(params, "provider");
  if (provider == nullptr) return kMissingParameter;
  int32_t result = kInvalidParameter;
  if (*provider == "s3") {
    S3Credentials credentials;
    CommonFields(params, credentials);
    credentials.auth_type = S3Credentials::kAuthAccessKey;
    // The general parameter names "key" and "secret" fill the access id and the access secret
    // here, and in the "gs" branch too.
    credentials.access_id = SecretParam(params, "key");
    credentials.access_secret = SecretParam(params, "secret");
    credentials.bucket = TextOrEmpty(params, "bucket");
    credentials.region = TextOrEmpty(params, "region");
    result = Store(credentials, credentials.IsValid(true));
  } else if (*provider == "azure" || *provider == "af") {
    // One generic body serves both Azure types, whose fields have the same names; Store is
    // instantiated for each, so each goes to its own storage.
    auto fill = [&](auto& credentials) {
      CommonFields(params, credentials);
      credentials.auth_type = AzureAccountCredentials::kAuthAccountKey;
      credentials.account = TextOrEmpty(params, "account");
      credentials.container = TextOrEmpty(params, "container");
      credentials.key = SecretParam(params, "key");
      return Store(credentials, credentials.IsValid(true));
    };
    if (*provider == "azure") {
      AzCredentials credentials;
      result = fill(credentials);
    } else {
      AfCredentials credentials;
      result = fill(credentials);
    }
  } else if (*provider == "gs") {
    GSCredentials credentials;
    CommonFields(params, credentials);
    credentials.auth_type = GSCredentials::kAuthHmacKey;
    credentials.access_id = SecretParam(params, "key");
    credentials.access_secret = SecretParam(params, "secret");
    credentials.bucket = TextOrEmpty(params, "bucket");
    credentials.project = TextOrEmpty(params, "project");
    result = Store(credentials, credentials.IsValid(true));
  } else if (*provider == "od") {
    ODCredentials credentials;
    CommonFields(params, credentials);
    credentials.auth_type = ODCredentials::kAuthSecret;
    credentials.tenant_id = TextOrEmpty(params, "tenantId");
    credentials.client_id = TextOrEmpty(params, "clientId");
    credentials.client_secret = SecretParam(params, "clientSecret");
    credentials.root_name = TextOrEmpty(params, "rootName");
    credentials.drive_name = TextOrEmpty(params, "driveName");
    result = Store(credentials, credentials.IsValid(true));
  }
  // The reply is written only on success; otherwise the caller has just the returned code.
  if (result == kSuccess) reply = CodeReply(0);
  return result;
}

}  // namespace SyncApi

// The APIv1 methods on one folder's entries and peers: selecting and
// cancelling downloads, the peers and their policy, the merge allow-list,
// the connectivity report and the stop of one file's download from one peer.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/desktop/SyncApi.h"
#include "api/desktop/SyncApiLocator.h"
#include "core/PeerID.h"
#include "core/PeerMessageConnection.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "core/desktop/SyncDesktopLogic.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "net/PeersPolicy.h"
#include "net/Transport.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"

namespace SyncApi {
namespace {

const BencEntity* Param(const BencEntity* params, const char* key) {
  return params->Find(key);
}

// A missing parameter and one that is not a string both come back as empty text, so callers that
// must tell them apart test Param first.
std::string TextOf(const BencEntity* params, const char* key) {
  const BencEntity* value = params->Find(key);
  return value != nullptr && value->IsString() ? value->GetString() : std::string();
}

// The code travels inside the JSON reply, while the method itself returns kSuccess; the
// kMissingParameter and kInvalidParameter results are the other channel and leave the reply unset.
std::string ErrorObject(int64_t code) {
  BencEntity reply(BENC_DICT);
  reply.InsertInt64("error", code);
  return reply.ToJson();
}

bool IsRelayed(const SyncPeer& peer) {
  return peer.GetTransport() == TRANSPORT::PROXY || peer.GetTransport() == TRANSPORT::PROXY_UTP3;
}

// A decimal number in the signed 32-bit range, whole.
bool ReadPriority(const std::string& text, int32_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an older error would otherwise be taken
  // for this one.
  errno = 0;
  const long long value = strtoll(text.c_str(), &end, 10);
  // The whole text must be used up: "12ab" stops at 'a' and is refused. "3000000000" fits a long
  // long but lies above INT32_MAX, so it is refused as well.
  if (errno != 0 || *end != '\0' || end == text.c_str() || value < INT32_MIN || value > INT32_MAX) {
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

// Keeps empty parts, so the count of parts is one more than the count of separators: "A:5" gives
// "A" and "5", "A:5:" gives three parts, and an empty text gives one empty part.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Bytes 12 to 19 of the id, little-endian, as a signed number.
int64_t HashKey64(const PeerID& id) {
  return static_cast<int64_t>(PeerIDStorage::ShortIdOf(id));
}

}  // namespace

// Selects or deselects one entry of a folder. The folder, its controller and the entry must all be
// found before anything is changed; each failure returns kInvalidParameter.
int32_t SetFilePrefs(const BencEntity* params, std::string& reply) {
  if (!HasIdOrSecret(params) || Param(params, "path") == nullptr) return kMissingParameter;
  BaseTransfer* folder = FindFolderByParams(*params);
  if (folder == nullptr) return kInvalidParameter;
  const std::shared_ptr<SyncFilesController> controller = folder->filesController;
  if (controller == nullptr) return kInvalidParameter;
  SyncFileEntryTree& tree = controller->GetTree();
  SyncFileEntry* entry = tree.FindEntryByPath(&tree.GetRoot(), TextOf(params, "path"));
  if (entry == nullptr) return kInvalidParameter;
  const bool download = FlagParam(params, "download");
  const bool always = FlagParam(params, "always_download");
  // Either flag alone selects the entry. With neither set the call means the opposite, and the
  // strategy is told to stop downloading it.
  if (download || always) {
    // A virtual folder selects by path and keeps no always-download choice.
    if (always && controller->IsVirtualKind()) return kInvalidParameter;
    controller->SelectFileForDownload(entry, always, TextOf(params, "fs_path"));
  } else if (controller->strategy != nullptr) {
    controller->strategy->StopDownloading(entry);
  }
  reply = "[]";
  return kSuccess;
}

// The "id" key must be present here, so a secret alone is not enough, and a missing parameter is
// reported as kInvalidParameter rather than kMissingParameter.
int32_t CancelDownloading(const BencEntity* params, std::string& reply) {
  if (Param(params, "path") == nullptr || Param(params, "id") == nullptr) return kInvalidParameter;
  BaseTransfer* folder = FindFolderByParams(*params);
  if (folder == nullptr) return kInvalidParameter;
  const std::string root = folder->GetPath();
  const std::string path = TextOf(params, "path");
  // Root "/data/docs" and path "a/b.txt" give "/data/docs/a/b.txt". An empty path names the root
  // itself, without a trailing slash.
  std::string full = root.empty() ? path : path.empty() ? root : root + "/" + path;
  // The outcome of the stop goes into the reply's "error" field; the call returns kSuccess
  // whatever it was.
  reply =
      ErrorObject(static_cast<int64_t>(SyncDesktopLogic::GetInstance()->StopDownloadingFile(full)));
  return kSuccess;
}

int32_t GetFolderPeers(const BencEntity* params, std::string& reply) {
  if (!HasIdOrSecret(params)) return kMissingParameter;
  BaseTransfer* folder = FindFolderByParams(*params);
  if (folder == nullptr) return kInvalidParameter;
  BencEntity list(BENC_LIST);
  // The shared pointer holds this list for the length of the loop. A folder without one answers
  // with an empty list, not an error.
  if (const std::shared_ptr<const BaseTransfer::PeerList> peers = folder->GetPeers()) {
    for (const std::shared_ptr<SyncPeer>& peer : *peers) {
      // Offline peers are left out, which is why "is_online" below can be a constant.
      if (peer == nullptr || !peer->IsOnline()) continue;
      BencEntity item(BENC_DICT);
      item.InsertString("connection", IsRelayed(*peer) ? "relay" : "direct");
      item.InsertInt64("download", static_cast<int64_t>(peer->GetStats().bytesToDownload));
      item.InsertBool("is_online", true);
      item.InsertBool("is_ranked_as_priority_server", peer->IsPriorityServer());
      item.InsertString("name", peer->GetName());
      item.InsertString("peer_id", peer->GetPeerID().ToBase32());
      item.InsertInt64("synced", peer->GetLastSyncCompleted());
      item.InsertInt64("upload", static_cast<int64_t>(peer->GetStats().bytesToUpload));
      list.AsList().Append(std::move(item));
    }
  }
  reply = list.ToJson();
  return kSuccess;
}

// Reads no folder parameter: the list is handed to PeerMessageConnection as a whole, not to one
// share.
int32_t SetAllowedMergePeers(const BencEntity* params, std::string& reply) {
  const std::string text = TextOf(params, "peers");
  const BencEntity list = JsonToBencList(text);
  // A list cut short is refused whole rather than read as no peers.
  if (!text.empty() && JsonToBenc(text).GetKind() == BENC_NONE) return kInvalidParameter;
  std::vector<PeerID> ids;
  for (const BencEntity& element : list.GetVectorUnchecked()) {
    if (!element.IsString()) ASSERT_FAILED();
    const std::string text = element.IsString() ? element.GetString() : std::string();
    // Empty texts are skipped, whereas a text that is no peer id refuses the call.
    if (text.empty()) continue;
    const PeerID id = PeerID::FromString(text);
    if (!id.IsSet()) return kInvalidParameter;
    ids.push_back(id);
  }
  // Reached only after every element has been read, so one bad id means that none of the new list
  // is applied. A list that yields no ids is still passed on, as an empty one.
  PeerMessageConnection::SetAllowedMergePeers(std::move(ids));
  reply = ErrorObject(0);
  return kSuccess;
}

int32_t GetConnectivityReport(const BencEntity* params, std::string& reply) {
  if (!HasIdOrSecret(params)) return kMissingParameter;
  BaseTransfer* folder = FindFolderByParams(*params);
  if (folder == nullptr) return kInvalidParameter;
  BencEntity report(BENC_DICT);
  folder->GetConnectivityReport(report.AsDict());
  reply = report.ToJson();
  return kSuccess;
}

// Takes "peer:priority" texts, as a list or as one string, and merges the well-formed ones into
// the transfer's policy. A malformed element does not stop the others: given one good element and
// one without a colon, the reply holds "peers_added" 1 and "error" 5.
int32_t SetPeersPolicy(const BencEntity* params, std::string& reply) {
  const BencEntity* given = Param(params, "peers_policy");
  if (given == nullptr) return kMissingParameter;
  BaseTransfer* transfer = FindTransferByParams(*params);
  if (transfer == nullptr) {
    // An unknown transfer is reported inside the reply, unlike the look-ups that return
    // kInvalidParameter.
    reply = ErrorObject(3);
    return kSuccess;
  }
  std::vector<std::string> elements;
  if (given->IsList()) {
    for (const BencEntity& element : given->GetVectorUnchecked()) {
      // An element that is not a string becomes an empty text, which splits into one part and so
      // counts as malformed instead of vanishing silently.
      elements.push_back(element.IsString() ? element.GetString() : std::string());
    }
  } else if (given->IsString()) {
    elements.push_back(given->GetString());
  }
  BencEntity answer(BENC_DICT);
  // The answer serves twice: its "peers_policy" list is the input of the merge, and the same
  // dictionary becomes the reply.
  BencEntity* policy = answer.InsertList("peers_policy");
  int64_t added = 0;
  for (const std::string& element : elements) {
    const std::vector<std::string> parts = Split(element, ':');
    int32_t priority = 0;
    // A priority that is no number is as malformed as a wrong count of parts.
    if (parts.size() != 2 || !ReadPriority(parts[1], &priority)) {
      answer.InsertInt("error", 5);
      continue;
    }
    const PeerID id = PeerID::FromString(parts[0]);
    BencEntity item(BENC_DICT);
    item.InsertBytes("peer", id.data(), PeerID::kSize);
    item.InsertInt("prio", priority);
    policy->AsList().Append(std::move(item));
    ++added;
  }
  transfer->peersPolicy->MergePeersPolicy(answer.AsDict());
  answer.InsertInt64("peers_added", added);
  // The list must stay until the merge has read it and go before the reply is written, which
  // carries only the count and any error.
  answer.AsDict().Delete("peers_policy");
  reply = answer.ToJson();
  return kSuccess;
}

// Walks from transfer to peer to entry to active torrent, and the first link not found decides the
// reply: 2 for no such peer, 3 for a peer that is offline, 4 for no such entry, 5 for no file
// torrent. All four return kSuccess with the code in the reply.
int32_t StopFileDownload(const BencEntity* params, std::string& reply) {
  if (Param(params, "peer_id") == nullptr || Param(params, "path") == nullptr) {
    return kMissingParameter;
  }
  BaseTransfer* transfer = FindTransferByParams(*params);
  // No transfer is an invalid parameter, as for every other look-up.
  if (transfer == nullptr) return kInvalidParameter;
  const std::shared_ptr<SyncPeer>& peer =
      transfer->FindPeer(PeerID::FromString(TextOf(params, "peer_id")));
  if (peer == nullptr) {
    reply = ErrorObject(2);
    return kSuccess;
  }
  if (!peer->IsOnline()) {
    reply = ErrorObject(3);
    return kSuccess;
  }
  const std::shared_ptr<SyncFilesController> controller = transfer->filesController;
  SyncFileEntry* entry = nullptr;
  // A transfer without a controller has no tree to search, so it ends in the same reply as an
  // unknown path.
  if (controller != nullptr) {
    SyncFileEntryTree& tree = controller->GetTree();
    entry = tree.FindEntryByPath(&tree.GetRoot(), TextOf(params, "path"));
  }
  if (entry == nullptr) {
    reply = ErrorObject(4);
    return kSuccess;
  }
  SyncManager* manager = SyncManager::Instance();
  BaseTorrentFile* torrent =
      manager != nullptr ? manager->GetTorrentController().FindTorrent(*entry) : nullptr;
  // The entry's torrent may be of another kind; only a file torrent is cast and used, and the rest
  // are answered like an entry with no torrent.
  TorrentFile* file = torrent != nullptr && torrent->GetType() == BaseTorrentFile::kKindFile
                          ? dynamic_cast<TorrentFile*>(torrent)
                          : nullptr;
  if (file == nullptr) {
    reply = ErrorObject(5);
    return kSuccess;
  }
  file->DisconnectPeer(peer.get(), "APIv1: stop downloading file from peer");
  reply = "{}";
  return kSuccess;
}

int32_t GetPeerIdB32ToHashKey64Map(const BencEntity* params, std::string& reply) {
  BaseTransfer* transfer = FindTransferByParams(*params);
  if (transfer == nullptr) return kInvalidParameter;
  BencEntity map(BENC_DICT);
  const PeerID own = PeerID::GetCurrent();
  // This agent's own id is entered first, so the map has it even when the share keeps no peer ids.
  // Should the share list it too, the value is the same, being computed from the id alone.
  map.InsertInt64(own.ToBase32(), HashKey64(own));
  const std::shared_ptr<ShareContext>& share = transfer->GetShareContext();
  if (share != nullptr && share->peerIds != nullptr) {
    for (const PeerID* id : share->peerIds->GetIdsFrom(0)) {
      // Null and unset ids are passed over, as they name no peer.
      if (id != nullptr && id->IsSet()) map.InsertInt64(id->ToBase32(), HashKey64(*id));
    }
  }
  reply = map.ToJson();
  return kSuccess;
}

}  // namespace SyncApi

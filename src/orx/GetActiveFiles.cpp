/*
 * Sorts loaded torrents into downloads and uploads by state, works out a percentage for the files
 * it will list, and writes counts and lists into a bencoded dictionary. GetActiveFiles first
 * gathers entries into two maps, then WriteList draws on one shared budget, downloads before
 * uploads. BestPeerPieces supplies the upload side with the piece count of the peer that holds the
 * most. The maps hold raw pointers to transfers and entries, so these must stay alive until the
 * call returns.
 */
#include "orx/GetActiveFiles.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "core/PeerID.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "fs/FileEntryWeakPtr.h"
#include "core/FilesAvailability.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentPeer.h"
#include "transfer/BaseTransfer.h"
#include "transfer/PeerOrClusterID.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

struct ActiveFile {
  BaseTransfer* transfer = nullptr;
  int64_t status = 0;
};
using ActiveFiles = std::map<SyncFileEntry*, ActiveFile>;

// The most pieces of the torrent's file that any connected peer of the
// transfer (a reference peer, when the transfer has them) holds, among the
// peers the torrent is connected to.
uint64_t BestPeerPieces(BaseTransfer& transfer, BaseTorrentFile& torrent, const SyncFileEntry& entry) {
  auto* swarm = dynamic_cast<TorrentFile*>(&torrent);
  // Without a TorrentFile there are no connections to walk; the 0 makes the caller report status
  // 0.
  if (swarm == nullptr) return 0;
  const std::shared_ptr<const FilesControllerListener::PeerList> peers = transfer.GetPeers();
  if (!peers) return 0;
  const std::vector<PeerOrClusterID>& references = transfer.GetReferencePeers();
  uint64_t best = 0;
  for (const std::shared_ptr<SyncPeer>& peer : *peers) {
    if (!peer || !peer->IsOnline()) continue;
    // An empty reference list lets every online peer count.
    if (!references.empty()) {
      bool listed = false;
      for (const PeerOrClusterID& reference : references) listed |= reference.Matches(peer->GetPeerID());
      if (!listed) continue;
    }
    for (const std::shared_ptr<TorrentPeer>& connection : swarm->GetConnections()) {
      if (!connection || PeerID::FromBytes(connection->GetPeerId()) != peer->GetPeerID()) continue;
      if (FilesAvailability* availability = peer->GetAvailability()) {
        const uint64_t total = entry.GetTotalPieces();
        const uint64_t lacks = availability->CountPiecesPeerLacks(entry);
        // Clamped because the values are unsigned: 40 pieces with 10 lacking leaves 30, whereas
        // lacking more than the total would wrap to a huge number.
        best = std::max(best, total > lacks ? total - lacks : 0);
      }
      // One matching connection per peer is enough, even when that peer has no availability.
      break;
    }
  }
  return best;
}

// The budget is taken by reference so that what downloads leave over goes to uploads: with a limit
// of 5 and 3 downloads written, 2 uploads can follow. Entries come out in the map's pointer order,
// not by name or age.
void WriteList(BencodedDict& result, const char* key, const ActiveFiles& files, uint64_t& budget,
               bool withErrors) {
  BencodedList& list = result.InsertList(key)->AsList();
  for (const auto& [entry, file] : files) {
    if (budget == 0) break;
    --budget;
    BencodedDict& item = *list.AppendDict();
    const std::string path =
        file.transfer->filesController
            ? file.transfer->filesController->MakeRelativePath(entry->GetFullPath())
            : entry->GetFullPath();
    item.InsertString("path", path);
    item.InsertInt64("size", static_cast<int64_t>(entry->GetSize()));
    item.InsertInt64("status", file.status);
    if (withErrors) {
      const std::vector<std::string> errors = entry->GetFSErrorNames();
      if (!errors.empty()) {
        BencodedList& names = item.InsertList("errors")->AsList();
        for (const std::string& name : errors) names.AppendString(name.c_str(), name.size());
      }
    }
  }
}

}  // namespace

void GetActiveFiles(BencodedDict& result, const std::vector<BaseTorrentFile*>& torrents,
                    uint32_t directions, uint64_t limit, bool withErrors,
                    const ActiveFilesLookup& lookup) {
  ActiveFiles downloads;
  ActiveFiles uploads;
  uint64_t downCount = 0;
  uint64_t upCount = 0;
  for (BaseTorrentFile* torrent : torrents) {
    if (torrent == nullptr) continue;
    // A torrent is a download or an upload by its state, whatever was on
    // disk when it was loaded.
    const bool downloading = torrent->GetState() == BaseTorrentFile::DOWNLOAD;
    const bool seeding = torrent->GetState() == BaseTorrentFile::SEED;
    if (!(downloading && (directions & 1)) && !(seeding && (directions & 2))) continue;
    BaseTransfer* transfer = lookup(torrent->GetShareId());
    if (transfer == nullptr) continue;
    SyncFileEntry* entry = torrent->GetEntryRef().Get();
    if (entry == nullptr) continue;
    if (downloading) {
      // Counting goes on past the limit while storing stops: with a limit of 2, the third download
      // raises the count to 3 and is skipped.
      if (++downCount > limit) continue;
      int64_t status = 0;
      if (auto* swarm = dynamic_cast<TorrentFile*>(torrent)) {
        const uint64_t size = entry->GetSize();
        // An empty file has nothing left to fetch.
        status = size == 0 ? 100 : static_cast<int64_t>(swarm->GetHaveBytes() * 100 / size);
      }
      // try_emplace keeps the first torrent's values when two share one entry, though both were
      // counted.
      downloads.try_emplace(entry, ActiveFile{transfer, status});
      continue;
    }
    // Past the limit the upload is counted without the walk over peers. Uploads met before later
    // downloads may still fill the map beyond their share; the budget at the end cuts them.
    if (upCount + 1 + downCount > limit) {
      ++upCount;
      continue;
    }
    const uint64_t held = BestPeerPieces(*transfer, *torrent, *entry);
    const uint64_t pieces = torrent->GetPieceCount();
    const int64_t status =
        held != 0 && pieces != 0 ? 100 - static_cast<int64_t>(held * 100 / pieces) : 0;
    uploads.try_emplace(entry, ActiveFile{transfer, status});
    ++upCount;
  }
  if (directions & 1) result.InsertInt64("downActiveFilesCount", static_cast<int64_t>(downCount));
  if (directions & 2) result.InsertInt64("upActiveFilesCount", static_cast<int64_t>(upCount));
  uint64_t budget = limit;
  if (!downloads.empty() && limit != 0) WriteList(result, "downActiveFiles", downloads, budget, withErrors);
  if (!uploads.empty() && budget != 0) WriteList(result, "upActiveFiles", uploads, budget, withErrors);
}

void WriteActiveFiles(BencodedDict& result, uint32_t directions, uint64_t limit, bool withErrors,
                      const ActiveFilesLookup& lookup) {
  SyncManager* manager = SyncManager::Instance();
  // Without a manager the result stays untouched, with no counts either.
  if (manager == nullptr) return;
  GetActiveFiles(result, manager->GetTorrentController().GetLoadedTorrents(), directions, limit,
                 withErrors, lookup);
}

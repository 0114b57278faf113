// Direct-torrent logins of peers: checked against the share, the peer the
// tunnel authenticated and the folder tree, then handed to the file's direct
// torrent; and the version 3 sockets this side opens.

#include <cstring>
#include <memory>
#include <utility>

#include "core/SettingsRecords.h"
#include "core/SyncPeer.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/ConnectionPool.h"
#include "net/TunnelPacketHeader.h"
#include "torrent/DirectTorrent.h"
#include "torrent/TorrentLoginRequisites.h"
#include "transfer/BaseTransfer.h"
#include "util/BencodedDict.h"
#include "util/PeerBytesDump.h"

namespace {

// The direct kind both ends choose for the other agent's version.
int32_t DirectKindForVersion(uint32_t packed) {
  // The bounds are inclusive for the older kind: 0x0202FFFF still gets kKindDirect, 0x02030000
  // gets kKindDirectV2, and 0x03000000 is the first to get kKindDirectV3.
  if (packed > 0x02FFFFFF) return BaseTorrentFile::kKindDirectV3;
  if (packed > 0x0202FFFF) return BaseTorrentFile::kKindDirectV2;
  return BaseTorrentFile::kKindDirect;
}

}  // namespace

// Returns the torrent that took the socket, or null when the login is refused. The share and peer
// checks come before the files controller is asked for anything, so a login that fails them never
// reaches the folder tree.
std::shared_ptr<DirectTorrent> BaseTransfer::OnTorrentLogin(
    const std::shared_ptr<SyncPeer>& peer, const BencodedDict& login,
    std::shared_ptr<DataPipeMessageThread> socket) {
  const BencEntity* share = login.Find("s");
  const BencEntity* file = login.Find("f");
  const BencEntity* remote = login.Find("p");
  // A malformed login is dropped without a log line or a reply. The exact size of the peer id
  // matters: the log line and the comparisons below read PeerID::kSize bytes from it without
  // checking the length again.
  if (peer == nullptr || share == nullptr || file == nullptr || !share->IsString() ||
      !file->IsString() || remote == nullptr || !remote->IsString() ||
      remote->GetStringView().size() != PeerID::kSize) {
    return nullptr;
  }
  const std::string path = file->GetString();
  const std::string_view shareBytes = share->GetStringView();
  const std::string_view remoteBytes = remote->GetStringView();
  const TorrentLoginRequisites requisites(login);
  const PeerBytesDump shownShare(shareBytes.data(), shareBytes.size());
  LogDebug(LogCategory::kCore, "SF[%R]: got login - peer:%H share:%O info:%O file:\"%s\"",
           &GetLogTag(), reinterpret_cast<const uint8_t*>(remoteBytes.data()), Obj(shownShare),
           Obj(requisites), path.c_str());
  const uint32_t version = peer->GetPeerVersion().Packed();
  // Gives null in every case, so a check can return its result directly. The error goes back over
  // the socket only to agents above 0x0202FFFF, the same bound from which DirectKindForVersion
  // picks the newer kinds. It uses the socket by reference, so it has to run before the socket is
  // moved away.
  const auto refuse = [&](const char* why, SYNC_ERROR code) -> std::shared_ptr<DirectTorrent> {
    LogDebug(LogCategory::kCore, "SF[%R]: load torrent failed: %s", &GetLogTag(), why);
    if (code != SE_NO_ERROR && version > 0x0202FFFF && socket != nullptr) {
      DirectTorrent::SendErrorMessage(*socket, code, path);
    }
    return nullptr;
  };
  // Sizes are compared first, because the length of the received string is the sender's choice and
  // memcmp would otherwise read past a short one.
  if (shareBytes.size() != shareId.size() ||
      std::memcmp(shareBytes.data(), shareId.data(), shareId.size()) != 0) {
    return refuse("no such share id", SE_TORRENT_INIT_ERROR);
  }
  // Nothing else ties the login to the tunnel: it must name the peer the
  // tunnel authenticated.
  // An agent without an own id for the folder sends zeros.
  static constexpr uint8_t kNoPeer[PeerID::kSize] = {};
  if (std::memcmp(remoteBytes.data(), peer->GetPeerID().data(), PeerID::kSize) != 0 &&
      std::memcmp(remoteBytes.data(), kNoPeer, PeerID::kSize) != 0) {
    return refuse("peer mismatch", SE_TORRENT_INIT_ERROR);
  }
  if (!folderState->CanUpload()) return refuse("share can't seed", SE_TORRENT_INIT_ERROR);
  if (filesController == nullptr) return refuse("share has no fc", SE_TORRENT_INIT_ERROR);
  if (!filesController->initialized) return refuse("fc is loading", SE_TORRENT_INIT_ERROR);
  std::shared_ptr<BaseTorrentFile> found;
  const auto [code, entry] = filesController->GetTorrentForPeerByPath(
      path, requisites, DirectKindForVersion(version), version, &found);
  // Gives null both when no torrent was found and when the one found is of another class; either
  // way the login is refused.
  std::shared_ptr<DirectTorrent> torrent = std::dynamic_pointer_cast<DirectTorrent>(found);
  if (torrent == nullptr) {
    // A lookup that reports no error but yields no direct torrent still needs a real code, since
    // refuse sends nothing for SE_NO_ERROR.
    return refuse("can't load", code != SE_NO_ERROR ? code : SE_TORRENT_FILE_NOT_FOUND);
  }
  const std::optional<bool> hasHash = requisites.HasFileHash();
  // A torrent can be found along with an error code, which is handed on here and not treated as a
  // refusal. The last argument is true only when the requisites answer the hash question with no;
  // an unknown answer counts as false.
  torrent->OnIncomingConnection(peer, std::move(socket), code, hasHash.has_value() && !*hasHash);
  return torrent;
}

std::shared_ptr<DirectTorrent> BaseTransfer::OnDirectRequest(
    SyncPeer* peer, const BencodedDict& login, std::shared_ptr<DirectTorrent_v3Socket> socket) {
  // The pointer is only compared until it matches a listed peer, so one that has left the list is
  // never dereferenced. The match also supplies the shared pointer that OnTorrentLogin needs.
  for (const std::shared_ptr<SyncPeer>& listed : peers_) {
    if (listed.get() == peer) {
      return OnTorrentLogin(listed, login, std::shared_ptr<DataPipeMessageThread>(socket));
    }
  }
  LogDebug(LogCategory::kCore, "SF[%R]: load torrent failed: unable to find peer by ptr=%p",
           &GetLogTag(), static_cast<void*>(peer));
  return nullptr;
}

void BaseTransfer::OnIncomingDirectTorrent(std::shared_ptr<BaseTorrentFile::Socket> socket,
                                           const PeerID& id) {
  LogDebug(LogCategory::kCore, "SF[%R]: recognized incoming DirectTorrent connection",
           &GetLogTag());
  const std::shared_ptr<SyncPeer>& peer = FindPeerForIncoming(id, "dt");
  if (peer == nullptr || socket == nullptr || !socket->GetLogin().IsDict()) return;
  // The order in which arguments are evaluated isn't fixed, so the socket could be moved out
  // before its login is read. The raw pointer avoids reading through an emptied shared pointer;
  // the moved reference keeps the login alive during the call.
  BaseTorrentFile::Socket* held = socket.get();
  OnTorrentLogin(peer, held->GetLogin().AsDict(), std::move(socket));
}

void BaseTransfer::OnIncomingDirectTorrentV3(std::shared_ptr<DirectTorrent_v3Socket> socket,
                                             const PeerID& id) {
  LogDebug(LogCategory::kCore, "SF[%R]: recognized incoming DirectTorrentV3 connection",
           &GetLogTag());
  const std::shared_ptr<SyncPeer>& peer = FindPeerForIncoming(id, "dtv3");
  // For an unknown peer, this method's reference to the socket is released on return.
  if (peer == nullptr) return;
  peer->AcceptDirectSocket(std::move(socket));
}

std::shared_ptr<DirectTorrent_v3Socket> BaseTransfer::ConnectDirectTorrentV3Socket(
    const PeerID& id) {
  const std::shared_ptr<SyncPeer>& peer = FindPeer(id);
  if (peer == nullptr) return nullptr;
  // A holder shared with the callback, so it stays valid even if the callback outlives this call.
  // The caller gets what it contains when ConnectTunnelForPeer returns: null if no socket had been
  // made by then.
  auto made = std::make_shared<std::shared_ptr<DirectTorrent_v3Socket>>();
  // Worked out once here from the configured file size limit and captured by value, so the
  // callback doesn't read the settings.
  const uint64_t maxMessage = DirectTorrent::FrameLimits{
      0, 0, static_cast<uint64_t>(CoreSettings().direct_torrent_max_file_size.load())}
                                .MaxMessageLength();
  ConnectTunnelForPeer(
      peer.get(),
      [made, maxMessage](ConnectionPool* pool, DataPipeMessageThreadConfig& config) -> DataPipe* {
        // A paused pool gets no socket; the holder stays empty and the caller sees null.
        if (pool->IsPausedNT()) return nullptr;
        auto* socket = new DirectTorrent_v3Socket(pool, false, config, maxMessage);
        *made = DirectTorrent_v3Socket::Wrap(socket);
        return socket;
      },
      TunnelCommand::kDirectTorrentV3);
  return *made;
}

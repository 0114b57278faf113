#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ErrorInfo.h"
#include "fs/DiskIO.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/Worker.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/ChunkID.h"
#include "torrent/DownloadProgress.h"
#include "torrent/InitialRecheckJob.h"
#include "torrent/PeerBlame.h"
#include "torrent/TorrentHashIndex.h"
#include "torrent/TorrentLoginContent.h"
#include "torrent/TorrentPeer.h"
#include "util/ByteVector.h"
#include "util/CheckedFormat.h"

class BaseHash;
class BencEntity;
class CachePiece;
class ConnectionPool;
class DataPipe;
class DiskBuffer;
class DiskIO;
class DiskIOCache;
class FileStorage;
class HashProvider;
class PartialPiecesStore;
class PeersPolicy;
class TorrentHasher;
class SyncHandle;
class SyncPeer;
class WorkerPool;
struct AlignedBuf;

// Which file of a torrent a job touches: 1 the original file, any other
// value the download (suffix) file.
using FileStorageFileType = int32_t;
inline constexpr FileStorageFileType kSuffixFile = 0;
inline constexpr FileStorageFileType kOriginalFile = 1;

// The piece-wise torrent: one file downloaded from every connected peer that
// has pieces of it, each piece verified by its hash, and the pieces it holds
// served to peers. The files controller makes it for one entry and calls
// Init; the torrent controller ticks it, logs its status and removes it. Its
// disk work runs in torrent jobs that hold a storage reference each.
//
// Threads: core thread only, but `removed_`, which disk threads read.
class TorrentFile : public BaseTorrentFile {
 public:
  // Per-file error codes the torrent raises.
  static constexpr int32_t ERROR_NO_ERROR = 0;
  static constexpr int32_t ERROR_FILE_CHANGED = 2;
  static constexpr int32_t ERROR_BAD_FILE_HASH = 5;
  static constexpr int32_t ERROR_FIX_SUFFIX_FILE = 6;
  static constexpr int32_t ERROR_RECHECK = 7;
  static constexpr int32_t ERROR_BAD_PIECE_HASH = 8;
  static constexpr int32_t ERROR_WRITE_TO_DISK = 9;
  static constexpr int32_t ERROR_INACTIVE_TIMEOUT = 16;
  static const char* FileErrorName(int32_t code);

  // Reads in flight above which a new span is refused.
  static constexpr uint16_t kMaxReadsInFlight = 10240;
  // Pieces checked at once after peers' bad-piece reports; the others wait.
  static constexpr uint32_t kMaxRehashesInFlight = 4;
  // A peer whose connection closed under a download comes back within
  // moments (a tunnel switch, the peer's next pass over its queue): this
  // long the torrent stays loaded for it.
  static constexpr int64_t kReconnectGraceSeconds = 5;

  // The services a torrent works with: the disk pools and their drive, the
  // worker pool for hashing, the piece cache and the digest of the folder's
  // key. Set before Init; tests give their own.
  struct Services {
    std::shared_ptr<DiskIO> disk_io;
    int64_t drive_id = -1;
    WorkerPool* workers = nullptr;
    std::shared_ptr<DiskIOCache> disk_cache;
    const HashProvider* hash_provider = nullptr;
    // The core thread's completion queue of disk_io and of workers.
    uint32_t completion_queue = 0;
    // The agent's index of complete local files by hash: reads a copy of
    // the file with hash piece by piece for the callback (offset, piece or
    // null, its hash, the stream's error; true asks for the next piece), and
    // forgets a copy found unusable. Either may be empty.
    using LocalCopyCallback = std::function<bool(uint64_t offset, std::shared_ptr<DiskBuffer> data,
                                                 const ByteVector& hash, const ErrorInfo& error)>;
    std::function<void(const ByteVector& hash, uint64_t pieceSize, LocalCopyCallback callback)>
        lookup_local_copy;
    std::function<void(const ByteVector& hash)> drop_local_copy;
  };

  // The settings the torrent reads (transfer and global ones). A torrent
  // made with its folder's settings reads them itself (ReadSettings); one
  // made without keeps what its maker set here.
  struct Settings {
    uint64_t max_chunk_size = 262144;
    int64_t partial_piece_ttl = 86400;
    int64_t peer_inactive_timeout = 300;
    int64_t peer_inactive_synced_timeout = 30;
    int64_t torrent_inactive_timeout = 300;
    uint64_t torrent_disk_write_aggregation = 0;
    bool torrent_can_download_sequentially = true;
    bool force_sequential_download = false;
    bool prefer_net_over_disk_operations = true;
    bool prefer_net_over_disk_operations_forced = false;
    bool preallocate = false;
    bool advanced_preallocate = false;
    bool unbuffered_io = false;
    bool async_io = false;
    bool seed_partially_completed_files = true;
    // MiB.
    uint64_t max_torrent_metadata_size = 128;
    bool file_deduplication = false;
    // The rescan: the rolling search with one window in flight, else up to
    // torrent_check_job_limit windows.
    bool torrent_rolling_checksum = true;
    int32_t torrent_check_job_limit = 4;
    bool transfer_job_verify_downloaded_files = false;
    bool transfer_job_force_owner_to_hash_file = true;
    // Four indexing reads per disk worker at most.
    int32_t disk_worker_pool_size = 4;
  };

  // What Init takes of the file entry and its folder.
  struct InitArgs {
    ByteVector log_tag;         // the folder's
    std::string full_path;      // the file at its final place
    std::string download_path;  // the download (suffix) file
    uint64_t file_size = 0;
    uint64_t piece_size = 0;
    bool executable = false;
    bool exists_on_disk = false;  // the file is on disk complete
    ByteVector entry_hash;
    // The entry's bit field of present pieces (lowest bit first) and count.
    ByteVector present_bits;
    uint64_t present_count = 0;
    // The bit field was stored for the version the entry names: it holds
    // whatever the count says (the two are saved apart, a kill between them
    // leaves them unequal). Else a count that differs resets the pieces.
    bool present_bits_of_version = false;
    bool in_place = false;
    bool is_sync_folder = false;
    // The folder's storage: its least part size for multipart uploads (0:
    // none), its largest part or range write (0: none), its most parts, what
    // every part but the last is a multiple of (0 or 1: any length), and
    // whether it requires write aggregation.
    uint64_t least_part_size = 0;
    uint64_t max_part_size = 0;
    uint64_t max_parts = 0;
    uint64_t part_granularity = 1;
    bool requires_write_aggregation = false;
    // The storage uploads files in parts: a download of more than one part,
    // in place or under its download name, is one multipart upload.
    bool multipart_upload = false;
    bool local_storage = true;
    bool unbuffered_io_usable = false;
    // The folder's handle factory; local file handles when empty.
    std::function<std::shared_ptr<SyncHandle>(const std::string& path)> make_handle;
    std::shared_ptr<PartialPiecesStore> partial_pieces_store;
    // The entry's key in the store (the entry's address in the tree).
    uint64_t partial_pieces_key = 0;
    // A detached copy of the entry's parent (a stream's owner file), for
    // the recheck job.
    std::shared_ptr<const SyncFileEntry> parent_entry;
  };

  // A serving read's result per piece.
  using ReadCallback =
      std::function<void(const ErrorInfo&, uint64_t piece, const std::shared_ptr<DiskBuffer>&)>;
  using ChunkCallback = std::function<void(ChunkID::Key&&)>;
  using HashDone =
      std::function<void(ByteVector hash, const ErrorInfo&, const std::shared_ptr<DiskBuffer>&)>;

  // name: the file's path in log lines until Init binds the torrent to its
  // entry. settings: the folder's, or null for a torrent whose maker sets
  // GetSettings() itself.
  TorrentFile(std::string name, ByteVector shareId, bool hashRequired,
              std::shared_ptr<const TransferSettings> settings = nullptr);
  ~TorrentFile() override;

  void SetServices(Services services);
  Settings& GetSettings() { return settings_; }
  const Settings& GetSettings() const { return settings_; }
  // Takes the values of Settings from the folder's settings and the agent's
  // global ones, when the torrent was made with the folder's settings: at
  // construction, at Init and at every periodic step, so that a change
  // reaches a loaded torrent within a pass. What Init lays out from them
  // (ranges, the order's decision, the file storage's switches) stays as
  // Init took it.
  void ReadSettings();
  const Services& GetServices() const { return services_; }
  // The disk pools' write queue is at its bound (DiskIO::IsWriteQueueFull):
  // connections ask for no more chunks until writes complete.
  bool IsDiskWriteQueueFull() const;
  // The bytes the disk pools' write queue takes before its bound (no bound
  // without pools).
  uint64_t DiskWriteQueueRoom() const;
  // Bytes the disk queue's bound counts for the pieces' cached buffers, from
  // a piece's first chunk until its hash ends or its download goes.
  uint64_t GetCachedPieceHoldBytes() const;

  // ==== Data model and lifecycle (TorrentFile.cpp) =========================
  // Once, right after construction: the layout, the present pieces, the
  // partial-piece store.
  void Init(const InitArgs& args);
  using BaseTorrentFile::Init;
  void SwitchState(int32_t state);
  // The pieces Init took over are rechecked: a stored result at once, else
  // by a queued InitialRecheckJob.
  void StartRecheck();
  // The recheck's result chooses the next state or raises the error.
  void OnRecheckCompleted(InitialRecheckJob::Result&& result);
  const InitialRecheckJob::Result& GetRecheckResult() const { return recheck_result_; }
  void OnMetadataLoaded() override;
  // The start after Init: the metadata load, then OnMetadataLoaded.
  void Start() override;
  // The stored metadata (the folder database's, through the base) parsed
  // before the torrent goes on.
  void LoadMetadata();
  // The first error closes the peer connections.
  void SetError(std::shared_ptr<BaseFileEntryError> error) override;
  bool HasError() const { return error_ != nullptr; }
  int32_t GetFileErrorCode() const { return GetErrorKind(); }
  const ErrorInfo* GetErrorInfo() const;
  // The first error of the kind with err, as a file-entry error.
  void ReportFileError(int32_t fileErrorCode, const ErrorInfo& err);
  void ReportFileError(int32_t fileErrorCode, int32_t systemError);
  void Remove(const std::string& reason) override;
  void OnTick() override;
  void LogStatus() override;
  bool IsActive() const override;
  bool CanUnload() const override;
  uint64_t GetBytesLeft() const override;
  int32_t GetType() const override { return kKindFile; }
  void UpdatePercentCompleted();
  // The torrent's I/O references are its file storage's.
  void AddIoRef() override;
  void ReleaseIoRef() override;
  int32_t GetIoRefs() const override;
  FileStorage* GetFileStorage() const override { return file_storage_.get(); }
  // The download file, unless the torrent writes the destination itself.
  std::string GetTransferPath() const override;
  // Closes both handles on a disk thread ("closed all handles, fs_refs = %d").
  void QueueCloseHandles();
  int64_t GetDiskWorker() const { return disk_worker_; }

  // ==== Peer connections (TorrentFilePeers.cpp) ============================
  bool ConnectPeer(const std::shared_ptr<SyncPeer>& peer) override;
  // Makes the connection for a test's own wiring; without one ConnectPeer
  // opens a peer wire connection over the peer's tunnel.
  using PeerConnector = std::function<std::shared_ptr<TorrentPeer>(
      TorrentFile* torrent, const std::shared_ptr<SyncPeer>& peer)>;
  static void SetPeerConnector(PeerConnector connector);
  // Without a connector: a peer wire connection over a new virtual socket of
  // the peer's tunnel, or null when the peer has no tunnel. A connector of a
  // tool's own may have a pipe of its own put between the connection's
  // socket and the tunnel's, made on the network thread over the pool.
  using PipeInterposer = std::function<DataPipe*(ConnectionPool* pool)>;
  std::shared_ptr<TorrentPeer> OpenTunnelConnection(const std::shared_ptr<SyncPeer>& peer,
                                                    const PipeInterposer& interposer = nullptr);
  void AcceptConnection(const std::shared_ptr<TorrentPeer>& connection);
  // A connection appends itself when it attaches.
  void AttachConnection(const std::shared_ptr<TorrentPeer>& connection);
  bool IsPeerConnected(const std::shared_ptr<SyncPeer>& peer) const;
  size_t CountUnchokedPeers() const;
  bool NeedsPeers() const override;
  void ConnectPendingPeers();
  bool DisconnectPeer(const SyncPeer* peer, const std::string& reason);
  void DisconnectPeers(const std::string& reason) override;
  void NotifyPeersOfError(int64_t code) override;
  std::shared_ptr<TorrentPeer> RemoveConnection(const TorrentPeer* connection);
  std::vector<std::shared_ptr<SyncPeer>> GetPeers() const override;
  bool AllPeersAboveVersion() const;
  void AddPeerBitfield(const uint8_t* bits, size_t byteCount, int32_t delta);
  void AddPeerHave(uint64_t piece);
  uint32_t AdjustAvailability(uint64_t piece, int32_t delta);
  void SetPeersPolicy(std::shared_ptr<PeersPolicy> policy) { peers_policy_ = std::move(policy); }
  const std::list<std::shared_ptr<TorrentPeer>>& GetConnections() const { return connections_; }
  // What this side's login says of the file to a peer of peerVersion; the
  // files controller (or a test) gives it.
  using LoginSource = std::function<TorrentLoginContent(uint32_t peerVersion)>;
  void SetLoginSource(LoginSource source) { login_source_ = std::move(source); }
  TorrentLoginContent GetLoginContent(uint32_t peerVersion) const {
    return login_source_ ? login_source_(peerVersion) : TorrentLoginContent{};
  }
  size_t GetPendingCount() const { return pending_connections_.size(); }

  // ==== Piece picker (TorrentFilePicker.cpp) ===============================
  uint64_t PickChunks(const std::shared_ptr<TorrentPeer>& connection, const uint8_t* peerBits,
                      const ChunkCallback& callback, int64_t& byteBudget, uint64_t countBudget,
                      uint64_t hintPiece, uint64_t maxRequest, uint64_t receiveRate,
                      std::span<const uint64_t> recentHaves);
  // Chunks only of pieces whose cached buffers the disk queue's bound
  // counts already: what a connection asks once the queue is at its bound.
  // Whether a piece of this torrent counts against the disk queue's bound.
  bool HoldsCachedPieces() const { return !cache_holds_.empty(); }
  uint64_t PickChunksOfHeldPieces(const std::shared_ptr<TorrentPeer>& connection,
                                  const uint8_t* peerBits, const ChunkCallback& callback,
                                  int64_t& byteBudget, uint64_t countBudget);
  uint64_t RequestChunksOfPiece(const std::shared_ptr<TorrentPeer>& connection,
                                DownloadPiece& piece, const ChunkCallback& callback,
                                int64_t& byteBudget, uint64_t countLimit);
  void ReturnRequest(const ChunkID::Key& key, bool rejected);
  void ReturnChunk(DownloadPiece& piece, uint64_t chunk);
  void SkipDuplicatesOf(uint64_t piece);
  // The chunk size of a call.
  uint64_t ChunkSizeFor(uint64_t maxRequest, uint64_t receiveRate) const;

  // ==== Piece state and download layout (TorrentFileLayout.cpp) ============
  void InitPieceState();
  void SetPieceHave(uint64_t piece);
  void ClearPieceHave(uint64_t piece);
  void ResetHave();
  void PublishHave();
  // Publishes the have count outside the states that publish it (a start
  // that mends the entry's record), into the torrent's copy of the entry too.
  void TellEntryHave();
  void SetHaveCount(uint64_t count);
  void SetWanted(uint64_t piece);
  void ClearWanted(uint64_t piece);
  DownloadPiece* StartDownloadPiece(uint64_t piece, uint64_t chunkSize);
  void DestroyDownloadPiece(DownloadPiece* piece);
  uint64_t GetRangeSpan() const { return range_span_ == 0 ? 1 : range_span_; }
  bool IsRangeMode() const { return range_span_ != 0; }
  uint64_t RangeEnd(uint64_t rangeStart) const;
  bool RangeHasAll(const uint8_t* bits, uint64_t rangeStart) const;
  uint64_t RangeBytes(uint64_t rangeStart) const;
  bool RangeReceived(uint64_t rangeStart) const;
  bool ReserveRangeInCache(uint64_t rangeStart);
  void ReleaseCachedPiece(uint64_t piece);
  // Takes a verified, written piece out of the disk cache (unless pinned).
  void DropVerifiedPiece(uint64_t piece);
  // After a resumed upload started: the recorded ranges whose part the
  // service does not hold are downloaded again.
  void DropUnconfirmedRanges();
  void CheckRangeConsistency();
  void StorePartialPieces(PartialPiecesStore& store);
  void LoadPartialPieces(PartialPiecesStore& store);

  // ==== Chunk receipt and writes (TorrentFileChunks.cpp) ===================
  DownloadPiece* GetDownloadPiece(uint64_t piece) const;
  // A requested chunk arrived: its payload is [data.offset, data.size) of
  // data.storage, whose one reference the call takes over (data is left
  // without storage). The sender has already dropped key from its pending
  // requests.
  void GotChunk(DownloadPiece* piece, const ChunkID::Key& key, AlignedBuf&& data,
                const std::shared_ptr<TorrentPeer>& sender);
  void OnDoneWriteToDisk(uint64_t piece, const ErrorInfo& error, uint64_t chunk);
  void QueueRangeWrite(uint64_t rangeStart);
  void OnDoneWriteRangeToDisk(uint64_t rangeStart, const ErrorInfo& error);
  void ReleaseChunk(DownloadPiece& piece, uint64_t chunk);
  void RemoveDownloadPiece(uint64_t piece);
  void ResetDownloadPiece(DownloadPiece& piece);
  void ResetFailedPiece(DownloadPiece& piece);

  // ==== Serving reads (TorrentFileReads.cpp) ===============================
  std::shared_ptr<CachePiece> GetCachedPiece(uint64_t piece) const;
  // Reads length bytes at offset for a peer; callback runs once per piece of
  // the span on the core thread, never before ReadRange returned.
  void ReadRange(uint64_t offset, uint64_t length, ReadCallback callback);
  // A whole piece read for a complete file whose hash it did not know is
  // hashed on the worker pool; OnPieceIndexed counts it, the last one ending
  // the indexing.
  void IndexReadPiece(uint64_t piece, const std::shared_ptr<DiskBuffer>& data);
  void OnPieceIndexed(uint64_t piece);
  // A peer's bitfield (count pieces set): a seeder indexing its file reads
  // the pieces the peer has whose hash it does not know; the first bitfield
  // of a peer without metadata turns a download waiting for metadata into
  // one without it.
  void OnPeerBitfield(TorrentPeer& connection, const uint8_t* bits, uint64_t count);
  // Reads pieces of unknown_pieces_ from first on, then from the start,
  // while fewer than four per disk worker are in flight.
  void MaybeQueueIndexingUnknownPiecesJob(uint64_t first, uint64_t end);
  void DoneReadingPiece(const ErrorInfo& error, bool lazy, uint64_t piece,
                        const std::shared_ptr<DiskBuffer>& data);
  uint16_t GetReadsInFlight() const { return reads_in_flight_; }

  // ==== Piece hashing and verification (TorrentFileHashing.cpp) ============
  void QueueHashJob(uint64_t offset, uint64_t size, std::shared_ptr<DiskBuffer> data,
                    FileStorageFileType file, HashDone done);
  void OnDoneHashing(uint64_t piece, uint64_t pieceSize, const ByteVector& hash,
                     const ErrorInfo& error);
  void MarkPieceHave(uint64_t piece, bool completes);
  void CheckConnectionsNeeded();
  // A peer says the piece it had of us was bad: our own copy is hashed
  // again and compared with the piece's known hash (none: nothing is read).
  void OnBadPieceFromPeer(const std::shared_ptr<TorrentPeer>& connection, uint64_t piece);
  void OnDownloadedFileVerified();

  // ==== Metadata and peers' file entries (TorrentFileMetadata.cpp) =========
  // What the connections' metadata and file-entry messages reach: metadata
  // is assembled from pieces peers send, parsed, stored and announced.
  // Bytes of one metadata piece, and the number of pieces of size bytes.
  static constexpr uint64_t kMetadataPieceSize = 16384;
  static uint64_t MetadataPieceCount(uint64_t size) {
    return (size + kMetadataPieceSize - 1) / kMetadataPieceSize;
  }
  bool SetMetadataSize(uint64_t size);
  // Writes up to max metadata pieces to ask a peer for into out; the count.
  uint64_t PickMetadataPieces(uint64_t* out, uint64_t max);
  void GotMetadataPiece(uint64_t piece, const uint8_t* data, size_t length);
  void DropMetadataRequest(uint64_t piece);
  // Parses metadata_buffer_ into the piece hashes; an empty buffer leaves
  // the torrent without metadata (wanting it when the file has a hash).
  bool ParseMetadata() override;
  // Every metadata piece is in (or the metadata was built here).
  void OnMetadataReceived();
  // Picks the connection metadata is asked of, at random among those not
  // tried in this round; reset starts the assembly over.
  void ChooseMetadataSource(bool reset);
  bool IsMetadataSourceChosen() const { return (flags_ & kMetadataSourceChosen) != 0; }
  void NotifyConnectionsMetadataLoaded();
  uint64_t GetMetadataPiecesReceived() const { return metadata_pieces_received_; }
  // The metadata pieces handed out, lowest first.
  size_t GetMetadataRequestCount() const { return metadata_requests_.size(); }
  // A peer's entry of the file: taken while the file's hash is not known
  // here, and only when it names this torrent's file; with every piece
  // present the metadata is then fetched to verify them.
  bool OnPeerFileEntry(const std::shared_ptr<SyncPeer>& peer, const SyncFileEntry& entry);
  // A peer's newer version of the file with the same content: the torrent
  // takes it over and goes on, unless it has failed or seeds.
  bool AcceptNewerEntry(const std::shared_ptr<SyncPeer>& peer, const SyncFileEntry* entry) override;
  bool OnPeerFileEntryDict(const std::shared_ptr<SyncPeer>& peer, const BencEntity& dict);
  bool OnPeerFileEntryBinary(const std::shared_ptr<SyncPeer>& peer, const uint8_t* bytes,
                             size_t length);
  // The metadata as loaded: the whole dictionary, the info value at
  // infoOffset, size bytes long (the size peers exchange).
  void SetMetadata(ByteVector buffer, uint64_t infoOffset, uint64_t size);
  uint64_t GetMetadataSize() const { return metadata_size_; }
  // The whole dictionary as loaded or assembled.
  const ByteVector& GetMetadataBuffer() const { return metadata_buffer_; }
  // The info value's bytes (GetMetadataSize of them); null without metadata.
  const uint8_t* GetMetadataInfo() const;
  // The file entry in the two forms a VR_FILE_ENTRY carries, from whoever
  // knows the entry (the files controller, a test): its network form, and
  // its bencoded dictionary.
  struct FileEntryForms {
    std::function<ByteVector()> binary;
    std::function<BencEntity()> dict;
  };
  void SetFileEntryForms(FileEntryForms forms);
  // The VR_FILE_ENTRY payload in the binary form (the entry's network form
  // and the metadata size, 8 bytes little-endian) or the bencoded one (the
  // entry's dictionary with "info_size"), built on first use and kept until
  // the entry or the metadata size changes; empty when the entry is not
  // known.
  const ByteVector& GetFileEntryPayload(bool binary);
  // The entry has its whole-file hash.
  bool EntryHasHash() const { return !expected_hash_.empty(); }
  // The whole-file hash of the version this torrent carries (empty until
  // known).
  const ByteVector& ExpectedHash() const { return expected_hash_; }
  // A peer's message counts as activity of the torrent.
  void MarkActive();
  // The torrent's entry in the folder's tree, as the files controller gave
  // it; what the peers' lists of this file are about.
  void SetEntryRef(const FileEntryWeakPtr& entry) { entry_ref_ = entry; }
  using BaseTorrentFile::SetEntryRef;

  // ==== Pieces copied on disk (TorrentFileDuplicates.cpp) =================
  // A verified piece is copied into the missing pieces with its hash.
  void CheckDuplicatePieces(uint64_t piece);
  // In LOOKUP_LOCAL_COPY: the pieces of a local file with the same hash,
  // each checked, then the state that follows.
  void CheckGlobalCache();
  void FinishLocalCopyLookup();

  // ==== Rescan of the files on disk (TorrentFileRescan.cpp) ================
  // What the rescan of one file keeps; fresh at every start and end.
  struct Rescan {
    FileStorageFileType rescan_file = kSuffixFile;
    uint64_t rescan_end = 0;
    // All bits set ends the rescan early.
    uint64_t rescan_next_offset = 0;
    uint64_t rescan_false_positives = 0;
    int32_t rescan_jobs_in_flight = 0;
    std::shared_ptr<DiskBuffer> rescan_previous_window;
    // Called once, with the state to go to (0: none), when the rescan ends.
    std::function<void(int32_t)> rescan_done;
    int32_t rescan_max_jobs = 1;
    bool rescan_use_rolling_checksum = true;
    // The post-download verification of the download file.
    bool rescan_verify = false;
  };
  // The pieces a rolling search found and its false-positive count.
  struct SharedState;
  void StartFullRescan();
  void CheckNextPiece();
  void OnDoneChecking(uint64_t offset, const ByteVector& hash, const ErrorInfo& error,
                      const std::shared_ptr<DiskBuffer>& buffer);
  void OnFoundPieceWritten(uint64_t piece, const ErrorInfo& error);
  void ReportCheckedPiece(uint64_t piece);
  // The finished download's whole download file hashed again.
  void StartVerificationRescan();
  const Rescan& GetRescan() const { return rescan_; }
  // Bytes of pieces copied from local files instead of downloaded.
  uint64_t GetCopiedBytes() const { return copied_bytes_; }

  // ==== Post-download work (TorrentFilePostDownload.cpp) ====================
  void SetupPostDownloadWork(bool alreadyVerified);
  std::optional<uint64_t> GetDownloadSize() const { return download_size_; }

  // ==== Lazy indexing and partial metadata =================================
  // Keeps lazy indexing on only where it serves: a complete file whose
  // metadata this agent may make, a download whose hash is required.
  void UpdateLazyIndexing();
  // Takes up the stored partial metadata: a download's present pieces get
  // their hashes back (or are all forgotten when one is missing), a
  // complete file's known pieces count as indexed.
  void InitPartialMetadata();
  void VerifyFileHashFromPieces();
  // Ends the indexing of the complete file: a CompleteIndexingJob builds
  // the metadata and the file hash from the gathered piece hashes; done
  // runs before the result is taken.
  void CompleteIndexing(std::function<void()> done);
  // The job's result: unless the file changed meanwhile, the metadata is
  // the torrent's, a hash-less entry gets the file hash with this agent as
  // owner and the peers are told; a hash that differs from the entry's has
  // the file scanned again.
  void OnIndexingCompleted(const SyncFileInfo& info, const ErrorInfo& error, ByteVector&& metadata,
                           ByteVector&& fileHash);
  // The piece hashes known so far, the digest length each, zeros for a
  // piece without one.
  ByteVector GatheredPieceHashes() const;
  uint64_t GetIndexedPieces() const { return indexed_pieces_; }
  bool RechecksOnMetadata() const { return recheck_on_metadata_; }

  // ==== Read access for connections and tests ===============================
  uint64_t GetFileSize() const { return file_size_; }
  uint64_t PieceSize(uint64_t piece) const;
  const uint8_t* GetHaveBits() const { return have_bits_.data(); }
  const uint8_t* GetWantedBits() const { return wanted_bits_.data(); }
  const uint8_t* GetPickableBits() const { return pickable_bits_.data(); }
  // A torrent that knows its piece count before its piece state (an entry
  // without its hash yet) has no bits: a peer's index reads as unset there.
  static bool TestBit(const std::vector<uint8_t>& bits, uint64_t i) {
    return (i >> 3) < bits.size() && ((bits[i >> 3] >> (i & 7)) & 1);
  }
  bool HasPiece(uint64_t piece) const { return TestBit(have_bits_, piece); }
  bool IsWanted(uint64_t piece) const { return TestBit(wanted_bits_, piece); }
  bool IsPickable(uint64_t piece) const { return TestBit(pickable_bits_, piece); }
  uint64_t GetHaveCount() const { return have_count_.load(std::memory_order_relaxed); }
  uint64_t GetHaveBytes() const { return have_bytes_; }
  uint16_t GetAvailability(uint64_t piece) const { return piece_states_[piece].availability; }
  bool IsDuplicate(uint64_t piece) const { return (piece_states_[piece].flags & 2) != 0; }
  const std::vector<DownloadPiece*>& GetDownloadPieces() const { return download_pieces_; }
  PieceHashIndex& GetPieceHashIndex() { return piece_hashes_; }
  uint64_t GetRangeSpanField() const { return range_span_; }
  uint64_t GetAggregation() const { return aggregation_; }
  uint64_t GetHashFailures() const { return hash_failures_; }
  // Our own copies hashed again after peers' bad-piece reports.
  uint64_t GetRehashCount() const { return rehash_count_; }
  // Whether the peer is asked for nothing of this file, after its pieces
  // failed their hash.
  bool IsPeerCutOff(const ByteVector& peerId) const;
  // The peers' cut-offs and ignorings that still run, which the torrent
  // controller keeps for the file's next torrent when this one goes.
  PeerBlame::Standings RunningBlame(int64_t now) const { return blame_.Running(now); }
  void TakeOverBlame(const PeerBlame::Standings& standings) { blame_.TakeOver(standings); }
  uint64_t GetDiscardedBytes() const { return discarded_bytes_; }
  uint64_t GetBytesDown() const { return bytes_down_; }
  void AddBytesUp(uint64_t bytes) { bytes_up_ += bytes; }
  bool IsSequentialDecided() const { return sequential_decided_; }
  bool HasMeta() const { return (flags_ & kHasMeta) != 0; }
  bool WantsMeta() const { return (flags_ & kWantMeta) != 0; }
  bool RequiresFileHash() const { return hash_required_; }
  bool IsLazyIndexing() const { return lazy_indexing_; }
  void SetPreferNet(bool preferNet) { prefer_net_ = preferNet; }
  void SetWantMeta(bool wantMeta, bool hasMeta) {
    flags_ = static_cast<uint8_t>((wantMeta ? kWantMeta : 0) | (hasMeta ? kHasMeta : 0));
  }
  void SetRangeInOrder(bool inOrder) { range_in_order_ = inOrder; }
  int64_t GetLastActivity() const { return last_activity_; }
  // The entry's present pieces as last published (what the files controller
  // would store): count and bit field.
  uint64_t GetPublishedHaveCount() const { return published_have_count_; }
  // Called whenever the entry's present pieces changed, with the new count
  // and bits; the files controller stores them.
  using HaveListener = std::function<void(uint64_t count, const std::vector<uint8_t>& bits)>;
  void SetHaveListener(HaveListener listener) { have_listener_ = std::move(listener); }
  // Called after a successful serving read while nothing was uploaded: the
  // files controller clears the entry's read-error records.
  void SetReadOkListener(std::function<void()> listener) {
    read_ok_listener_ = std::move(listener);
  }

 private:
  static constexpr uint8_t kWantMeta = 1;

  // The piece-wise torrent's sockets are its peer connections, which have
  // listeners of their own.
  void PipeConnectionOnState(PipeConnection<Memory::ArenaSpan>* connection, DataPipe::State state,
                             const DataPipeError& error) override;
  void PipeConnectionOnPacket(PipeConnection<Memory::ArenaSpan>* connection,
                              Memory::ArenaSpan&& packet) override;
  static constexpr uint8_t kHasMeta = 2;
  static constexpr uint8_t kMetadataSourceChosen = 4;
  struct MetadataRequest {
    uint64_t piece = 0;
    bool received = false;
  };

  struct PieceState {
    uint16_t availability = 0;
    // Bit 0: a download record exists; bit 1: duplicate, never requested.
    uint8_t flags = 0;
    DownloadPiece* download = nullptr;
  };

  void SetBit(std::vector<uint8_t>& bits, uint64_t i, bool value);
  void AllocateBits(std::vector<uint8_t>& bits) const;
  bool PublishesHave() const { return state_ > RECHECK && state_ != POST_DOWNLOAD_WORK; }
  void ChooseRangeLayout(const InitArgs& args);
  // A range of whole pieces whose size the storage takes as a part (every
  // part but the last a multiple of its granularity): the next such count
  // of pieces, or the one below where that passes the largest part. True
  // when it changed the span.
  bool FitRangeToPartGranularity(const InitArgs& args, uint64_t least);
  void LoadPresentPieces(const InitArgs& args);
  bool DecideSequential();
  void InProgressPass(const std::shared_ptr<TorrentPeer>& connection, const uint8_t* peerBits,
                      const ChunkCallback& callback, int64_t& byteBudget, uint64_t countBudget,
                      uint64_t& chosen, bool& exhausted);
  void HashPieceAfterWrite(uint64_t piece);
  // A serving read's failure, delivered on a later core-thread turn.
  void PostReadFailure(ReadCallback callback, const ErrorInfo& error, uint64_t piece);
  void FinishRangeWrites(uint64_t rangeStart);
  void ForEachEstablished(const std::function<void(TorrentPeer&)>& fn);
  void DropDeadPending();
  // A debug line of the files category with the torrent's prefix.
  // The base's line through the masked message log.
  template <typename... Args>
  void LogTfMessage(FormatFor<Args...> format, Args... args) const {
    LogTfMessageFormatted(format.text(), args...);
  }
  void LogTfMessageFormatted(const char* format, ...) const;
  void OnDuplicatePieceWritten(uint64_t piece, const ErrorInfo& error);
  bool OnLocalCopyPiece(uint64_t offset, std::shared_ptr<DiskBuffer> data, const ByteVector& hash,
                        const ErrorInfo& error);
  void OnLocalCopyPieceWritten(uint64_t piece, const ErrorInfo& error);
  std::vector<MetadataRequest>::iterator FindMetadataRequest(uint64_t piece);
  // The largest metadata size a peer may announce: what the file's pieces
  // need, within max_torrent_metadata_size.
  uint64_t MaxMetadataSize() const;
  // The hash a sound copy of piece has: its piece hash, else the one this
  // agent computed (a download without metadata, an indexed piece); empty
  // when neither is known.
  ByteVector KnownPieceHash(uint64_t piece) const;
  void StartRehash(uint64_t piece);
  // The bookkeeping of a piece that failed its hash: logged, counted, blamed
  // on its sole sender, reported to every contributor still connected.
  void OnPieceFailedHash(uint64_t piece, uint64_t pieceSize, const ByteVector& hash,
                         const ByteVector& expected);
  // Whether connection may be asked for chunks of piece: a piece that
  // failed its hash is filled again by one sender alone, and not at once by
  // the sole sender of its failure. Makes connection the filler when it may.
  bool MayRequestOf(const std::shared_ptr<TorrentPeer>& connection, const DownloadPiece& piece);
  // The piece in progress has chunks asked of connection, or received from
  // it and not yet verified.
  bool IsUnverifiedPieceOf(const DownloadPiece& piece, const TorrentPeer& connection) const;
  // A peer whose last piece failed its hash fills one piece at a time until
  // one of its pieces verifies (a liar wastes a piece per failure, not a
  // pipeline of them): true when connection is such a peer with a piece
  // unverified, chosen then counting the chunks of its own pieces asked.
  bool PickOnProbation(const std::shared_ptr<TorrentPeer>& connection, const uint8_t* peerBits,
                       const ChunkCallback& callback, int64_t& byteBudget, uint64_t countBudget,
                       uint64_t& chosen);
  // An established connection to peerId that is not cut off.
  bool CanFill(const ByteVector& peerId);
  void StartWaitingRehashes();
  void OnRehashed(uint64_t piece, const ByteVector& hash, const ErrorInfo& error,
                  const ByteVector& reporter);
  // Every piece absent and wanted, the entry not told.
  void MarkAllAbsent();
  Rescan FreshRescan() const;
  // SwitchState's RECHECK: every piece absent, then the rescan.
  void BeginRecheckRescan();
  void OnRescanEnded(int32_t state);
  void EndRescan(int32_t state);
  void FoundPiece(uint64_t piece, uint64_t offset, const std::shared_ptr<DiskBuffer>& data);
  void StartRollingSearch(const std::shared_ptr<DiskBuffer>& previous,
                          const std::shared_ptr<DiskBuffer>& window, uint64_t offset);
  void FlushSuffixFile();
  void FinishDownloadedFile();
  void DoPostDownloadWork();

  Services services_;
  Settings settings_;

  std::unique_ptr<FileStorage> file_storage_;
  std::shared_ptr<PartialPiecesStore> partial_pieces_store_;
  InitialRecheckJob::Result recheck_result_;
  Rescan rescan_;
  // Written by the post-download work on a disk thread, read by its
  // completion: the download file's size, a failed flush's error code, and
  // the error of a download-file handle that could not be had.
  std::optional<uint64_t> download_size_;
  std::optional<int32_t> flush_error_;
  ErrorInfo post_download_error_;
  bool local_storage_ = true;
  uint64_t copied_bytes_ = 0;
  uint64_t partial_pieces_key_ = 0;
  uint64_t file_size_ = 0;
  bool exists_on_disk_ = false;
  // Read by disk threads (the download file's first open); changed on the
  // core thread only.
  std::atomic<uint64_t> have_count_{0};
  std::vector<uint8_t> have_bits_;
  std::vector<uint8_t> wanted_bits_;
  std::vector<uint8_t> pickable_bits_;
  ByteVector expected_hash_;
  std::vector<PieceState> piece_states_;
  uint8_t flags_ = kHasMeta;
  bool sequential_allowed_ = false;
  bool sequential_decided_ = false;
  bool lazy_indexing_ = false;
  bool recheck_on_metadata_ = true;
  // The complete file's piece hashes gathered while it is served.
  std::shared_ptr<TorrentHasher> hasher_;
  uint64_t indexed_pieces_ = 0;
  bool first_bitfield_seen_ = false;
  // Pieces a peer has whose hash is unknown here, and the indexing reads of
  // them in flight; kept only while reads are.
  std::unique_ptr<std::vector<uint8_t>> unknown_pieces_;
  int32_t unknown_reads_ = 0;
  bool prefer_net_ = true;
  uint16_t reads_in_flight_ = 0;
  uint64_t percent_completed_ = 0;
  bool range_in_order_ = false;
  uint64_t highest_finished_range_ = 0;
  uint64_t next_range_to_write_ = 0;
  std::vector<DownloadPiece*> download_pieces_;
  std::list<std::shared_ptr<TorrentPeer>> connections_;
  std::list<std::shared_ptr<TorrentPeer>> pending_connections_;
  std::map<uint64_t, std::vector<ByteVector>> piece_contributors_;
  // Each piece's cached buffer counted whole in the disk queue's bound: its
  // chunks count only until written, and a piece filled from many senders
  // kept its buffer, uncounted, until its last chunk arrived and was hashed.
  std::map<uint64_t, std::shared_ptr<DiskIO::QueuedWrite>> cache_holds_;
  void HoldCachedPiece(uint64_t piece, uint64_t size);
  // askAgain: the torrent's connections may ask for more once the count
  // falls below the bound; not while one of them is giving its requests back.
  void DropCachedPieceHold(uint64_t piece, bool askAgain = true);
  uint64_t bytes_up_ = 0;
  uint64_t bytes_down_ = 0;
  uint64_t discarded_bytes_ = 0;
  uint64_t have_bytes_ = 0;
  uint64_t bytes_up_total_ = 0;
  uint64_t hash_failures_ = 0;
  int64_t last_activity_ = 0;
  // When the last attached connection left; empty while one is attached
  // or none ever was.
  std::optional<int64_t> last_connection_left_;
  bool is_sync_folder_ = false;
  uint64_t range_span_ = 0;
  uint64_t aggregation_ = 0;
  std::shared_ptr<PeersPolicy> peers_policy_;
  int64_t disk_worker_ = -1;
  // A close-handles job is on its way.
  bool closing_handles_ = false;
  uint64_t published_have_count_ = 0;
  HaveListener have_listener_;
  LoginSource login_source_;
  std::function<void()> read_ok_listener_;
  std::vector<MetadataRequest> metadata_requests_;
  uint64_t metadata_pieces_received_ = 0;
  FileEntryForms file_entry_forms_;
  // The two VR_FILE_ENTRY payloads, binary and bencoded; empty until built.
  ByteVector file_entry_payloads_[2];
  // Pieces whose own copy is hashed again after a peer's bad-piece report,
  // one re-hash per piece at a time: each piece's state, the pieces waiting
  // in report order, and the re-hashes in flight.
  static constexpr uint8_t kRehashNone = 0;
  static constexpr uint8_t kRehashWaiting = 1;
  static constexpr uint8_t kRehashInFlight = 2;
  std::vector<uint8_t> rehash_states_;
  std::deque<uint64_t> rehash_waiting_;
  uint32_t rehashes_in_flight_ = 0;
  // The peer whose report each re-hash in flight or waiting answers.
  std::map<uint64_t, ByteVector> rehash_reporters_;
  uint64_t rehash_count_ = 0;
  PeerBlame blame_;
  // Pieces that failed their hash and are not verified since: the one peer
  // filling the piece again (empty until one is asked), and the sole sender
  // of the failure with the monotonic second until which it is not asked.
  struct FailedPiece {
    ByteVector filler;
    ByteVector avoided;
    int64_t avoid_until = 0;
  };
  static constexpr int64_t kFailedPieceRetrySeconds = 30;
  std::map<uint64_t, FailedPiece> failed_pieces_;
};

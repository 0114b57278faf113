// The initial recheck of a torrent on real files: the download file's
// length against the pieces the entry records, a file changed behind the
// folder, a parent that turned into a file, a stream whose owner is gone,
// and the state the torrent takes from the result.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/FileEntryError.h"
#include "core/TransferSettings.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/util/Handle.h"
#include "support/FakeFilesController.h"
#include "torrent/FileStorage.h"
#include "torrent/InitialRecheckJob.h"
#include "torrent/TorrentEngineFixture.h"

namespace {

constexpr int64_t kRecheckMTime = 1700000000;

// -1 when path is missing.
int64_t RecheckFileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void RecheckWriteBytes(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << std::string(size, 'x');
}

// Local files under the type of a storage that lists a download file only
// once its upload ended.
class RecheckCloudListingBridge : public FSBridgeImpl {
 public:
  int32_t GetType() const override { return FSBridge::kOneDrive; }
};

class InitialRecheckJobTest : public TorrentEngineFixture {
 protected:
  InitialRecheckJobTest() { fake_.Install(); }

  // An entry of 10 pieces over 10,000 bytes, not on disk, that records
  // `present` pieces, its bit field the first `set` (as many when -1).
  SyncFileEntry* AddPartial(const std::string& path, uint32_t present, int32_t set = -1) {
    SyncFileEntry* entry = fake_.AddFile(path, 10000, kRecheckMTime, 'h', false);
    entry->SetTotalPieces(10);
    ByteVector bits;
    bits.assign(2, 0);
    const uint32_t first = set < 0 ? present : static_cast<uint32_t>(set);
    for (uint32_t i = 0; i < first; ++i) bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    entry->UpdateHavePieces(present, &bits, fake_.Share(), false, true);
    return entry;
  }

  // A torrent for entry (its owner parent for a stream) with its pieces of
  // 1000 bytes.
  TorrentFile& MakeFor(SyncFileEntry* entry, SyncFileEntry* parent = nullptr) {
    return Make(entry->GetSize(), 1000, [&](TorrentFile::InitArgs& args, TorrentFile& torrent) {
      torrent.Init(entry, fake_.Shared(), nullptr);
      args.full_path = entry->GetFullPath();
      args.download_path = entry->GetDownloadPath(fake_.Share());
      args.exists_on_disk = entry->ExistsOnDisk(false);
      args.present_bits =
          fake_.Share().pieces->GetPiecesOfVersion(*entry, args.present_bits_of_version);
      args.present_count = entry->IsFileLike() ? entry->GetHavePieces() : 0;
      if (parent != nullptr) args.parent_entry = std::make_shared<const SyncFileEntry>(*parent);
    });
  }

  // Starts the recheck and waits for its result.
  const InitialRecheckJob::Result& Recheck(TorrentFile& torrent) {
    torrent.StartRecheck();
    EXPECT_TRUE(Pump([&] { return torrent.GetRecheckResult().completed; }));
    return torrent.GetRecheckResult();
  }

  std::string Path(const std::string& relative) const { return fake_.Folder() / relative; }

  ScopedCoreLock coreLock_;
  LogCapture log_{0xFFFFFFFFu};
  FakeFilesController fake_;
};

TEST_F(InitialRecheckJobTest, DownloadFileLengthAgainstThePresentPieces) {
  struct Case {
    const char* name;
    int64_t suffixBytes;  // -1: no download file
    uint32_t present;
    bool suffixExists;
    uint64_t suffixSize;
    int64_t sizeAfter;
    const char* logged;  // with S for the download path
    const char* nextState;
  };
  const Case cases[] = {
      {"just long enough", 4000, 4, true, 4000, 4000,
       "suffix \"S\" exists on disk, won't perform recheck", "DOWNLOAD"},
      {"one byte short", 3999, 4, false, 0, 3999,
       "unexpected suffix file \"S\" size 3999, expected 4000", nullptr},
      {"longer than the file", 12000, 4, true, 12000, 10000,
       "size 12000, expected <= 10000 (too large), will truncate", "DOWNLOAD"},
      {"none", -1, 0, false, 0, 0, nullptr, "LOOKUP_LOCAL_COPY"},
      {"kept without pieces", 4000, 0, true, 4000, 4000, "exists on disk", "RECHECK"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFileEntry* entry = AddPartial("f" + std::to_string(index++) + ".bin", c.present);
    TorrentFile& torrent = MakeFor(entry);
    const std::string suffix = torrent.GetFileStorage()->GetPath(kSuffixFile);
    if (c.suffixBytes >= 0) RecheckWriteBytes(suffix, static_cast<size_t>(c.suffixBytes));
    log_.Clear();
    const InitialRecheckJob::Result& result = Recheck(torrent);
    EXPECT_FALSE(result.rejected);
    EXPECT_FALSE(result.file_exists);
    EXPECT_FALSE(result.error.IsError()) << result.error.ToString();
    EXPECT_EQ(result.suffix_exists, c.suffixExists);
    EXPECT_EQ(result.suffix_size, c.suffixSize);
    EXPECT_EQ(RecheckFileSize(suffix), c.sizeAfter);
    if (c.logged != nullptr) {
      std::string text = c.logged;
      if (const size_t at = text.find("\"S\""); at != std::string::npos) {
        text.replace(at, 3, "\"" + suffix + "\"");
      }
      EXPECT_TRUE(log_.Contains(text)) << text;
    }
    if (c.nextState != nullptr) {
      EXPECT_FALSE(torrent.HasError());
      EXPECT_TRUE(log_.Contains(std::string("switching state RECHECK -> ") + c.nextState));
      EXPECT_EQ(torrent.GetState(), TorrentFile::DOWNLOAD);
    } else {
      // Pieces recorded without their download file are forgotten.
      EXPECT_TRUE(log_.Contains("missing or broken suffix file"));
      EXPECT_EQ(torrent.GetFileErrorCode(), TorrentFile::ERROR_FIX_SUFFIX_FILE);
      ASSERT_NE(torrent.GetErrorInfo(), nullptr);
      EXPECT_EQ(torrent.GetErrorInfo()->system_error, ENOENT);
      EXPECT_EQ(torrent.GetHaveCount(), 0u);
    }
    Destroy();
  }
}

// A kill between the folder's two saves leaves the entry's count apart from
// its bit field. The bit field of the entry's version holds: the start
// takes its pieces and its count into the entry, and the download file is
// measured against them as against any record (long enough, the download
// goes on from them; short or gone, they are forgotten). A bit field stored
// for another content gives no pieces, whatever the count. Every piece
// recorded (the entry is told one less until the end of the download is
// handled), the start goes on to that end.
TEST_F(InitialRecheckJobTest, ABitFieldApartFromItsCountIsMeasuredAgainstTheDownloadFile) {
  struct Case {
    const char* name;
    uint32_t bits;   // the bit field holds pieces 0 to bits - 1
    uint32_t count;  // the entry's as saved
    bool otherContent;
    int64_t suffixBytes;  // -1: no download file
    uint64_t have;
    const char* nextState;  // null: the torrent's error
  };
  const Case cases[] = {
      {"count saved before the last pieces", 4, 2, false, 4000, 4, "DOWNLOAD"},
      {"count saved after the bit field", 4, 6, false, 4000, 4, "DOWNLOAD"},
      {"no count saved yet", 4, 0, false, 4000, 4, "DOWNLOAD"},
      {"no count saved yet, download file one byte short", 4, 0, false, 3999, 0, nullptr},
      {"no count saved yet, no download file", 4, 0, false, -1, 0, nullptr},
      {"bit field of an earlier content, with its count", 4, 4, true, 4000, 0, "DOWNLOAD"},
      {"every piece, the end not handled", 10, 9, false, 10000, 10, "POST_DOWNLOAD_WORK"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFileEntry* entry =
        AddPartial("k" + std::to_string(index++) + ".bin", 4, static_cast<int32_t>(c.bits));
    entry->SetHavePieces(c.count);
    if (c.otherContent) {
      entry->SetHash(ByteVector(std::string(20, 'n').data(), 20), entry->GetSize(),
                     entry->GetTotalPieces());
    }
    log_.Clear();
    TorrentFile& torrent = MakeFor(entry);
    // Without metadata here: the pieces' own hashes stand for the file's.
    torrent.SetHashRequired(false);
    EXPECT_EQ(torrent.GetHaveCount(), c.otherContent ? 0u : c.bits);
    EXPECT_EQ(log_.Contains("inconsistent number of pieces"), c.otherContent);
    const std::string suffix = torrent.GetFileStorage()->GetPath(kSuffixFile);
    if (c.suffixBytes >= 0) RecheckWriteBytes(suffix, static_cast<size_t>(c.suffixBytes));
    Recheck(torrent);
    EXPECT_EQ(torrent.GetHaveCount(), c.have);
    if (c.nextState != nullptr) {
      EXPECT_FALSE(torrent.HasError());
      EXPECT_TRUE(log_.Contains(std::string("switching state RECHECK -> ") + c.nextState));
    } else {
      EXPECT_TRUE(log_.Contains("missing or broken suffix file"));
      EXPECT_EQ(torrent.GetFileErrorCode(), TorrentFile::ERROR_FIX_SUFFIX_FILE);
    }
    Destroy();
  }
}

// A local file handle standing in for a service's upload handle that keeps
// no upload to resume: a resumption fails, a new upload starts.
class UnresumableUploadHandle final : public FileHandle {
 public:
  UnresumableUploadHandle(std::string path, std::vector<bool>* starts)
      : FileHandle(std::move(path)), starts_(starts) {}
  bool InitMultipartUpload(uint64_t, uint64_t, bool resume, IOResult* result) override {
    starts_->push_back(resume);
    if (!resume) return true;
    result->error = ErrorInfo::FromSystemError(EIO);
    return false;
  }

 private:
  std::vector<bool>* starts_;
};

// Pieces recorded in an upload the service will not resume are forgotten
// and the file is downloaded again at once in a new upload; a download file
// missing for any other reason stays the torrent's error.
TEST_F(InitialRecheckJobTest, UploadTheServiceWillNotResumeStartsTheFileAnew) {
  for (const bool resumeAsked : {true, false}) {
    SCOPED_TRACE(resumeAsked);
    std::vector<bool> starts;
    SyncFileEntry* entry = AddPartial(resumeAsked ? "r1.bin" : "r0.bin", 4);
    TorrentFile& torrent =
        Make(entry->GetSize(), 1000, [&](TorrentFile::InitArgs& args, TorrentFile& made) {
          made.Init(entry, fake_.Shared(), nullptr);
          args.full_path = entry->GetFullPath();
          args.download_path = entry->GetDownloadPath(fake_.Share());
          args.present_bits = entry->GetPieces(fake_.Share());
          args.present_count = entry->GetHavePieces();
          args.multipart_upload = true;
          args.least_part_size = 4000;
          args.make_handle = [&](const std::string& path) {
            return std::make_shared<UnresumableUploadHandle>(path, &starts);
          };
        });
    FileStorage& storage = *torrent.GetFileStorage();
    if (resumeAsked) {
      ErrorInfo refused;
      EXPECT_FALSE(storage.GetSuffixHandle(FileStorage::kOpenOrCreate, &refused)->IsOpen());
      EXPECT_EQ(refused.system_error, ENOENT);
    }
    log_.Clear();
    EXPECT_FALSE(Recheck(torrent).suffix_exists);
    EXPECT_EQ(torrent.GetHaveCount(), 0u);
    if (resumeAsked) {
      EXPECT_FALSE(torrent.HasError());
      EXPECT_TRUE(log_.Contains("cannot be resumed, downloading it anew"));
      EXPECT_EQ(torrent.GetState(), TorrentFile::DOWNLOAD);
      ErrorInfo error;
      EXPECT_TRUE(storage.GetSuffixHandle(FileStorage::kOpenOrCreate, &error)->IsOpen());
      EXPECT_FALSE(error.IsError()) << error.ToString();
      EXPECT_EQ(starts, (std::vector<bool>{true, false}));
      storage.CloseAll();
    } else {
      EXPECT_EQ(torrent.GetFileErrorCode(), TorrentFile::ERROR_FIX_SUFFIX_FILE);
      EXPECT_TRUE(log_.Contains("missing or broken suffix file"));
      EXPECT_TRUE(starts.empty());
    }
    Destroy();
  }
}

// A local file handle standing in for a service's upload handle that
// resumes the upload and holds the parts named (counted from 0).
class ResumingUploadHandle final : public FileHandle {
 public:
  ResumingUploadHandle(std::string path, std::vector<uint64_t> held)
      : FileHandle(std::move(path)), held_(std::move(held)) {}
  bool InitMultipartUpload(uint64_t, uint64_t, bool resume, IOResult*) override {
    resumed_ = resume;
    return true;
  }
  bool HasRemoteCopy() const override { return resumed_ && !held_.empty(); }
  bool HoldsUploadedPart(uint64_t part) const override {
    return resumed_ && std::find(held_.begin(), held_.end(), part) != held_.end();
  }

 private:
  std::vector<uint64_t> held_;
  bool resumed_ = false;
};

// An in-place download whose upload the service resumed goes on from the
// recorded pieces, but only from those whose part (here four pieces) the
// service holds: a range recorded before its part arrived is downloaded
// again.
TEST_F(InitialRecheckJobTest, ResumedUploadKeepsTheRecordedRangesTheServiceHolds) {
  struct Case {
    const char* name;
    std::vector<uint64_t> held;
    uint64_t have;
  };
  for (const Case& c :
       {Case{"all.bin", {0, 1}, 8}, Case{"first.bin", {0}, 4}, Case{"gap.bin", {1, 2}, 4}}) {
    SCOPED_TRACE(c.name);
    SyncFileEntry* entry = AddPartial(c.name, 8);
    TorrentFile& torrent =
        Make(entry->GetSize(), 1000, [&](TorrentFile::InitArgs& args, TorrentFile& made) {
          made.Init(entry, fake_.Shared(), nullptr);
          args.full_path = entry->GetFullPath();
          args.download_path = entry->GetDownloadPath(fake_.Share());
          args.present_bits = entry->GetPieces(fake_.Share());
          args.present_count = entry->GetHavePieces();
          args.in_place = true;
          args.multipart_upload = true;
          args.least_part_size = 4000;
          args.make_handle = [&](const std::string& path) {
            return std::make_shared<ResumingUploadHandle>(path, c.held);
          };
        });
    ASSERT_TRUE(torrent.WritesInPlace());
    ASSERT_EQ(torrent.GetHaveCount(), 8u);
    log_.Clear();
    EXPECT_TRUE(Recheck(torrent).suffix_exists);
    EXPECT_FALSE(torrent.HasError()) << torrent.GetFileErrorCode();
    EXPECT_EQ(torrent.GetState(), TorrentFile::DOWNLOAD);
    EXPECT_EQ(torrent.GetHaveCount(), c.have);
    for (uint64_t piece = 0; piece < 8; ++piece) {
      const bool held = std::find(c.held.begin(), c.held.end(), piece / 4) != c.held.end();
      EXPECT_EQ(torrent.HasPiece(piece), held) << piece;
    }
    EXPECT_EQ(log_.Contains("recorded pieces are in parts the service does not hold"), c.have != 8);
    torrent.GetFileStorage()->CloseAll();
    Destroy();
    unlink(Path(c.name).c_str());
  }
}

// A local file handle standing in for a service's upload handle whose
// resumption fails while the shared count of failures lasts, with the
// error the provider's handle gives, and then resumes with every part held.
struct FlakyResume {
  ErrorInfo failure;
  int failures = 0;
  std::vector<bool> starts;
};

class FlakyResumeHandle final : public FileHandle {
 public:
  FlakyResumeHandle(std::string path, FlakyResume* flaky)
      : FileHandle(std::move(path)), flaky_(flaky) {}
  bool InitMultipartUpload(uint64_t, uint64_t, bool resume, IOResult* result) override {
    flaky_->starts.push_back(resume);
    if (resume && flaky_->failures > 0) {
      --flaky_->failures;
      result->error = flaky_->failure;
      return false;
    }
    resumed_ = resume;
    return true;
  }
  bool HasRemoteCopy() const override { return resumed_; }
  bool HoldsUploadedPart(uint64_t) const override { return resumed_; }

 private:
  FlakyResume* flaky_;
  bool resumed_ = false;
};

// A resumption that fails for a while (a passing 5xx, a timeout, a dropped
// connection, throttling: the errors the cloud handles give after their
// retries) keeps the recorded pieces, and the torrent's next load resumes
// the upload; only an answer that the upload is gone, or that the service
// will never list it, starts the file anew. The errors are those the cloud
// responses make: a 404 carries ENOENT, a status without a code the cloud
// error, no answer the connection's code and status 0, an answer cut short
// its status and the client's code.
TEST_F(InitialRecheckJobTest, ResumptionThatFailsForAWhileKeepsTheRecordedPieces) {
  const auto answered = [](int32_t status) {
    ErrorInfo error(SE_FS_CLOUD_ERROR, "answered");
    error.http_code = status;
    if (status == 404) error.system_error = ENOENT;
    return error;
  };
  const auto unanswered = [](SYNC_ERROR code) {
    ErrorInfo error(code, "no answer");
    error.http_code = 0;
    return error;
  };
  const auto cutShort = [] {
    ErrorInfo error(SE_HTTP_CLIENT_INCOMPLETE_BODY, "Incomplete HTTP response body");
    error.http_code = 200;
    return error;
  };
  struct Case {
    const char* name;
    ErrorInfo failure;
    bool kept;
  };
  const Case cases[] = {
      {"azure blob: 503 listing the blocks", answered(503), true},
      {"cloud storage: 500 listing the parts", answered(500), true},
      {"onedrive: 429 on the session status", answered(429), true},
      {"s3: timeout", unanswered(SE_NET_TIMEOUT), true},
      {"any: connection closed", unanswered(SE_CONNECTION_EOF), true},
      {"azure blob: the block list cut short", cutShort(), true},
      {"any: upload gone (404)", answered(404), false},
      {"onedrive: session expired (401)", answered(401), false},
      {"s3: service cannot list parts (501)", answered(501), false},
      {"any: nothing stored to resume", ErrorInfo::FromSystemError(ENOENT), false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlakyResume flaky{c.failure, 1, {}};
    SyncFileEntry* entry = AddPartial("flaky" + std::to_string(index++) + ".bin", 8);
    const auto load = [&]() -> TorrentFile& {
      return Make(entry->GetSize(), 1000, [&](TorrentFile::InitArgs& args, TorrentFile& made) {
        made.Init(entry, fake_.Shared(), nullptr);
        args.full_path = entry->GetFullPath();
        args.download_path = entry->GetDownloadPath(fake_.Share());
        args.present_bits = entry->GetPieces(fake_.Share());
        args.present_count = entry->GetHavePieces();
        args.in_place = true;
        args.multipart_upload = true;
        args.least_part_size = 4000;
        args.make_handle = [&](const std::string& path) {
          return std::make_shared<FlakyResumeHandle>(path, &flaky);
        };
      });
    };
    TorrentFile& first = load();
    ASSERT_TRUE(first.WritesInPlace());
    log_.Clear();
    Recheck(first);
    EXPECT_EQ(log_.Contains("cannot be resumed, downloading it anew"), !c.kept);
    if (c.kept) {
      EXPECT_EQ(first.GetFileErrorCode(), TorrentFile::ERROR_RECHECK);
      EXPECT_EQ(first.GetHaveCount(), 8u);
      EXPECT_EQ(entry->GetHavePieces(), 8u);
      first.GetFileStorage()->CloseAll();
      Destroy();
      // The local stand-in made the file: a service would list nothing.
      unlink(entry->GetFullPath().c_str());
      TorrentFile& second = load();
      EXPECT_TRUE(Recheck(second).suffix_exists);
      EXPECT_FALSE(second.HasError()) << second.GetFileErrorCode();
      EXPECT_EQ(second.GetState(), TorrentFile::DOWNLOAD);
      EXPECT_EQ(second.GetHaveCount(), 8u);
      EXPECT_EQ(flaky.starts, (std::vector<bool>{true, true}));
    } else {
      EXPECT_FALSE(first.HasError()) << first.GetFileErrorCode();
      EXPECT_EQ(first.GetHaveCount(), 0u);
      ErrorInfo error;
      FileStorage& storage = *first.GetFileStorage();
      EXPECT_TRUE(storage.GetSuffixHandle(FileStorage::kOpenOrCreate, &error)->IsOpen());
      EXPECT_EQ(flaky.starts, (std::vector<bool>{true, false}));
    }
    torrent_->GetFileStorage()->CloseAll();
    Destroy();
    unlink(entry->GetFullPath().c_str());
  }
}

// Local files under a storage whose information of one path fails with the
// error given until healed.
class FlakyInfoBridge final : public FSBridgeImpl {
 public:
  FlakyInfoBridge(std::string path, ErrorInfo failure)
      : path_(std::move(path)), failure_(std::move(failure)) {}
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags) const override {
    if (path != path_ || !failing_) return FSBridgeImpl::CreateFileInfo(path, flags);
    // As a cloud bridge's information of a failed request: nothing known.
    SyncFileInfo info = SyncFileInfo::CreateEmpty();
    info.SetError(failure_);
    return info;
  }
  void Heal() { failing_ = false; }

 private:
  std::string path_;
  ErrorInfo failure_;
  bool failing_ = true;
};

// A download file in a storage written in place by ranges (no upload to
// resume): a service failing for a while when asked of it keeps the
// recorded pieces for the next recheck; a download file that is not found
// is gone with them.
TEST_F(InitialRecheckJobTest, DownloadFileInfoFailingForAWhileKeepsTheRecordedPieces) {
  ErrorInfo busy(SE_FS_CLOUD_ERROR, "Service Unavailable");
  busy.http_code = 503;
  ErrorInfo timedOut(SE_NET_TIMEOUT, "no answer");
  timedOut.http_code = 0;
  struct Case {
    const char* name;
    ErrorInfo failure;
    bool kept;
  };
  const Case cases[] = {
      {"azure files: 503", busy, true},
      {"azure files: timeout", timedOut, true},
      {"not found", ErrorInfo::FromSystemError(ENOENT), false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFileEntry* entry = AddPartial("info" + std::to_string(index++) + ".bin", 4);
    const std::string suffix = entry->GetDownloadPath(fake_.Share());
    RecheckWriteBytes(suffix, 4000);
    const auto bridge = std::make_shared<FlakyInfoBridge>(suffix, c.failure);
    fake_.Share().bridge = bridge;
    TorrentFile& first = MakeFor(entry);
    Recheck(first);
    if (c.kept) {
      EXPECT_EQ(first.GetFileErrorCode(), TorrentFile::ERROR_RECHECK);
      EXPECT_EQ(first.GetHaveCount(), 4u);
      EXPECT_EQ(entry->GetHavePieces(), 4u);
      Destroy();
      bridge->Heal();
      TorrentFile& second = MakeFor(entry);
      EXPECT_TRUE(Recheck(second).suffix_exists);
      EXPECT_FALSE(second.HasError()) << second.GetFileErrorCode();
      EXPECT_EQ(second.GetState(), TorrentFile::DOWNLOAD);
      EXPECT_EQ(second.GetHaveCount(), 4u);
    } else {
      EXPECT_EQ(first.GetFileErrorCode(), TorrentFile::ERROR_FIX_SUFFIX_FILE);
      EXPECT_EQ(first.GetHaveCount(), 0u);
    }
    Destroy();
    unlink(suffix.c_str());
  }
  fake_.Share().bridge = nullptr;
}

TEST_F(InitialRecheckJobTest, UnlistedDownloadFileOfAnIncompleteEntryIsAssumedWhereUploadsHideIt) {
  struct Case {
    const char* name;
    bool cloudListing;
    bool suffixExists;
    uint64_t suffixSize;
  };
  const Case cases[] = {
      {"hidden until uploaded", true, true, 4000},
      {"local storage", false, false, 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Share().bridge = c.cloudListing ? std::make_shared<RecheckCloudListingBridge>() : nullptr;
    SyncFileEntry* entry = AddPartial("u" + std::to_string(index++) + ".bin", 4);
    TorrentFile& torrent = MakeFor(entry);
    const std::string suffix = torrent.GetFileStorage()->GetPath(kSuffixFile);
    log_.Clear();
    const InitialRecheckJob::Result& result = Recheck(torrent);
    EXPECT_EQ(result.suffix_exists, c.suffixExists);
    EXPECT_EQ(result.suffix_size, c.suffixSize);
    EXPECT_EQ(log_.Contains("assuming suffix \"" + suffix + "\" exists on disk"), c.cloudListing);
    Destroy();
  }
  fake_.Share().bridge = nullptr;
}

TEST_F(InitialRecheckJobTest, FileOnDiskIsSeededRejectedWhenChangedUnlessChangesAreOverwritten) {
  struct Case {
    const char* name;
    int64_t diskMTime;
    bool overwrite;
    bool rejected;
  };
  const Case cases[] = {
      {"unchanged", kRecheckMTime, false, false},
      {"changed", kRecheckMTime + 50, false, true},
      {"changed, overwritten", kRecheckMTime + 50, true, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.overwrite) {
      fake_.SetWriteAccess(false);
      fake_.Set(TransferSettings::kOverwriteChanges, "1");
    }
    const std::string name = "whole" + std::to_string(index++) + ".bin";
    SyncFileEntry* entry = fake_.AddFile(name, 10000, kRecheckMTime);
    fake_.WriteFile(name, std::string(10000, 'w'), c.diskMTime);
    TorrentFile& torrent = MakeFor(entry);
    log_.Clear();
    const InitialRecheckJob::Result& result = Recheck(torrent);
    EXPECT_TRUE(result.file_exists);
    EXPECT_FALSE(result.suffix_exists);
    EXPECT_EQ(result.rejected, c.rejected);
    EXPECT_EQ(result.info_changed, c.rejected);
    EXPECT_EQ(log_.Contains("file \"" + Path(name) + "\" is modified on disk ("), c.rejected);
    // A complete file gets no download file.
    EXPECT_EQ(RecheckFileSize(torrent.GetFileStorage()->GetPath(kSuffixFile)), -1);
    if (c.rejected) {
      ASSERT_NE(result.file_error, nullptr);
      EXPECT_EQ(result.file_error->GetKind(), BaseFileEntryError::ERROR_FILE_CHANGED);
      EXPECT_EQ(torrent.GetFileErrorCode(), TorrentFile::ERROR_FILE_CHANGED);
    } else {
      EXPECT_FALSE(torrent.HasError());
      EXPECT_EQ(torrent.GetState(), TorrentFile::SEED);
    }
    Destroy();
  }
}

TEST_F(InitialRecheckJobTest, MissingFileWhoseParentIsAFileIsRejected) {
  SyncFileEntry* entry = fake_.AddFile("dir/x.bin", 10000, kRecheckMTime, 'h', false);
  fake_.WriteFile("dir", "not a folder", kRecheckMTime);
  TorrentFile& torrent = MakeFor(entry);
  const InitialRecheckJob::Result& result = Recheck(torrent);
  EXPECT_TRUE(result.rejected);
  ASSERT_NE(result.file_error, nullptr);
  EXPECT_EQ(result.file_error->GetKind(), BaseFileEntryError::ERROR_PARENT_CHANGED);
  EXPECT_TRUE(log_.Contains("parent \"" + Path("dir") +
                            "\" is modified on disk - rejecting file \"" + Path("dir/x.bin") +
                            "\" until parent info is updated"));
  EXPECT_EQ(torrent.GetFileErrorCode(), 1);
}

TEST_F(InitialRecheckJobTest, StreamWhoseOwnerIsGoneIsRejected) {
  SyncFileEntry* owner = fake_.AddFile("owner.bin", 100, kRecheckMTime, 'h', false);
  SyncFileEntry* stream = fake_.AddStream(owner, "s1");
  TorrentFile& torrent = MakeFor(stream, owner);
  const InitialRecheckJob::Result& result = Recheck(torrent);
  EXPECT_TRUE(result.rejected);
  EXPECT_FALSE(result.file_exists);
  ASSERT_NE(result.file_error, nullptr);
  EXPECT_EQ(result.file_error->GetKind(), BaseFileEntryError::ERROR_PARENT_REMOVED);
  EXPECT_TRUE(log_.Contains("stream \"" + stream->GetFullPath() +
                            "\" owner does not exists on disk, stream check has failed"));
  EXPECT_EQ(torrent.GetFileErrorCode(), 3);
}

TEST_F(InitialRecheckJobTest, IncompleteStreamLosesItsLeftoverDownloadFile) {
  SyncFileEntry* owner = fake_.AddFile("holder.bin", 100, kRecheckMTime);
  fake_.WriteFile("holder.bin", std::string(100, 'o'), kRecheckMTime);
  SyncFileEntry* stream = fake_.AddStream(owner, "s2");
  stream->SetHavePieces(0);
  const std::string leftover = stream->GetDownloadPath(fake_.Share());
  RecheckWriteBytes(leftover, 7);
  TorrentFile& torrent = MakeFor(stream, owner);
  const InitialRecheckJob::Result& result = Recheck(torrent);
  EXPECT_FALSE(result.rejected);
  EXPECT_FALSE(result.error.IsError()) << result.error.ToString();
  EXPECT_EQ(RecheckFileSize(leftover), -1);
}

TEST_F(InitialRecheckJobTest, ResultsChooseStateOrError) {
  struct Case {
    const char* name;
    bool error;
    int32_t fileError;  // -1: none
    bool wantMeta;
    int32_t state;      // 0: an error instead
    int32_t errorCode;  // with state 0
  };
  const Case cases[] = {
      {"read failure", true, -1, false, 0, TorrentFile::ERROR_RECHECK},
      {"rejected", false, BaseFileEntryError::ERROR_FILE_CHANGED, false, 0,
       TorrentFile::ERROR_FILE_CHANGED},
      {"wants metadata", false, -1, true, TorrentFile::REC_METADATA, 0},
      {"nothing on disk", false, -1, false, TorrentFile::DOWNLOAD, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TorrentFile& torrent = Make(10000, 1000);
    if (c.wantMeta) torrent.SetWantMeta(true, false);
    InitialRecheckJob::Result result;
    result.completed = true;
    if (c.error) result.error = ErrorInfo::FromSystemError(EIO);
    if (c.fileError >= 0) {
      result.rejected = true;
      result.file_error = std::make_shared<FileEntryError>(c.fileError, ErrorInfo());
    }
    torrent.OnRecheckCompleted(std::move(result));
    if (c.state == 0) {
      EXPECT_EQ(torrent.GetFileErrorCode(), c.errorCode);
      ASSERT_NE(torrent.GetErrorInfo(), nullptr);
      EXPECT_EQ(torrent.GetErrorInfo()->system_error, c.error ? EIO : 0);
    } else {
      EXPECT_FALSE(torrent.HasError());
      EXPECT_EQ(torrent.GetState(), c.state);
    }
    Destroy();
  }
}

TEST_F(InitialRecheckJobTest, StoredResultIsUsedAgainWithoutAJob) {
  SyncFileEntry* entry = AddPartial("again.bin", 0);
  TorrentFile& torrent = MakeFor(entry);
  ASSERT_TRUE(Recheck(torrent).completed);
  ASSERT_TRUE(Settle());
  // A second recheck goes straight to the choice: no job, no new look.
  RecheckWriteBytes(torrent.GetFileStorage()->GetPath(kSuffixFile), 4000);
  log_.Clear();
  torrent.StartRecheck();
  EXPECT_EQ(torrent.GetIoRefs(), 0u);
  EXPECT_FALSE(torrent.GetRecheckResult().suffix_exists);
  EXPECT_TRUE(log_.Contains("switching state RECHECK -> LOOKUP_LOCAL_COPY"));
  EXPECT_EQ(torrent.GetState(), TorrentFile::DOWNLOAD);
}

}  // namespace

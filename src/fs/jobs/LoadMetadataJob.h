#pragma once

#include <functional>
#include <memory>

#include "fs/jobs/BaseEntryJob.h"
#include "util/ByteVector.h"

class BaseTorrentFile;

// Reads the stored metadata of a file for its torrent from the folder
// database: the "meta" value of the file's hash, else the "partial_meta"
// value of the partial key when it carries the entry version's identity.
// Queued to run at once, in the most urgent class.
//
// Threads: made, completed (the callback, with whether the value was
// partial) and destroyed on the core thread; Perform on a disk thread. The
// result buffer is the caller's to read once the callback ran. The torrent
// file knows the job is alive from construction to destruction.
class LoadMetadataJob : public BaseEntryJob {
 public:
  LoadMetadataJob(SyncFilesController& controller, BaseTorrentFile* torrentFile, ByteVector metaKey,
                  ByteVector partialMetaKey, ByteVector partialMetaIdent, bool skipMeta,
                  std::shared_ptr<ByteVector> result, std::function<void(bool)> callback);
  ~LoadMetadataJob() override;

  const char* GetName() const override { return "LoadMetadataJob"; }
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using BaseEntryJob::Complete;
  FCPriority GetPriority() const override { return 5; }
  int32_t GetNextStep(SyncFilesController& /*controller*/) override { return PERFORM_DISK; }

 private:
  BaseTorrentFile* torrentFile_;
  ByteVector metaKey_;
  ByteVector partialMetaKey_;
  ByteVector partialMetaIdent_;
  bool skipMeta_;
  bool foundPartial_ = false;
  std::shared_ptr<ByteVector> result_;
  std::function<void(bool)> callback_;
};

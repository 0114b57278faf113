/*
 * Fills a buffer shared with the caller by two lookups in a fixed order, the full value before the
 * partial one, and carries one flag from Perform to Complete that tells whether the partial lookup
 * answered.
 */
#include "fs/jobs/LoadMetadataJob.h"

#include <string_view>
#include <utility>

#include "fs/SyncFilesController.h"
#include "fs/storage/SyncDb.h"
#include "torrent/BaseTorrentFile.h"

LoadMetadataJob::LoadMetadataJob(SyncFilesController& controller, BaseTorrentFile* torrentFile,
                                 ByteVector metaKey, ByteVector partialMetaKey,
                                 ByteVector partialMetaIdent, bool skipMeta,
                                 std::shared_ptr<ByteVector> result,
                                 std::function<void(bool)> callback)
    : BaseEntryJob(controller),
      torrentFile_(torrentFile),
      metaKey_(std::move(metaKey)),
      partialMetaKey_(std::move(partialMetaKey)),
      partialMetaIdent_(std::move(partialMetaIdent)),
      skipMeta_(skipMeta),
      result_(std::move(result)),
      callback_(std::move(callback)) {
  torrentFile_->AddIoRef();
}

LoadMetadataJob::~LoadMetadataJob() {
  // Balances the AddIoRef of the constructor, also for a job destroyed before it performed.
  torrentFile_->ReleaseIoRef();
}

bool LoadMetadataJob::Perform(SyncFilesController& controller) {
  SyncDb* db = controller.database.get();
  // Without a database the buffer stays as the caller made it.
  if (db == nullptr) return true;
  if (!skipMeta_) {
    *result_ = db->ReadMetaValue(metaKey_);
    // A full value ends the search with foundPartial_ still false; false can also mean that
    // nothing was found, and only an empty buffer tells the two apart.
    if (!result_->empty()) return true;
  }
  const std::string_view ident(reinterpret_cast<const char*>(partialMetaIdent_.data()),
                               partialMetaIdent_.size());
  // A value still waiting to be written is the current one.
  SyncDb::QueuedValue queued = db->ReadQueuedPartialMeta(partialMetaKey_, ident);
  *result_ =
      queued.notQueued ? db->ReadPartialMeta(partialMetaKey_, ident) : std::move(queued.value);
  foundPartial_ = !result_->empty();
  return true;
}

bool LoadMetadataJob::Complete(SyncFilesController& /*controller*/) {
  callback_(foundPartial_);
  return true;
}

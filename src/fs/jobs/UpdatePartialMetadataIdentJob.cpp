/*
 * Copies one record inside the folder's database: the payload read under the key and old identity
 * is written unchanged under the same key and the new identity. Each path completes the job, and
 * without a database or a payload there is nothing to write.
 */
#include "fs/jobs/UpdatePartialMetadataIdentJob.h"

#include <string_view>
#include <utility>

#include "fs/SyncFilesController.h"
#include "fs/storage/SyncDb.h"

namespace {
// Borrows the bytes without copying, so the vector must outlive the view.
std::string_view View(const ByteVector& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
}  // namespace

UpdatePartialMetadataIdentJob::UpdatePartialMetadataIdentJob(SyncFilesController& controller,
                                                             ByteVector key, ByteVector oldIdent,
                                                             ByteVector newIdent)
    : BaseEntryJob(controller),
      key_(std::move(key)),
      oldIdent_(std::move(oldIdent)),
      newIdent_(std::move(newIdent)) {}

bool UpdatePartialMetadataIdentJob::Perform(SyncFilesController& controller) {
  SyncDb* db = controller.database.get();
  if (db == nullptr) return true;
  const ByteVector payload = db->ReadPartialMeta(key_, View(oldIdent_));
  if (payload.empty()) return true;
  if (!db->WritePartialMetaNow(key_, View(newIdent_), payload)) {
    db->QueuePartialMeta(key_, View(newIdent_), payload);
  }
  return true;
}

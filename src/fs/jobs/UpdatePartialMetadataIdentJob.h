#pragma once

#include "fs/jobs/BaseEntryJob.h"
#include "util/ByteVector.h"

// Moves a re-indexed file's partial metadata to the file's new identity, on
// the database's disk thread. Only a record of the old identity, or one that
// carries none, is moved; a write that fails now waits for the next commit.
class UpdatePartialMetadataIdentJob : public BaseEntryJob {
 public:
  UpdatePartialMetadataIdentJob(SyncFilesController& controller, ByteVector key,
                                ByteVector oldIdent, ByteVector newIdent);

  const char* GetName() const override { return "UpdatePartialMetadataIdentJob"; }
  FCPriority GetPriority() const override { return 5; }
  int32_t GetNextStep(SyncFilesController& /*controller*/) override { return PERFORM_DISK; }
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& /*controller*/) override { return true; }
  using BaseEntryJob::Complete;

 private:
  const ByteVector key_;
  const ByteVector oldIdent_;
  const ByteVector newIdent_;
};

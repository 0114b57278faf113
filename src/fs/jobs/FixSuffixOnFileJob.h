#pragma once

#include <utility>

#include "fs/jobs/BasePostDownloadJob.h"
#include "util/ByteVector.h"

// The post-download work of a piece-wise torrent's file, with the suffix
// data the torrent kept.
class FixSuffixOnFileJob : public BasePostDownloadJob {
 public:
  FixSuffixOnFileJob(SyncFileEntry* entry, SyncFilesController& controller, ByteVector suffix)
      : BasePostDownloadJob(entry, controller), suffix_(std::move(suffix)) {}
  const char* GetName() const override { return "FixSuffixOnFileJob"; }
  const ByteVector& GetSuffix() const { return suffix_; }

 private:
  ByteVector suffix_;
};

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/BencEntity.h"

// One page of a listing, as a generator yields it.
struct ListingPage {
  // One key ("drives", "files" or "folders") with a list of names; no key at
  // all for a page size of 0.
  BencEntity page{BENC_DICT};
  bool has_more = false;
  // Nothing was ever fetched from the source and nothing is buffered.
  bool is_empty = false;
  // Empty for a good page; else why the listing stopped.
  std::string error;
};

// What one call of a refill step fetched: names in source order, whether
// more may follow, and an error text (empty when none).
struct RefillResult {
  std::vector<std::string> names;
  bool more = false;
  std::string error;
};

// Yields a listing page by page, with its position kept between two
// resumptions so that it can be parked between two console requests. The
// names come from a refill step, called when the buffer runs dry. It owns
// its path, page size, buffer and step; of the listing it knows only the
// cancel flag, which its owner keeps alive for as long as the generator.
// Resumed by one thread at a time; parked, it holds no open directory.
class ListingGenerator {
 public:
  // Where the names come from: one batch per Refill, given the path, the
  // names already fetched (to pass over) and the cancel flag. Park is called
  // when a page has been made: the step lets go of what it holds open.
  class RefillStep {
   public:
    virtual ~RefillStep() = default;
    virtual RefillResult Refill(const std::string& path, uint64_t fetched,
                                const std::atomic<bool>* cancelled) = 0;
    virtual void Park() {}
  };

  // The most names one local refill holds.
  static constexpr size_t kRefillBatch = 4096;

  // A negative page size is unlimited (it is compared as an unsigned number).
  ListingGenerator(std::string path, int64_t pageSize, const std::atomic<bool>* cancelled,
                   std::string pageKey, std::unique_ptr<RefillStep> refill);

  // Makes the next page; false (and nothing made) once the last page, the
  // one without has_more, was yielded.
  bool Resume();
  const ListingPage& Current() const { return current_; }
  bool IsFinished() const { return finished_; }

  // The entries of a local directory: its files, or its folders; a link is
  // judged by its target. The first refill of a page opens the directory
  // anew and passes over the names delivered before; the later refills of
  // the same page read on from where the last one stopped, and the directory
  // is closed once the page is made.
  static std::unique_ptr<RefillStep> LocalEntries(bool files);
  // The mount points of local file systems, in one batch.
  static std::unique_ptr<RefillStep> MountPoints();

 private:
  const std::string path_;
  const uint64_t pageSize_;
  const std::atomic<bool>* const cancelled_;
  const std::string pageKey_;
  std::unique_ptr<RefillStep> refill_;

  std::vector<std::string> buffer_;
  size_t position_ = 0;
  uint64_t fetched_ = 0;
  bool more_ = true;
  bool finished_ = false;
  ListingPage current_;
};

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fs/util/PathVector.h"
#include "util/ByteVector.h"
#include "util/posix/ReadMostlyLock.h"

class BencodedDict;
class BencStreamWriter;
class PatternListCallback;
class PatternNameIndex;

// An ordered list of compiled path patterns, rebuilt from named feeds (list
// files, console texts, built-in names), that answers whether a path inside a
// folder matches. The first pattern in list order that matches decides: a
// negated one means no match.
//
// Threads: the match operations, GetPatternTexts, LockShared and Serialize
// run on any thread under the lock for reading; feeds are added, removed and
// looked up on the core thread only, and every change of the patterns runs
// there under the lock for writing. A thread that holds the lock for reading
// may take it again for reading (GetDelay of the delays list does).
class PatternList {
 public:
  class Pattern;
  class WildcardPattern;
  class RegexPattern;
  class Feed;
  class MCFeed;
  class FileFeed;
  class FeedRegistry;

  // Unforced rebuilds closer together than this (cached monotonic seconds)
  // are skipped: the owner asks for one from a periodic job for every folder.
  static constexpr int64_t kRebuildInterval = 5;

  PatternList();
  virtual ~PatternList();
  PatternList(const PatternList&) = delete;
  PatternList& operator=(const PatternList&) = delete;

  // Removes adjacent equal patterns, then orders by priority (higher first),
  // component count (more first) and negation (negated first); the order of
  // equal patterns is kept, so that the list hash does not depend on the sort.
  virtual void SortPatterns();
  // Called by the owner before it sets the list up again; nothing to do.
  virtual void Reset() {}
  // Restores feeds from the stored form, rebuilds, and sets changed since
  // load when the stored hash differs from the rebuilt list's.
  virtual void Deserialize(const BencodedDict& dict);
  // Writes "hash" and "feeds" into the dictionary the caller has opened.
  virtual void Serialize(BencStreamWriter& writer) const;

  // A feed with the same name is replaced in place, else the feed is
  // appended; then a forced rebuild. A null feed is ignored.
  void AddFeed(std::unique_ptr<Feed> feed);
  // Removes the first feed of the kind; rebuilds (forced) in any case. True
  // when one was removed.
  bool RemoveFeed(uint64_t typeId);
  // The first feed of the kind, or null. Core thread.
  Feed* FindFeed(uint64_t typeId) const;
  void Reload(bool force);

  // Regex: a case-sensitive regular expression (null when none can be made of
  // the text); otherwise a wildcard pattern, which never fails.
  static std::unique_ptr<Pattern> CreatePattern(const std::string& text, bool regex);
  // A negated pattern goes to the front, any other to the end; the next
  // rebuild drops it.
  void AddWildcardPattern(const std::string& text);

  // The path text (one leading '/' ignored); index receives the position of
  // the deciding pattern when one matched.
  bool Match(std::string_view path, size_t* index) const;
  bool IsMatch(std::string_view path) const { return Match(path, nullptr); }
  bool IsMatchPath(size_t length, const char* text) const;
  bool IsMatchPathVector(const PathVector& path) const;
  bool IsMatchComponents(const PathVectorT<std::string_view>& path) const;
  // As IsMatchComponents, for a caller that holds a LockShared guard.
  bool IsMatchComponentsNoLock(const PathVectorT<std::string_view>& path) const;
  std::shared_lock<ReadMostlyLock> LockShared() const;

  std::vector<std::string> GetPatternTexts() const;
  // SHA-1 of each pattern's text followed by a zero byte, in list order. The
  // caller holds the lock for reading (or is the core thread between
  // rebuilds).
  ByteVector ComputeHash() const;

  void SetListener(PatternListCallback* listener) { listener_ = listener; }
  bool IsChangedSinceLoad() const { return changedSinceLoad_; }

 protected:
  // The caller holds the lock for writing.
  void Rebuild(bool force);
  // Called at the end of every rebuild that ran, after SortPatterns, with the
  // lock held for writing: lets a list kind keep data aligned with patterns.
  virtual void OnRebuilt() {}
  void ClearPatterns();
  const std::vector<std::unique_ptr<Feed>>& Feeds() const { return feeds_; }

  mutable ReadMostlyLock lock_;

 private:
  template <typename Path>
  bool MatchNoLock(const Path& path, size_t* index) const;

  std::deque<std::unique_ptr<Pattern>> patterns_;
  // Follows patterns_: rebuilt with every change of them.
  std::unique_ptr<PatternNameIndex> nameIndex_;
  PatternListCallback* listener_ = nullptr;
  std::vector<std::unique_ptr<Feed>> feeds_;
  int64_t lastRebuild_ = 0;
  bool changedSinceLoad_ = false;
};

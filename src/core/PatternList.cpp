/*
 * Turns the texts of a list's feeds into ordered patterns and matches paths against them. A change
 * of the feeds leads to a rebuild under the write lock: texts are compiled, sorted, indexed by
 * name, and then the derived class and the listener are told. Matching takes the lock for reading,
 * wraps the path in one of three small adapters and runs one shared template, which combines the
 * name index with the patterns the index does not hold. The index refers to patterns by position,
 * so it has to be rebuilt whenever their order changes. Storing keeps feeds rather than patterns,
 * plus a hash that shows whether a reload gave the same list.
 */
#include "core/PatternList.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/CoreClock.h"
#include "core/PatternFeed.h"
#include "core/PatternFeedRegistry.h"
#include "core/PatternListCallback.h"
#include "core/PatternNameIndex.h"
#include "core/RegexPattern.h"
#include "core/WildcardPattern.h"
#include "crypto/CryptoFactory.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"

PatternList::PatternList() : nameIndex_(std::make_unique<PatternNameIndex>()) {}

// Feeds first, then patterns, as the members would not go by themselves.
PatternList::~PatternList() {
  feeds_.clear();
  nameIndex_->Clear();
  patterns_.clear();
}

// Both go together, since positions left in the index would point past the end of the emptied
// list.
void PatternList::ClearPatterns() {
  nameIndex_->Clear();
  patterns_.clear();
}

void PatternList::AddFeed(std::unique_ptr<Feed> feed) {
  if (feed == nullptr) return;
  std::unique_lock<ReadMostlyLock> guard(lock_);
  // Feeds are told apart by name here, while RemoveFeed and FindFeed go by type id. Replacing in
  // place keeps the feed's turn in a rebuild, which decides the order of patterns that sort as
  // equal.
  const auto same = std::find_if(feeds_.begin(), feeds_.end(), [&](const auto& existing) {
    return strcmp(existing->GetName(), feed->GetName()) == 0;
  });
  if (same != feeds_.end()) {
    *same = std::move(feed);
  } else {
    feeds_.push_back(std::move(feed));
  }
  Rebuild(true);
}

bool PatternList::RemoveFeed(uint64_t typeId) {
  std::unique_lock<ReadMostlyLock> guard(lock_);
  const auto found = std::find_if(feeds_.begin(), feeds_.end(),
                                  [&](const auto& feed) { return feed->GetTypeId() == typeId; });
  const bool removed = found != feeds_.end();
  if (removed) feeds_.erase(found);
  Rebuild(true);
  return removed;
}

// Takes no lock, and the pointer is good only until the feed is replaced or removed.
PatternList::Feed* PatternList::FindFeed(uint64_t typeId) const {
  for (const auto& feed : feeds_) {
    if (feed->GetTypeId() == typeId) return feed.get();
  }
  return nullptr;
}

void PatternList::Reload(bool force) {
  std::unique_lock<ReadMostlyLock> guard(lock_);
  Rebuild(force);
}

void PatternList::Rebuild(bool force) {
  const int64_t now = CachedMonotonicSeconds();
  // With a last rebuild at 100, an unforced call at 104 returns here and one at 105 runs. Forced
  // rebuilds move the time too, so they also put off the next unforced one.
  if (!force && now - lastRebuild_ < kRebuildInterval) return;
  lastRebuild_ = now;
  ClearPatterns();
  // Shared by all feeds of this pass: one feed setting it is enough for the listener to be called,
  // once, at the end.
  bool changed = false;
  for (const auto& feed : feeds_) {
    const std::vector<std::string> texts = feed->GetPatterns(changed);
    std::string failed;
    for (const std::string& text : texts) {
      std::unique_ptr<Pattern> pattern = CreatePattern(text, feed->IsRegex());
      if (pattern == nullptr) {
        if (!failed.empty()) failed += ' ';
        failed += text;
        // A text that cannot be compiled costs only itself; the feed's other texts still go in,
        // and the failures are gathered into one log line.
        continue;
      }
      pattern->SetPriority(feed->GetPriority());
      patterns_.push_back(std::move(pattern));
    }
    if (!failed.empty()) {
      LogDebug(LogCategory::kCore, "SyncIgnoreList: Failed to parse patterns from feed %s: %s",
               feed->GetName(), failed.c_str());
    }
  }
  SortPatterns();
  nameIndex_->Build(patterns_);
  // Comes before the listener, so that data a derived class keeps per pattern already fits the new
  // order when the listener looks. Both run with the write lock still held.
  OnRebuilt();
  if (listener_ != nullptr && changed) listener_->OnPatternListUpdated(this);
}

void PatternList::SortPatterns() {
  // Works on feed order, before the sort: a, a, b becomes a, b, but a, b, a keeps all three.
  patterns_.erase(
      std::unique(patterns_.begin(), patterns_.end(),
                  [](const auto& kept, const auto& next) { return next->IsEqual(*kept); }),
      patterns_.end());
  // The first match decides, so this order is the precedence. A one-component pattern of priority
  // 2 beats a three-component one of priority 1, and at equal priority and depth a negated pattern
  // comes first, so that an exception wins over the rule it excepts.
  std::stable_sort(patterns_.begin(), patterns_.end(), [](const auto& a, const auto& b) {
    if (a->GetPriority() != b->GetPriority()) return a->GetPriority() > b->GetPriority();
    const size_t aComponents = a->GetComponents().Size();
    const size_t bComponents = b->GetComponents().Size();
    if (aComponents != bComponents) return aComponents > bComponents;
    return a->IsNegated() && !b->IsNegated();
  });
}

std::unique_ptr<PatternList::Pattern> PatternList::CreatePattern(const std::string& text,
                                                                 bool regex) {
  if (regex) return RegexPattern::Create(text, false);
  return std::make_unique<WildcardPattern>(text);
}

void PatternList::AddWildcardPattern(const std::string& text) {
  // Compiled before the lock is taken, so that readers wait only for the insertion and the new
  // index.
  auto pattern = std::make_unique<WildcardPattern>(text);
  std::unique_lock<ReadMostlyLock> guard(lock_);
  if (pattern->IsNegated()) {
    // At position 0 it overrides every pattern already in the list.
    patterns_.push_front(std::move(pattern));
  } else {
    patterns_.push_back(std::move(pattern));
  }
  // An insertion at the front shifts every position, so the whole index is built anew.
  nameIndex_->Build(patterns_);
}

namespace {

// The three path forms: each calls its pattern tests, hands its components
// to the name index one by one, and a text splits itself once, when the
// first full test needs the component list.
struct TextPath {
  explicit TextPath(std::string_view path) : text(path) {}

  std::string_view text;
  // Filled from the const FullMatch. That is sound because each adapter belongs to a single Match
  // call and is not shared between threads.
  mutable PathVectorT<std::string_view> components;
  mutable bool split = false;

  // The components a split would give: the runs of bytes between '/'s.
  template <typename Visit>
  void ForEachComponent(Visit&& visit) const {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('/', start);
      if (end == std::string_view::npos) end = text.size();
      // Empty runs are skipped: "/a//b/" visits "a" and then "b". A false from visit ends the
      // walk.
      if (end > start && !visit(text.substr(start, end - start))) return;
      start = end + 1;
    }
  }
  bool PreMatch(const PatternList::Pattern& pattern) const { return pattern.PreMatchText(text); }
  bool FullMatch(const PatternList::Pattern& pattern) const {
    // A regular expression that is not limited to names has to see the separators, so it gets the
    // whole text; other patterns compare components.
    if (!pattern.IsNameOnly() &&
        dynamic_cast<const PatternList::RegexPattern*>(&pattern) != nullptr) {
      return pattern.MatchText(text);
    }
    if (!split) {
      components = SplitRelativePath(text);
      split = true;
    }
    return pattern.MatchComponents(components);
  }
};

template <typename Components>
struct SplitPath {
  // Only a reference, so the caller's path has to outlive the adapter.
  const Components& path;

  template <typename Visit>
  void ForEachComponent(Visit&& visit) const {
    for (size_t i = 0; i < path.Size(); ++i) {
      if (!visit(path[i])) return;
    }
  }
};

struct VectorPath : SplitPath<PathVector> {
  bool PreMatch(const PatternList::Pattern& pattern) const { return pattern.PreMatchPath(path); }
  bool FullMatch(const PatternList::Pattern& pattern) const { return pattern.MatchPath(path); }
};

struct ComponentsPath : SplitPath<PathVectorT<std::string_view>> {
  bool PreMatch(const PatternList::Pattern& pattern) const {
    return pattern.PreMatchComponents(path);
  }
  bool FullMatch(const PatternList::Pattern& pattern) const {
    return pattern.MatchComponents(path);
  }
};

}  // namespace

// The deciding pattern is the first in list order whose full test accepts the
// path: the least position the name index finds over the path's components,
// unless a pattern it does not hold, tested in order, comes before it.
template <typename Path>
bool PatternList::MatchNoLock(const Path& path, size_t* index) const {
  // The list's size stands for no match yet and is above every real position.
  size_t first = patterns_.size();
  path.ForEachComponent([&](std::string_view component) {
    // The best position so far is passed in as the bound, so a later component can only lower it.
    first = nameIndex_->FirstMatch(component, first);
    // Nothing comes before position 0, so the remaining components need no lookup.
    return first != 0;
  });
  for (const uint32_t position : nameIndex_->Others()) {
    // If the index found 4 and the others are 2 and 6, pattern 2 is tested and decides if it
    // matches; 6 could not win any more and is not tested.
    if (position >= first) break;
    const Pattern& pattern = *patterns_[position];
    if (path.PreMatch(pattern) && path.FullMatch(pattern)) {
      first = position;
      break;
    }
  }
  if (first == patterns_.size()) return false;
  // Also set when a negated pattern decides and the result is false; left untouched when nothing
  // matched.
  if (index != nullptr) *index = first;
  return !patterns_[first]->IsNegated();
}

// The index is a position in the list as it was under this lock; the next rebuild may put another
// pattern there.
bool PatternList::Match(std::string_view path, size_t* index) const {
  std::shared_lock<ReadMostlyLock> guard(lock_);
  return MatchNoLock(TextPath{path}, index);
}

bool PatternList::IsMatchPath(size_t length, const char* text) const {
  // The path is split before the lock is taken, and the components are views into the caller's
  // text.
  return IsMatchComponents(SplitRelativePath(std::string_view(text, length)));
}

bool PatternList::IsMatchPathVector(const PathVector& path) const {
  std::shared_lock<ReadMostlyLock> guard(lock_);
  return MatchNoLock(VectorPath{{path}}, nullptr);
}

bool PatternList::IsMatchComponents(const PathVectorT<std::string_view>& path) const {
  std::shared_lock<ReadMostlyLock> guard(lock_);
  return MatchNoLock(ComponentsPath{{path}}, nullptr);
}

bool PatternList::IsMatchComponentsNoLock(const PathVectorT<std::string_view>& path) const {
  return MatchNoLock(ComponentsPath{{path}}, nullptr);
}

std::shared_lock<ReadMostlyLock> PatternList::LockShared() const {
  return std::shared_lock<ReadMostlyLock>(lock_);
}

std::vector<std::string> PatternList::GetPatternTexts() const {
  std::shared_lock<ReadMostlyLock> guard(lock_);
  std::vector<std::string> texts;
  texts.reserve(patterns_.size());
  for (const auto& pattern : patterns_) texts.push_back(pattern->GetText());
  return texts;
}

// Depends on order as well as content, so the same patterns in another order give another hash.
ByteVector PatternList::ComputeHash() const {
  const std::unique_ptr<BaseHash> sha1 = CreateSha1();
  for (const auto& pattern : patterns_) {
    const std::string& text = pattern->GetText();
    // The extra byte is the string's terminating zero. It keeps the texts "ab", "c" apart from
    // "a", "bc".
    sha1->Update(text.data(), text.size() + 1);
  }
  ByteVector digest;
  digest.resize(sha1->GetDigestSize());
  // A failed digest gives an empty vector, which Deserialize sees as different from any stored
  // hash.
  if (!sha1->Final(digest.data(), digest.size())) return ByteVector();
  return digest;
}

void PatternList::Serialize(BencStreamWriter& writer) const {
  std::shared_lock<ReadMostlyLock> guard(lock_);
  writer.AddString("hash").AddByteVector(ComputeHash());
  writer.AddString("feeds").AddToken(BencStreamWriter::kListStart);
  for (const auto& feed : feeds_) {
    // Such feeds are left out of the stored form, though their patterns still count in the hash
    // above.
    if (!feed->IsSerializable()) continue;
    BencEntity data(BENC_DICT);
    feed->Serialize(data);
    writer.AddToken(BencStreamWriter::kDictStart);
    writer.AddString("data").AddEntity(data);
    writer.AddString("name").AddString(feed->GetName());
    writer.AddToken(BencStreamWriter::kDictEnd);
  }
  writer.AddToken(BencStreamWriter::kListEnd);
}

void PatternList::Deserialize(const BencodedDict& dict) {
  const FeedRegistry& registry = FeedRegistry::Instance();
  const BencEntity* feeds = dict.Find("feeds");
  if (feeds != nullptr && feeds->IsList()) {
    for (const BencEntity& element : feeds->GetVectorUnchecked()) {
      if (!element.IsDict()) continue;
      const BencEntity* data = element.AsDict().Find("data");
      const BencEntity* name = element.AsDict().Find("name");
      std::unique_ptr<Feed> feed;
      // The name is preferred; an entry without one is looked up by its numeric type id.
      if (name != nullptr) {
        feed = registry.CreateByName(name->GetStringView());
      } else {
        const BencEntity* typeIndex = element.AsDict().Find("type_index");
        feed = registry.Create(
            static_cast<uint64_t>(typeIndex != nullptr ? typeIndex->GetInt64(0) : 0));
      }
      // An entry of an unknown kind is dropped and the rest still load.
      if (feed == nullptr) continue;
      if (data != nullptr && data->IsDict()) feed->Deserialize(*data);
      // Takes the write lock and rebuilds by itself, so the lock must not be held around this
      // loop.
      AddFeed(std::move(feed));
    }
  }
  std::unique_lock<ReadMostlyLock> writeGuard(lock_);
  // Needed even when no feed was restored, so that the hash below is taken from freshly built
  // patterns.
  Rebuild(true);
  // Released before the same thread takes the lock for reading.
  writeGuard.unlock();
  const std::string_view stored = dict.GetStringView("hash");
  std::shared_lock<ReadMostlyLock> readGuard(lock_);
  const ByteVector hash = ComputeHash();
  // Without a stored hash there is nothing to compare, and the flag keeps its value; it is only
  // ever set here, not cleared.
  if (!stored.empty() &&
      (stored.size() != hash.size() || memcmp(stored.data(), hash.data(), hash.size()) != 0)) {
    changedSinceLoad_ = true;
  }
}

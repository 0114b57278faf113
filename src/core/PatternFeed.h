#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/PatternList.h"
#include "util/IPrioritized.h"

class BencEntity;

// One source of pattern texts for a list: built-in names, a list file, a text
// block from the console or a setting. Filled on the core thread before it is
// handed to a list; afterwards only the list calls it, during a rebuild under
// its write lock or while it writes its stored form under its read lock.
class PatternList::Feed : public IPrioritized {
 public:
  virtual ~Feed() = default;
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  virtual void Reset() {}
  // Appends the strings of a "patterns" list, when there is one.
  virtual void Deserialize(const BencodedDict& dict);
  // Inserts "patterns", the texts in order, into dict.
  virtual void Serialize(BencEntity& dict) const;
  // The texts; sets changed when the feed has new content since it was last
  // asked.
  virtual std::vector<std::string> GetPatterns(bool& changed);
  virtual bool IsSerializable() const { return false; }
  // The kind's name in the registry and in the stored form.
  virtual const char* GetName() const = 0;
  // Whether the texts are regular expressions rather than wildcard patterns.
  virtual bool IsRegex() const { return false; }

  uint64_t GetTypeId() const { return typeId_; }
  void SetTypeId(uint64_t typeId) { typeId_ = typeId; }

 protected:
  Feed() = default;
  explicit Feed(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

  std::vector<std::string> patterns_;

 private:
  uint64_t typeId_ = 0;
};

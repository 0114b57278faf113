#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/PatternFeed.h"
#include "util/MurmurHash.h"

// Creates pattern feeds by kind (type id) and by name, for the lists and
// their stored form. A kind's type id is the MurmurHash64A of its fixed
// type-name text (each kind's kTypeName), so ids stay the same across builds
// and compilers; stored forms keep them. Built once at start-up before any
// other thread runs, never changed afterwards, then read from any thread.
class PatternList::FeedRegistry {
 public:
  using Factory = std::function<std::unique_ptr<Feed>()>;

  static constexpr uint64_t kTypeIdSeed = 0xc70f6907;

  static uint64_t TypeIdOf(std::string_view typeName) {
    return MurmurHash64A(typeName.data(), typeName.size(), kTypeIdSeed);
  }
  template <typename Kind>
  static uint64_t TypeId() {
    return TypeIdOf(Kind::kTypeName);
  }
  template <typename Kind>
  static std::pair<uint64_t, Factory> Register() {
    return {TypeId<Kind>(), [] { return std::unique_ptr<Feed>(new Kind()); }};
  }

  // The process's registry of every feed kind, built at its first use (which
  // start-up makes before any other thread exists).
  static const FeedRegistry& Instance();

  // A new feed of the kind, with its type id set; null for an unknown id.
  std::unique_ptr<Feed> Create(uint64_t typeId) const;
  std::unique_ptr<Feed> CreateByName(std::string_view name) const;
  // The type id registered for a name; 0 when none is.
  uint64_t FindName(std::string_view name) const;

  template <typename Kind>
  std::unique_ptr<Kind> CreateKind() const {
    return std::unique_ptr<Kind>(static_cast<Kind*>(Create(TypeId<Kind>()).release()));
  }

 private:
  FeedRegistry();

  std::map<uint64_t, Factory> factories_;
  std::map<std::string, uint64_t, std::less<>> names_;
};

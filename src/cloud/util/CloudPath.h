#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fs/util/PathVectorT.h"

// A cloud folder path, "cloud:" + "//" + provider token + "/" + the
// provider's root components + "/" + key (cloud://s3/region/bucket/docs),
// parsed once. The ordinary form needs all root components of the provider
// (two, three for "od"); the account-level form names a place above the
// storage root with fewer. Separators are "/", empty components are skipped
// (so "cloud:/s3/..." parses like "cloud://s3/..."), and every comparison is
// byte-exact. Parsing never fails: a text that is no usable cloud path leaves
// the parts empty or incomplete, and IsValid says so.
//
// CloudPath owns copies of everything; its key and key components view its
// own key buffer, so copies and moves re-point them. CloudPathView holds
// views into the caller's text, which must outlive it. Both are values used
// by one thread at a time.
class CloudPath {
 public:
  using Components = PathVectorT<std::string_view>;

  // The provider tokens a cloud path may name, each a back-end of its own.
  static constexpr std::string_view kProviders[] = {"s3", "af", "azure", "gs", "od"};

  struct Root {
    // Root components the provider expects (0 until the provider is known)
    // and how many the path holds, at most that many.
    uint64_t expected = 0;
    uint64_t count = 0;
    std::vector<std::string> components;
    // The components joined by "/".
    std::string path;

    // Component index, or the empty text beyond those held.
    const std::string& GetComponent(size_t index) const;
    bool IsComplete() const { return count == expected; }
  };

  CloudPath(std::string_view text, bool accountLevel);
  CloudPath(const CloudPath& other);
  CloudPath(CloudPath&& other) noexcept;
  CloudPath& operator=(const CloudPath& other);
  CloudPath& operator=(CloudPath&& other) noexcept;
  ~CloudPath() = default;

  // The text begins with "cloud:"; nothing after the prefix is looked at.
  static bool IsCloudPath(std::string_view text);
  // 3 for "od", 2 for every other token.
  static uint64_t GetExpectedRootCount(std::string_view provider);

  const std::string& GetProvider() const { return provider_; }
  const Root& GetRoot() const { return root_; }
  const std::string& GetFirstRootComponent() const { return root_.GetComponent(0); }
  const std::string& GetSecondRootComponent() const { return root_.GetComponent(1); }
  // "cloud://" + provider + "/" + the root (root component 0 alone for an
  // account-level path).
  std::string GetRootString() const;
  size_t GetRootStringLength() const;
  // The text from the first key component to the end of the parsed text
  // (doubled and trailing separators inside it stay); empty without a key
  // and in the account-level form.
  std::string GetKey() const { return std::string(key_); }
  const Components& GetKeyPath() const { return keyPath_; }
  // Replaces the key by text, split into the key components; false when the
  // text holds an empty component (leading, trailing or doubled "/").
  bool SetKey(std::string_view text);
  bool IsAccountLevel() const { return accountLevel_; }

  // Root component 0 is there, the root is complete in the ordinary form and
  // incomplete in the account-level form, and the provider is one of "s3",
  // "af", "azure", "gs", "od".
  bool IsValid() const;
  // A root or key component is "." or "..": such a path names no one place.
  bool HasDotComponent() const;
  // The canonical text: "cloud://" + provider + "/" + root + "/" + key; an
  // account-level path renders as its root string.
  std::string ToString() const;

 private:
  void Rebase(const CloudPath& other);

  bool accountLevel_;
  std::string provider_;
  Root root_;
  std::string_view key_;
  // The buffer key_ and keyPath_ view.
  std::string keyText_;
  Components keyPath_;
};

// The same parse over a text the caller keeps alive; every part is a view
// into it (or into a text given to SetKey).
class CloudPathView {
 public:
  using Components = PathVectorT<std::string_view>;

  struct Root {
    uint64_t expected = 0;
    uint64_t count = 0;
    std::vector<std::string_view> components;
    Components path;

    std::string_view GetComponent(size_t index) const;
    bool IsComplete() const { return count == expected; }
  };

  CloudPathView(std::string_view text, bool accountLevel);

  static bool IsCloudPath(std::string_view text) { return CloudPath::IsCloudPath(text); }
  static uint64_t GetExpectedRootCount(std::string_view provider) {
    return CloudPath::GetExpectedRootCount(provider);
  }

  std::string_view GetProvider() const { return provider_; }
  const Root& GetRoot() const { return root_; }
  std::string_view GetFirstRootComponent() const { return root_.GetComponent(0); }
  std::string_view GetSecondRootComponent() const { return root_.GetComponent(1); }
  std::string GetRootString() const;
  size_t GetRootStringLength() const;
  // From the first character of the first key component to the last
  // character of the last one: a trailing "/" is not part of it.
  std::string_view GetKey() const { return key_; }
  const Components& GetKeyPath() const { return keyPath_; }
  // key becomes text (kept alive by the caller); false as CloudPath::SetKey.
  bool SetKey(std::string_view text);
  // The caller's text from "cloud:" through the last root component (root
  // component 0 for an account-level path); empty for a text that is no
  // cloud path.
  std::string_view GetRootText() const { return rootText_; }
  bool IsAccountLevel() const { return accountLevel_; }
  bool IsValid() const;
  std::string ToString() const;

 private:
  // The caller's text from root component 0 through the last root
  // component.
  std::string_view RootPart() const;

  bool accountLevel_;
  std::string_view provider_;
  Root root_;
  std::string_view key_;
  Components keyPath_;
  std::string_view rootText_;
};

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A cloud folder path, "cloud:" + "//" + provider token + "/" + the
// provider's root components + "/" + key (cloud://s3/region/bucket/docs),
// parsed once. The ordinary form needs all root components of the provider
// (two, three for "od"); the account-level form names a place above the
// storage root with fewer. Separators are "/", empty components are skipped
// (so "cloud:/s3/..." parses like "cloud://s3/..."), and every comparison is
// byte-exact. Parsing never fails: a text that is no usable cloud path leaves
// the parts empty or incomplete, and IsValid says so. A value; one thread at
// a time.
class CloudPath {
 public:
  struct Root {
    // Root components the provider expects (0 until the provider is known)
    // and how many the path holds, at most that many.
    uint64_t expected = 0;
    uint64_t count = 0;
    std::vector<std::string> components;

    // Component index, or the empty text beyond those held.
    const std::string& GetComponent(size_t index) const;
    bool IsComplete() const { return count == expected; }
  };

  CloudPath(std::string_view text, bool accountLevel);

  // The text begins with "cloud:"; nothing after the prefix is looked at.
  static bool IsCloudPath(std::string_view text);
  // 3 for "od", 2 for every other token.
  static uint64_t GetExpectedRootCount(std::string_view provider);

  const std::string& GetProvider() const { return provider_; }
  const Root& GetRoot() const { return root_; }
  // The text from the first key component to the end of the given text
  // (doubled and trailing separators inside it stay); empty without a key
  // and in the account-level form.
  const std::string& GetKey() const { return key_; }
  // Where the credentials store keeps the folder's credentials: the bucket
  // (root component 1) for "s3" and "gs", the root components joined by "/"
  // for the other providers.
  std::string GetCredentialsKey() const;
  bool IsAccountLevel() const { return accountLevel_; }

  // Root component 0 is there, the root is complete in the ordinary form and
  // incomplete in the account-level form, and the provider is one of "s3",
  // "af", "azure", "gs", "od".
  bool IsValid() const;

 private:
  bool accountLevel_;
  std::string provider_;
  Root root_;
  std::string key_;
};

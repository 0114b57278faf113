#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/FileFeed.h"
#include "core/PatternList.h"
#include "util/BencEntity.h"

// Path patterns with a delay in seconds each: how long a matching file must
// rest before it is indexed. Its sources are the JSON object of the typed
// setting file_delay and the JSON file FileDelayConfig in the storage folder,
// each a map from pattern to seconds, taken in the byte order of the member
// names, the setting's before the file's. Patterns keep that order (no sort,
// no de-duplication), so the first member that matches decides.
//
// Threads: GetDelay and the match operations run on any thread under the read
// lock; Init and rebuilds run on the core thread under the write lock, which
// replace patterns and delays together.
class CustomDelaysList : public PatternList {
 public:
  // The typed setting's JSON object.
  class DelaysListSettingsFeed : public PatternList::Feed {
   public:
    static constexpr const char* kTypeName = "N16CustomDelaysList22DelaysListSettingsFeedE";
    const char* GetName() const override { return "DelaysListSettingsFeed"; }
    // Always reports new content.
    std::vector<std::string> GetPatterns(bool& changed) override;
    // Keeps the object of a JSON text whose one top-level value is an object;
    // any other text leaves the feed empty.
    void SetJson(std::string_view text);
    const std::vector<uint32_t>& GetDelays() const { return delays_; }

   private:
    BencEntity entries_{BENC_DICT};
    std::vector<uint32_t> delays_;
  };

  // The FileDelayConfig file, created holding "{}" when missing.
  class DelaysListFileFeed : public PatternList::FileFeed {
   public:
    static constexpr const char* kTypeName = "N16CustomDelaysList18DelaysListFileFeedE";
    const char* GetName() const override { return "DelaysListFileFeed"; }
    bool IsSerializable() const override { return false; }
    std::vector<std::string> GetPatterns(bool& changed) override;
    const std::vector<uint32_t>& GetDelays() const { return delays_; }

   protected:
    void ParseText(char* text, size_t length) override;
    void CreateDefaultFile() override { WriteFile("{}"); }

   private:
    std::vector<uint32_t> delays_;
  };

  static constexpr const char* kFileName = "FileDelayConfig";

  // Starts the list over from the setting's text and the file at path.
  void Init(const std::string& path, std::string_view settingText);
  // The delay of the pattern that decides the path; 0 when none matches or
  // the deciding pattern is negated.
  uint32_t GetDelay(std::string_view path) const;

  // Positions must stay aligned with the delays.
  void SortPatterns() override {}

 protected:
  void OnRebuilt() override;

 private:
  std::vector<uint32_t> delays_;
};

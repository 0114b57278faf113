#pragma once

#include <string>
#include <string_view>

#include "core/FileFeed.h"
#include "core/MCFeed.h"
#include "core/PatternList.h"

// A mixin of the lists whose console feed the files controller sets.
class SettableWithMCFeed {};

// A folder's ignore list: paths it matches are left out of synchronisation.
// Its feeds: the built-in names or the user's IgnoreList file, the console's
// text and the agent's internal names (priority 64, tested before any other).
// Threads as for PatternList.
class SyncIgnoreList : public PatternList, public SettableWithMCFeed {
 public:
  // The built-in names, when the folder has no IgnoreList file.
  class DefaultsFeed : public PatternList::Feed {
   public:
    static constexpr const char* kTypeName = "N14SyncIgnoreList12DefaultsFeedE";
    DefaultsFeed();
    // The built-in names alone are kept: restored texts would be appended to
    // them, and the list would then never hash like its stored form.
    void Deserialize(const BencodedDict&) override {}
    bool IsSerializable() const override { return true; }
    const char* GetName() const override { return "DefaultsFeed"; }
  };

  // The lines of the folder's IgnoreList file, created with the built-in
  // names when missing.
  class IgnoreListFeed : public PatternList::FileFeed {
   public:
    static constexpr const char* kTypeName = "N14SyncIgnoreList14IgnoreListFeedE";
    const char* GetName() const override { return "IgnoreListFileFeed"; }

   protected:
    void CreateDefaultFile() override;
  };

  // The console's ignore text: lines end at CR or LF.
  class ManagementClientFeed : public PatternList::MCFeed {
   public:
    static constexpr const char* kTypeName = "N14SyncIgnoreList20ManagementClientFeedE";
    const char* GetName() const override { return "ManagementClientFeed"; }
  };

  // The typed setting low_level_ignorelist: lines end at LF only, so a CR
  // stays part of its name ("Icon\r").
  class InternalsFeed : public ManagementClientFeed {
   public:
    static constexpr const char* kTypeName = "N14SyncIgnoreList13InternalsFeedE";
    static constexpr int32_t kPriority = 64;
    InternalsFeed() { SetPriority(kPriority); }
    const char* GetName() const override { return "InternalsFeed"; }
    std::string_view GetSeparators() const override { return "\n"; }
  };

  static constexpr size_t kDefaultNameCount = 49;
  static const char* const kDefaultNames[kDefaultNameCount];
  // The comment lines that open a new IgnoreList file.
  static const char kIgnoreListHeader[];

  // Enabled: the IgnoreList file at path, or the built-in names for an empty
  // path; disabled: neither. Core thread.
  virtual void SetIgnoreFile(bool enable, const std::string& path);
  // Installs the console's text unless the installed one has the same CRC-32
  // (or there is none and the text is empty); true when it changed. Core
  // thread.
  virtual bool SetManagementClientPatterns(std::string_view text);
  // Installs the internal names, one per LF-ended line. Core thread.
  void SetInternals(std::string_view text);

  bool IsIgnored(std::string_view path) const { return IsMatch(path); }
};

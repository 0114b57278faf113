#pragma once

#include <string>
#include <string_view>

#include "core/FileFeed.h"
#include "core/PatternList.h"

// A folder's stream white list: a named stream (on this platform an extended
// attribute of the user namespace) of a file is carried only when the list
// matches the stream's name, which is matched as a single component. None of
// its feeds is stored. Threads as for PatternList.
class StreamWhiteList : public PatternList {
 public:
  // The lines of the folder's StreamsList file, created with the built-in
  // names when missing.
  class StreamWhiteListFeed : public PatternList::FileFeed {
   public:
    static constexpr const char* kTypeName = "N15StreamWhiteList19StreamWhiteListFeedE";
    const char* GetName() const override { return "StreamWhiteListFileFeed"; }
    bool IsSerializable() const override { return false; }

   protected:
    void CreateDefaultFile() override;
  };

  class DefaultsFeed : public PatternList::Feed {
   public:
    static constexpr const char* kTypeName = "N15StreamWhiteList12DefaultsFeedE";
    DefaultsFeed();
    const char* GetName() const override { return "StreamWhileListDefaultsFeed"; }
  };

  // Every stream: for storage that has no StreamsList file.
  class AllFeed : public PatternList::Feed {
   public:
    static constexpr const char* kTypeName = "N15StreamWhiteList7AllFeedE";
    AllFeed() : Feed({"*"}) {}
    const char* GetName() const override { return "AllStreamsFeed"; }
  };

  // No stream at all.
  class CloudFilterNoneFeed : public PatternList::Feed {
   public:
    static constexpr const char* kTypeName = "N15StreamWhiteList19CloudFilterNoneFeedE";
    CloudFilterNoneFeed() : Feed({"!*"}) {}
    const char* GetName() const override { return "StreamsCloudFilterNoneFeed"; }
  };

  static constexpr size_t kDefaultNameCount = 3;
  static const char* const kDefaultNames[kDefaultNameCount];
  // The comment lines that open a new StreamsList file.
  static const char kStreamsListHeader[];

  // The stream name of an extended attribute: its name without "user.";
  // empty for an attribute of another namespace, which is never a stream.
  static std::string_view StreamNameOfAttribute(std::string_view attribute);
  // Whether the extended attribute is carried with its file.
  bool IsAttributeCarried(std::string_view attribute) const;
};

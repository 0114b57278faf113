#include "core/SyncIgnoreList.h"

#include "core/PatternFeedRegistry.h"
#include "fs/util/NormalizePath.h"

const char* const SyncIgnoreList::kDefaultNames[kDefaultNameCount] = {
    "$RECYCLE.BIN",
    "$Recycle.Bin",
    "System Volume Information",
    "ehthumbs.db",
    "desktop.ini",
    "Thumbs.db",
    "lost+found",
    ".DocumentRevisions-V100",
    ".TemporaryItems",
    ".fseventsd",
    ".iCloud",
    ".DS_Store",
    ".DS_Store?",
    ".com.apple.timemachine.supported",
    "*.download",
    ".Spotlight-V100",
    ".Trashes",
    ".Trash-*",
    "~*",
    "*~",
    ".~lock.*",
    "*.part",
    "*.filepart",
    ".csync_journal.db",
    ".csync_journal.db.tmp",
    "*.swn",
    "*.swp",
    "*.swo",
    "*.crdownload",
    ".@__thumb",
    ".thumbnails",
    "._*",
    "*.tmp",
    "*.tmp.chck",
    ".dropbox",
    ".dropbox.attr",
    ".dropbox.cache",
    ".streams",
    ".caches",
    ".Statuses",
    ".teamdrive",
    ".SynologyWorkingDirectory",
    "@eaDir",
    "@SynoResource",
    "#SynoRecycle",
    "#snapshot",
    "#recycle",
    ".!@#$recycle",
    "DfsrPrivate",
};

const char SyncIgnoreList::kIgnoreListHeader[] =
    "# IgnoreList is a UTF-8 encoded .txt file that helps you specify single files, paths and "
    "rules \n"
    "# for ignoring during the synchronization job. It supports \"?\" and \"*\" wildcard symbols.\n"
    "#\n"
    "#\n"
    "# OS generated files #\n";

SyncIgnoreList::DefaultsFeed::DefaultsFeed()
    : Feed(std::vector<std::string>(std::begin(kDefaultNames), std::end(kDefaultNames))) {}

void SyncIgnoreList::IgnoreListFeed::CreateDefaultFile() {
  WriteNames(kIgnoreListHeader, kDefaultNames);
}

void SyncIgnoreList::SetIgnoreFile(bool enable, const std::string& path) {
  const FeedRegistry& registry = FeedRegistry::Instance();
  if (!enable) {
    RemoveFeed(FeedRegistry::TypeId<DefaultsFeed>());
    RemoveFeed(FeedRegistry::TypeId<IgnoreListFeed>());
  } else if (!path.empty()) {
    std::unique_ptr<IgnoreListFeed> feed = registry.CreateKind<IgnoreListFeed>();
    feed->SetFilePath(NormalizePath(path));
    AddFeed(std::move(feed));
  } else {
    AddFeed(registry.Create(FeedRegistry::TypeId<DefaultsFeed>()));
  }
}

bool SyncIgnoreList::SetManagementClientPatterns(std::string_view text) {
  const auto* current = static_cast<const ManagementClientFeed*>(
      FindFeed(FeedRegistry::TypeId<ManagementClientFeed>()));
  if (current != nullptr ? current->GetTextHash() == MCFeed::HashText(text) : text.empty()) {
    return false;
  }
  std::unique_ptr<ManagementClientFeed> feed =
      FeedRegistry::Instance().CreateKind<ManagementClientFeed>();
  feed->SetText(text, true);
  AddFeed(std::move(feed));
  return true;
}

void SyncIgnoreList::SetInternals(std::string_view text) {
  std::unique_ptr<InternalsFeed> feed = FeedRegistry::Instance().CreateKind<InternalsFeed>();
  feed->SetText(text, true);
  AddFeed(std::move(feed));
}

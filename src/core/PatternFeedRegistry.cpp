/*
 * Maps type ids and names to factories, so that a stored feed comes back as the right class. The
 * constructor fills the factory table first, then makes one short-lived feed of each kind just to
 * ask its name. Creation by name resolves the name to an id and goes on through creation by id.
 */
#include "core/PatternFeedRegistry.h"

#include "core/CustomDelaysList.h"
#include "core/SharedLocksIgnoreList.h"
#include "core/StreamWhiteList.h"
#include "core/SyncIgnoreList.h"

PatternList::FeedRegistry::FeedRegistry() {
  factories_ = {
      Register<SyncIgnoreList::DefaultsFeed>(),
      Register<SyncIgnoreList::InternalsFeed>(),
      Register<SyncIgnoreList::IgnoreListFeed>(),
      Register<SyncIgnoreList::ManagementClientFeed>(),
      Register<StreamWhiteList::StreamWhiteListFeed>(),
      Register<StreamWhiteList::DefaultsFeed>(),
      Register<StreamWhiteList::AllFeed>(),
      Register<StreamWhiteList::CloudFilterNoneFeed>(),
      Register<CustomDelaysList::DelaysListFileFeed>(),
      Register<CustomDelaysList::DelaysListSettingsFeed>(),
      Register<SharedLocksIgnoreList::ManagementClientFeed>(),
  };
  // In type id order; a name already taken keeps its first id.
  for (const auto& [typeId, factory] : factories_) names_.emplace(factory()->GetName(), typeId);
}

const PatternList::FeedRegistry& PatternList::FeedRegistry::Instance() {
  static const FeedRegistry registry;
  return registry;
}

std::unique_ptr<PatternList::Feed> PatternList::FeedRegistry::Create(uint64_t typeId) const {
  const auto found = factories_.find(typeId);
  if (found == factories_.end()) return nullptr;
  std::unique_ptr<Feed> feed = found->second();
  // The factory only constructs the feed; FindFeed and RemoveFeed of a list compare the id set
  // here.
  feed->SetTypeId(typeId);
  return feed;
}

std::unique_ptr<PatternList::Feed> PatternList::FeedRegistry::CreateByName(
    std::string_view name) const {
  const uint64_t typeId = FindName(name);
  // 0 means the name is unknown and is not looked up as an id.
  return typeId == 0 ? nullptr : Create(typeId);
}

uint64_t PatternList::FeedRegistry::FindName(std::string_view name) const {
  // std::less<> lets the map compare the view directly, without building a std::string.
  const auto found = names_.find(name);
  return found == names_.end() ? 0 : found->second;
}

#include "core/StreamWhiteList.h"

const char* const StreamWhiteList::kDefaultNames[kDefaultNameCount] = {
    "com.apple.metadata:_kMDItemUserTags",
    "com.apple.ResourceFork",
    "com.apple.metadata:kMDItemFinderComment",
};

const char StreamWhiteList::kStreamsListHeader[] =
    "# StreamsList is a UTF-8 encoded .txt file that helps you specify alternate streams,\n"
    "# xattrs and resource forks white list. It supports \"?\" and \"*\" wildcard symbols.\n"
    "#\n"
    "#\n"
    "#\n";

StreamWhiteList::DefaultsFeed::DefaultsFeed()
    : Feed(std::vector<std::string>(std::begin(kDefaultNames), std::end(kDefaultNames))) {}

void StreamWhiteList::StreamWhiteListFeed::CreateDefaultFile() {
  WriteNames(kStreamsListHeader, kDefaultNames);
}

std::string_view StreamWhiteList::StreamNameOfAttribute(std::string_view attribute) {
  constexpr std::string_view kUserNamespace = "user.";
  if (attribute.substr(0, kUserNamespace.size()) != kUserNamespace) return {};
  return attribute.substr(kUserNamespace.size());
}

bool StreamWhiteList::IsAttributeCarried(std::string_view attribute) const {
  const std::string_view name = StreamNameOfAttribute(attribute);
  return !name.empty() && IsMatch(name);
}

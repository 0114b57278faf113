#include "orx/actions/CloudListing.h"

#include <iterator>
#include <optional>
#include <utility>

#include "cloud/azure-files/AfConnectionTraits.h"
#include "cloud/azure-files/requests/AfListFilesRequest.h"
#include "cloud/azure-files/requests/AfListSharesRequest.h"
#include "cloud/azure/AzConnectionTraits.h"
#include "cloud/azure/requests/AzListBlobsRequest.h"
#include "cloud/azure/requests/AzListContainersRequest.h"
#include "cloud/gs/GSConnectionTraits.h"
#include "cloud/gs/requests/GSListBucketsRequest.h"
#include "cloud/gs/requests/GSListObjectsRequest.h"
#include "cloud/od/ODConnection.h"
#include "cloud/od/requests/ODListDriveItemsRequest.h"
#include "cloud/od/requests/ODListDrivesRequest.h"
#include "cloud/od/requests/ODListSitesRequest.h"
#include "cloud/s3/S3ConnectionTraits.h"
#include "cloud/s3/requests/S3ListBucketsRequest.h"
#include "cloud/s3/requests/S3ListObjectsRequest.h"
#include "cloud/util/CloudPath.h"
#include "orx/actions/CloudActionCredentials.h"
#include "orx/actions/MCActionsHandler.h"

namespace {

// Names per request, and the batch size, of the object stores and the
// top-level pages; Azure Files and OneDrive list in larger pages.
constexpr int32_t kObjectPage = 1000;
constexpr int32_t kItemPage = 4096;

bool CancelSet(const std::atomic<bool>* cancelled) {
  return cancelled != nullptr && cancelled->load(std::memory_order_relaxed);
}

bool EndsWithSlash(const std::string& name) {
  return !name.empty() && name.back() == '/';
}

// The path below the container, with one "/" after it; empty at the root.
std::string KeyPrefix(const std::string& path) {
  std::string key = CloudPath(path, false).GetKey();
  while (EndsWithSlash(key)) key.pop_back();
  if (!key.empty()) key.push_back('/');
  return key;
}

// An object store's item: a delimiter-rolled prefix has no entity tag. An
// object named like a folder ("a/", a folder marker) is neither a folder
// nor a file of the listing.
enum class ObjectKind { kFolder, kFile, kNone };

ObjectKind ClassifyObject(const std::string& name, const std::string& etag) {
  if (EndsWithSlash(name)) return ObjectKind::kNone;
  return etag.empty() ? ObjectKind::kFolder : ObjectKind::kFile;
}

void AppendLastComponent(const std::string& name, std::vector<std::string>& names) {
  const size_t slash = name.rfind('/');
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  if (!last.empty()) names.push_back(std::move(last));
}

template <typename Entries, typename NameOf, typename EtagOf>
void TakeObjects(const Entries& entries, ObjectKind wanted, NameOf nameOf, EtagOf etagOf,
                 std::vector<std::string>& names) {
  for (const auto& entry : entries) {
    if (ClassifyObject(nameOf(entry), etagOf(entry)) == wanted) {
      AppendLastComponent(nameOf(entry), names);
    }
  }
}

int32_t ItemKind(const AfListFilesResponse::Entry& entry) {
  return entry.kind;
}
int32_t ItemKind(const ODDriveItem& item) {
  return item.entry_type;
}

// Azure Files and OneDrive items are folders by their kind alone.
template <typename Items>
void TakeItems(const Items& items, bool folders, std::vector<std::string>& names) {
  for (const auto& item : items) {
    if ((ItemKind(item) == kCloudFolderKind) == folders) names.push_back(item.name);
  }
}

// Sends one request after another from the context's marker. make(marker)
// gives the request, take(request, names) appends what it keeps and gives
// the next marker, reply(request) the response. A batch of at least
// threshold names, or an empty marker, ends the call. The pages pass the
// context's CloudEnumeration: a provider that answers a marker it was asked
// with before would be asked for the same pages for ever.
template <typename Root, typename Credentials, typename Make, typename Take, typename Reply>
RefillResult FetchPages(CloudListingContext<Credentials>& context,
                        const std::atomic<bool>* cancelled, size_t threshold, Make make, Take take,
                        Reply reply) {
  auto connection = std::make_shared<CloudConnection<Root, Credentials>>(context.credentials);
  connection->tries = context.attempts;
  RefillResult result;
  for (;;) {
    auto request = make(context.marker);
    connection->Request(request);
    const CloudResponse& response = reply(*request);
    if (response.IsError()) {
      result.error = MCActionsHandler::FormatCloudError(response);
      break;
    }
    if (CancelSet(cancelled)) break;
    std::vector<std::string> names;
    std::string next = take(*request, names);
    for (const std::string& name : names) context.pages.Key(name);
    if (!context.pages.EndPage(next)) {
      result.error = context.pages.GetError().GetMessage();
      context.marker.clear();
      break;
    }
    result.names.insert(result.names.end(), std::make_move_iterator(names.begin()),
                        std::make_move_iterator(names.end()));
    context.marker = std::move(next);
    if (context.marker.empty() || result.names.size() >= threshold) break;
  }
  result.more = !context.marker.empty();
  return result;
}

RefillResult FetchAzBlobs(CloudListingContext<AzCredentials>& context, const std::string& path,
                          const std::atomic<bool>* cancelled, ObjectKind wanted) {
  const std::string prefix = KeyPrefix(path);
  return FetchPages<AzRequest>(
      context, cancelled, kObjectPage,
      [&](const std::string& marker) {
        return std::make_shared<AzListBlobsRequest>(prefix, kObjectPage, "/", marker, 0);
      },
      [&](const AzListBlobsRequest& request, std::vector<std::string>& names) {
        TakeObjects(
            request.response.blobs, wanted, [](const AzBlobInfo& blob) { return blob.name; },
            [](const AzBlobInfo& blob) { return blob.etag; }, names);
        return request.response.next_marker;
      },
      [](const AzListBlobsRequest& request) -> const CloudResponse& { return request.response; });
}

RefillResult FetchAfEntries(CloudListingContext<AfCredentials>& context, const std::string& path,
                            const std::atomic<bool>* cancelled, bool folders) {
  const std::string directory = KeyPrefix(path);
  return FetchPages<AfRequest>(
      context, cancelled, kItemPage,
      [&](const std::string& marker) {
        return std::make_shared<AfListFilesRequest>(directory, std::string(), kItemPage, marker);
      },
      [&](const AfListFilesRequest& request, std::vector<std::string>& names) {
        TakeItems(request.result.entries, folders, names);
        return request.result.next_marker;
      },
      [](const AfListFilesRequest& request) -> const CloudResponse& { return request.result; });
}

RefillResult FetchGSObjects(CloudListingContext<GSCredentials>& context, const std::string& path,
                            const std::atomic<bool>* cancelled, ObjectKind wanted) {
  const std::string prefix = KeyPrefix(path);
  return FetchPages<GSRequest>(
      context, cancelled, kObjectPage,
      [&](const std::string& marker) {
        return std::make_shared<GSListObjectsRequest>(prefix, kObjectPage, "/", marker);
      },
      [&](const GSListObjectsRequest& request, std::vector<std::string>& names) {
        using Entry = GSListObjectsResponse::Entry;
        TakeObjects(
            request.response.entries, wanted, [](const Entry& entry) { return entry.key; },
            [](const Entry& entry) { return entry.etag; }, names);
        return request.response.next_continuation_token;
      },
      [](const GSListObjectsRequest& request) -> const CloudResponse& { return request.response; });
}

RefillResult FetchODItems(CloudListingContext<ODCredentials>& context, const std::string& path,
                          const std::atomic<bool>* cancelled, bool folders) {
  const std::string itemPath = KeyPrefix(path);
  return FetchPages<ODRequest>(
      context, cancelled, kItemPage,
      [&](const std::string& marker) {
        return std::make_shared<ODListDriveItemsRequest>(itemPath, kItemPage, marker);
      },
      [&](const ODListDriveItemsRequest& request, std::vector<std::string>& names) {
        TakeItems(request.result.items, folders, names);
        return request.result.continuation;
      },
      [](const ODListDriveItemsRequest& request) -> const CloudResponse& {
        return request.result;
      });
}

RefillResult FetchS3Objects(CloudListingContext<S3Credentials>& context, const std::string& path,
                            const std::atomic<bool>* cancelled, ObjectKind wanted) {
  const std::string prefix = KeyPrefix(path);
  return FetchPages<S3Request>(
      context, cancelled, kObjectPage,
      [&](const std::string& marker) {
        return std::make_shared<S3ListObjectsRequest>(prefix, kObjectPage, "/", marker);
      },
      [&](const S3ListObjectsRequest& request, std::vector<std::string>& names) {
        TakeObjects(
            request.result.entries, wanted,
            [](const S3ListObjectsEntry& entry) { return entry.key; },
            [](const S3ListObjectsEntry& entry) { return entry.etag; }, names);
        return request.result.next_marker;
      },
      [](const S3ListObjectsRequest& request) -> const CloudResponse& { return request.result; });
}

// Every name of a top-level list, one by one.
template <typename List, typename NameOf>
void TakeAll(const List& list, NameOf nameOf, std::vector<std::string>& names) {
  for (const auto& item : list) names.push_back(nameOf(item));
}

// The listing's refill step: the context and the provider's step for it.
template <typename Credentials>
class CloudRefillStep final : public ListingGenerator::RefillStep {
 public:
  using Fetch = RefillResult (*)(CloudListingContext<Credentials>&, const std::string&,
                                 const std::atomic<bool>*);

  CloudRefillStep(Credentials credentials, int32_t attempts, Fetch fetch) : fetch_(fetch) {
    context_.credentials = std::move(credentials);
    context_.attempts = attempts;
  }

  // The marker, not the count of names fetched, says where the listing is.
  RefillResult Refill(const std::string& path, uint64_t /*fetched*/,
                      const std::atomic<bool>* cancelled) override {
    return fetch_(context_, path, cancelled);
  }

 private:
  CloudListingContext<Credentials> context_;
  const Fetch fetch_;
};

// One provider's three steps by listing kind.
template <typename Credentials>
struct ProviderSteps {
  typename CloudRefillStep<Credentials>::Fetch top;
  typename CloudRefillStep<Credentials>::Fetch folders;
  typename CloudRefillStep<Credentials>::Fetch files;
  int32_t attempts;
};

template <typename Credentials>
std::unique_ptr<ListingGenerator::RefillStep> MakeStep(const CloudPath& path, CloudListingKind kind,
                                                       const BencodedDict& creds,
                                                       const ProviderSteps<Credentials>& steps,
                                                       std::string* failure) {
  const bool top = kind == CloudListingKind::kTopLevel;
  std::optional<Credentials> credentials = CredentialsForPath<Credentials>(creds, path, !top);
  if (!credentials) {
    *failure = "Invalid credentials";
    return nullptr;
  }
  const auto fetch =
      top ? steps.top : (kind == CloudListingKind::kFolders ? steps.folders : steps.files);
  return std::make_unique<CloudRefillStep<Credentials>>(std::move(*credentials), steps.attempts,
                                                        fetch);
}

}  // namespace

RefillResult FetchAzContainers(CloudListingContext<AzCredentials>& context, const std::string&,
                               const std::atomic<bool>* cancelled) {
  return FetchPages<AzRequest>(
      context, cancelled, kObjectPage,
      [](const std::string& marker) {
        return std::make_shared<AzListContainersRequest>(std::string(), kObjectPage, marker, 0);
      },
      [](const AzListContainersRequest& request, std::vector<std::string>& names) {
        TakeAll(
            request.response.containers, [](const AzContainerInfo& item) { return item.name; },
            names);
        return request.response.next_marker;
      },
      [](const AzListContainersRequest& request) -> const CloudResponse& {
        return request.response;
      });
}

RefillResult FetchAzFolders(CloudListingContext<AzCredentials>& context, const std::string& path,
                            const std::atomic<bool>* cancelled) {
  return FetchAzBlobs(context, path, cancelled, ObjectKind::kFolder);
}

RefillResult FetchAzFiles(CloudListingContext<AzCredentials>& context, const std::string& path,
                          const std::atomic<bool>* cancelled) {
  return FetchAzBlobs(context, path, cancelled, ObjectKind::kFile);
}

RefillResult FetchAfShares(CloudListingContext<AfCredentials>& context, const std::string&,
                           const std::atomic<bool>* cancelled) {
  return FetchPages<AfRequest>(
      context, cancelled, kObjectPage,
      [](const std::string& marker) {
        return std::make_shared<AfListSharesRequest>(std::string(), kObjectPage, marker, 0);
      },
      [](const AfListSharesRequest& request, std::vector<std::string>& names) {
        TakeAll(
            request.result.shares, [](const std::string& name) { return name; }, names);
        return request.result.next_marker;
      },
      [](const AfListSharesRequest& request) -> const CloudResponse& { return request.result; });
}

RefillResult FetchAfFolders(CloudListingContext<AfCredentials>& context, const std::string& path,
                            const std::atomic<bool>* cancelled) {
  return FetchAfEntries(context, path, cancelled, true);
}

RefillResult FetchAfFiles(CloudListingContext<AfCredentials>& context, const std::string& path,
                          const std::atomic<bool>* cancelled) {
  return FetchAfEntries(context, path, cancelled, false);
}

RefillResult FetchGSBuckets(CloudListingContext<GSCredentials>& context, const std::string&,
                            const std::atomic<bool>* cancelled) {
  return FetchPages<GSRequest>(
      context, cancelled, 0,
      [](const std::string&) { return std::make_shared<GSListBucketsRequest>(); },
      [](const GSListBucketsRequest& request, std::vector<std::string>& names) {
        TakeAll(
            request.response.buckets, [](const std::string& name) { return name; }, names);
        return std::string();
      },
      [](const GSListBucketsRequest& request) -> const CloudResponse& { return request.response; });
}

RefillResult FetchGSFolders(CloudListingContext<GSCredentials>& context, const std::string& path,
                            const std::atomic<bool>* cancelled) {
  return FetchGSObjects(context, path, cancelled, ObjectKind::kFolder);
}

RefillResult FetchGSFiles(CloudListingContext<GSCredentials>& context, const std::string& path,
                          const std::atomic<bool>* cancelled) {
  return FetchGSObjects(context, path, cancelled, ObjectKind::kFile);
}

RefillResult FetchODSites(CloudListingContext<ODCredentials>& context, const std::string&,
                          const std::atomic<bool>* cancelled) {
  return FetchPages<ODRequest>(
      context, cancelled, kItemPage,
      [](const std::string& marker) {
        return std::make_shared<ODListSitesRequest>(kItemPage, marker);
      },
      [](const ODListSitesRequest& request, std::vector<std::string>& names) {
        TakeAll(
            request.result.sites, [](const ODListSitesResponse::Site& site) { return site.name; },
            names);
        return request.result.skip_token;
      },
      [](const ODListSitesRequest& request) -> const CloudResponse& { return request.result; });
}

RefillResult FetchODDrives(CloudListingContext<ODCredentials>& context, const std::string&,
                           const std::atomic<bool>* cancelled) {
  return FetchPages<ODRequest>(
      context, cancelled, 0,
      [](const std::string&) { return std::make_shared<ODListDrivesRequest>(); },
      [](const ODListDrivesRequest& request, std::vector<std::string>& names) {
        TakeAll(
            request.result.drives,
            [](const ODListDrivesResponse::Drive& drive) { return drive.name; }, names);
        return std::string();
      },
      [](const ODListDrivesRequest& request) -> const CloudResponse& { return request.result; });
}

RefillResult FetchODFolders(CloudListingContext<ODCredentials>& context, const std::string& path,
                            const std::atomic<bool>* cancelled) {
  return FetchODItems(context, path, cancelled, true);
}

RefillResult FetchODFiles(CloudListingContext<ODCredentials>& context, const std::string& path,
                          const std::atomic<bool>* cancelled) {
  return FetchODItems(context, path, cancelled, false);
}

RefillResult FetchS3Buckets(CloudListingContext<S3Credentials>& context, const std::string&,
                            const std::atomic<bool>* cancelled) {
  return FetchPages<S3Request>(
      context, cancelled, 0,
      [](const std::string&) { return std::make_shared<S3ListBucketsRequest>(); },
      [](const S3ListBucketsRequest& request, std::vector<std::string>& names) {
        TakeAll(
            request.result.buckets, [](const S3BucketEntry& bucket) { return bucket.name; }, names);
        return std::string();
      },
      [](const S3ListBucketsRequest& request) -> const CloudResponse& { return request.result; });
}

RefillResult FetchS3Folders(CloudListingContext<S3Credentials>& context, const std::string& path,
                            const std::atomic<bool>* cancelled) {
  return FetchS3Objects(context, path, cancelled, ObjectKind::kFolder);
}

RefillResult FetchS3Files(CloudListingContext<S3Credentials>& context, const std::string& path,
                          const std::atomic<bool>* cancelled) {
  return FetchS3Objects(context, path, cancelled, ObjectKind::kFile);
}

std::unique_ptr<ListingGenerator::RefillStep> MakeCloudRefillStep(const std::string& path,
                                                                  CloudListingKind kind,
                                                                  const BencodedDict& creds,
                                                                  std::string* failure) {
  // The account-level form counts the container components a shorter path
  // holds; the ordinary form counts none below a complete root.
  const CloudPath parsed(path, true);
  if (parsed.HasDotComponent()) {
    *failure = "Invalid path";
    return nullptr;
  }
  const std::string& provider = parsed.GetProvider();
  if (provider == "azure") {
    return MakeStep<AzCredentials>(
        parsed, kind, creds,
        {FetchAzContainers, FetchAzFolders, FetchAzFiles, kCloudActionAttempts}, failure);
  }
  if (provider == "af") {
    return MakeStep<AfCredentials>(
        parsed, kind, creds, {FetchAfShares, FetchAfFolders, FetchAfFiles, kCloudActionAttempts},
        failure);
  }
  if (provider == "gs") {
    return MakeStep<GSCredentials>(
        parsed, kind, creds, {FetchGSBuckets, FetchGSFolders, FetchGSFiles, kCloudActionAttempts},
        failure);
  }
  if (provider == "od") {
    // The top level of a tenant is its sites; of a site, its drives.
    const bool site = parsed.GetRoot().count >= 2;
    return MakeStep<ODCredentials>(parsed, kind, creds,
                                   {site ? FetchODDrives : FetchODSites, FetchODFolders,
                                    FetchODFiles, kOneDriveActionAttempts},
                                   failure);
  }
  if (provider == "s3") {
    return MakeStep<S3Credentials>(
        parsed, kind, creds, {FetchS3Buckets, FetchS3Folders, FetchS3Files, kCloudActionAttempts},
        failure);
  }
  *failure = "Unsupported cloud type";
  return nullptr;
}

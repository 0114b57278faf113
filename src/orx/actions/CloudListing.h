#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "cloud/util/CloudEnumeration.h"
#include "orx/actions/ListingGenerator.h"

struct AfCredentials;
struct AzCredentials;
struct GSCredentials;
struct ODCredentials;
struct S3Credentials;
class BencodedDict;

// What a cloud listing keeps between two refills: the credentials every
// call connects with, the attempts of each request, and the provider's
// continuation marker (empty at first, and once the provider has no more).
// Owned by the listing's refill step, so it follows the listing into the
// continuation cache; used by the one thread that resumes the listing.
template <typename Credentials>
struct CloudListingContext {
  Credentials credentials;
  int32_t attempts = 2;
  std::string marker;
  // Every page of the listing, over all its refills.
  CloudEnumeration pages{"Cloud", "listing", false};
};

enum class CloudListingKind {
  // Containers, shares, buckets, sites or drives of an account.
  kTopLevel,
  kFolders,
  kFiles,
};

// The refill steps of the cloud listings, one per provider and kind: each
// call connects afresh, sends list requests from the context's marker
// until its batch reaches the step's size or the provider has no more, and
// moves the marker past every response it took. The cancel flag is read
// after each good response; that response is then left untaken. Disk
// thread; the requests block it.
RefillResult FetchAzContainers(CloudListingContext<AzCredentials>& context, const std::string& path,
                               const std::atomic<bool>* cancelled);
RefillResult FetchAzFolders(CloudListingContext<AzCredentials>& context, const std::string& path,
                            const std::atomic<bool>* cancelled);
RefillResult FetchAzFiles(CloudListingContext<AzCredentials>& context, const std::string& path,
                          const std::atomic<bool>* cancelled);
RefillResult FetchAfShares(CloudListingContext<AfCredentials>& context, const std::string& path,
                           const std::atomic<bool>* cancelled);
RefillResult FetchAfFolders(CloudListingContext<AfCredentials>& context, const std::string& path,
                            const std::atomic<bool>* cancelled);
RefillResult FetchAfFiles(CloudListingContext<AfCredentials>& context, const std::string& path,
                          const std::atomic<bool>* cancelled);
RefillResult FetchGSBuckets(CloudListingContext<GSCredentials>& context, const std::string& path,
                            const std::atomic<bool>* cancelled);
RefillResult FetchGSFolders(CloudListingContext<GSCredentials>& context, const std::string& path,
                            const std::atomic<bool>* cancelled);
RefillResult FetchGSFiles(CloudListingContext<GSCredentials>& context, const std::string& path,
                          const std::atomic<bool>* cancelled);
RefillResult FetchODSites(CloudListingContext<ODCredentials>& context, const std::string& path,
                          const std::atomic<bool>* cancelled);
RefillResult FetchODDrives(CloudListingContext<ODCredentials>& context, const std::string& path,
                           const std::atomic<bool>* cancelled);
RefillResult FetchODFolders(CloudListingContext<ODCredentials>& context, const std::string& path,
                            const std::atomic<bool>* cancelled);
RefillResult FetchODFiles(CloudListingContext<ODCredentials>& context, const std::string& path,
                          const std::atomic<bool>* cancelled);
RefillResult FetchS3Buckets(CloudListingContext<S3Credentials>& context, const std::string& path,
                            const std::atomic<bool>* cancelled);
RefillResult FetchS3Folders(CloudListingContext<S3Credentials>& context, const std::string& path,
                            const std::atomic<bool>* cancelled);
RefillResult FetchS3Files(CloudListingContext<S3Credentials>& context, const std::string& path,
                          const std::atomic<bool>* cancelled);

// The refill step of a listing of the cloud path (normalised) with the
// console's credentials in stored form; null with *failure set to
// "Unsupported cloud type" or "Invalid credentials" (a container is
// required except for the top level; the path's account must be the
// credentials'). No request is sent here.
std::unique_ptr<ListingGenerator::RefillStep> MakeCloudRefillStep(const std::string& path,
                                                                  CloudListingKind kind,
                                                                  const BencodedDict& creds,
                                                                  std::string* failure);

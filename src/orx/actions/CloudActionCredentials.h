#pragma once

#include <cstdint>
#include <optional>

#include "cloud/azure-files/AfCredentials.h"
#include "cloud/azure/AzCredentials.h"
#include "cloud/gs/GSCredentials.h"
#include "cloud/od/ODCredentials.h"
#include "cloud/s3/S3Credentials.h"
#include "cloud/util/CloudPath.h"

class BencodedDict;

// Attempts of each request of the create directory action and the cloud
// listings (OneDrive's token renewals and throttling take more).
constexpr int32_t kCloudActionAttempts = 2;
constexpr int32_t kOneDriveActionAttempts = 7;
// The item kind of a folder in the back-ends' listings and creations.
constexpr int32_t kCloudFolderKind = 2;

// The credentials a cloud action reads from the console's dictionary (in
// stored form), bound to the cloud path the action names: the container
// components the path holds replace those of the dictionary, and the
// account component (region, project, storage account or tenant) must be
// the dictionary's own, so that credentials of one account never reach
// another. The path is parsed in the account-level form, which holds the
// container components however few the text names. None when they do not match or fail their
// validity test with the container required or not. Any thread; no state.
template <typename Credentials>
std::optional<Credentials> CredentialsForPath(const BencodedDict& creds, const CloudPath& path,
                                              bool requireContainer);

extern template std::optional<S3Credentials> CredentialsForPath<S3Credentials>(const BencodedDict&,
                                                                               const CloudPath&,
                                                                               bool);
extern template std::optional<GSCredentials> CredentialsForPath<GSCredentials>(const BencodedDict&,
                                                                               const CloudPath&,
                                                                               bool);
extern template std::optional<AzCredentials> CredentialsForPath<AzCredentials>(const BencodedDict&,
                                                                               const CloudPath&,
                                                                               bool);
extern template std::optional<AfCredentials> CredentialsForPath<AfCredentials>(const BencodedDict&,
                                                                               const CloudPath&,
                                                                               bool);
extern template std::optional<ODCredentials> CredentialsForPath<ODCredentials>(const BencodedDict&,
                                                                               const CloudPath&,
                                                                               bool);

#include "orx/actions/CloudActionCredentials.h"

#include <string>

#include "util/BencodedDict.h"

namespace {

// The account component of a path that names one must be the credentials'.
bool AccountMatches(const CloudPath& path, const std::string& account) {
  return path.GetRoot().count == 0 || path.GetFirstRootComponent() == account;
}

// The container component, when the path names it, wins over the dictionary.
void TakeContainer(const CloudPath& path, std::string& container) {
  if (path.GetRoot().count >= 2) container = path.GetSecondRootComponent();
}

bool Bind(const CloudPath& path, S3Credentials& credentials) {
  TakeContainer(path, credentials.bucket);
  return AccountMatches(path, credentials.region);
}

bool Bind(const CloudPath& path, GSCredentials& credentials) {
  TakeContainer(path, credentials.bucket);
  return AccountMatches(path, credentials.project);
}

bool Bind(const CloudPath& path, AzureAccountCredentials& credentials) {
  TakeContainer(path, credentials.container);
  return AccountMatches(path, credentials.account);
}

bool Bind(const CloudPath& path, ODCredentials& credentials) {
  const CloudPath::Root& root = path.GetRoot();
  if (root.count >= 2) credentials.root_name = root.GetComponent(1);
  if (root.count >= 3) credentials.drive_name = root.GetComponent(2);
  return AccountMatches(path, credentials.tenant_id);
}

}  // namespace

template <typename Credentials>
std::optional<Credentials> CredentialsForPath(const BencodedDict& creds, const CloudPath& path,
                                              bool requireContainer) {
  Credentials credentials(creds);
  if (!Bind(path, credentials) || !credentials.IsValid(requireContainer)) return std::nullopt;
  return credentials;
}

template std::optional<S3Credentials> CredentialsForPath<S3Credentials>(const BencodedDict&,
                                                                        const CloudPath&, bool);
template std::optional<GSCredentials> CredentialsForPath<GSCredentials>(const BencodedDict&,
                                                                        const CloudPath&, bool);
template std::optional<AzCredentials> CredentialsForPath<AzCredentials>(const BencodedDict&,
                                                                        const CloudPath&, bool);
template std::optional<AfCredentials> CredentialsForPath<AfCredentials>(const BencodedDict&,
                                                                        const CloudPath&, bool);
template std::optional<ODCredentials> CredentialsForPath<ODCredentials>(const BencodedDict&,
                                                                        const CloudPath&, bool);

#include "cloud/gs/GSFSMetaImpl.h"

#include "cloud/util/CloudMetadata.h"

CloudFSMetaImpl::Layout GSFSMetaImpl::MetadataLayout() {
  return {kMetadataBudget, kPairOverhead, &GSMetadataKeys(), "GS"};
}

#include "cloud/s3/S3FSMetaImpl.h"

#include "cloud/util/CloudMetadata.h"

CloudFSMetaImpl::Layout S3FSMetaImpl::MetadataLayout() {
  return {kMetadataBudget, kPrefixLength, &S3MetadataKeys(), "S3"};
}

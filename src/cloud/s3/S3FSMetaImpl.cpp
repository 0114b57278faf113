/*
 * Builds metadata from an object's stored pairs, handing the base S3's limits and alias table.
 */
#include "cloud/s3/S3FSMetaImpl.h"

#include "cloud/util/CloudMetadata.h"

S3FSMetaImpl::S3FSMetaImpl(const std::vector<std::pair<std::string, std::string>>& pairs)
    : CloudFSMetaImpl(kLimits, pairs, &S3MetadataKeys()) {}

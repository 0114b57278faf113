/*
 * Copies the values of an FSMeta into a new map, checking for null and empty before its
 * implementation is touched.
 */
#include "cloud/azure/AzFSMetaImpl.h"

#include "fs/FSMeta.h"

AzMetadataMap AzFSMetaImpl::MetadataOf(const FSMeta* meta) {
  if (meta == nullptr || meta->IsEmpty()) return AzMetadataMap();
  const auto& values = meta->GetImpl()->GetValues();
  return AzMetadataMap(values.begin(), values.end());
}

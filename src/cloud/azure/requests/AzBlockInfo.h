#pragma once

#include <cstdint>

#include "util/ByteVector.h"

// One block of a block blob: its raw id, the MD5 the service returned when
// the block was uploaded (empty when unknown) and its length.
struct AzBlockInfo {
  ByteVector block_id;
  ByteVector content_md5;
  uint64_t size = 0;
};
using AzBlock = AzBlockInfo;

// Which blocks a block list asks for; the query names are AzBlockListTypes.
enum AzBlockListType : int32_t {
  kAzBlockListAll = 0,
  kAzBlockListCommitted = 1,
  kAzBlockListUncommitted = 2,
};

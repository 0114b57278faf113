#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fs/AclMap.h"
#include "fs/acl/FSAclBase.h"
#include "util/ByteVector.h"

struct ShareContext;
class SyncFileInfo;
class TransferSettings;

// Makes ACL objects from their dictionary and byte forms, reads a file's
// ACLs by kind, makes the default ACLs of settings and writes ACL maps as
// text. Any thread; name lookups lock their own cache.
namespace FSAcl {

// By the dictionary's integer "type" (-1 when missing): 0 gives an
// FSAclPosix, anything else an FSAclUnknown that keeps the dictionary. Null
// for a value that is not a dictionary.
std::unique_ptr<FSAclBase> Create(BencEntity dict);
// Create of one bencoded dictionary; null for anything else.
std::unique_ptr<FSAclBase> CreateFromBytes(const ByteVector& bytes);
// The JSON text of the ACL's dictionary.
std::string ToJson(const FSAclBase& acl);
// The file's own POSIX ACL when the folder syncs ACLs, the ACLs its object
// metadata names, then the folder's defaults for the kinds still missing;
// with dropInvalid, only those valid for the folder.
AclMap LoadForPath(const SyncFileInfo& info, const ShareContext& share, bool dropInvalid);
// The default ACLs of entryType from the folder's settings: the Windows one
// when that mode is on, the POSIX one when its mode is on and the storage
// keeps no ACLs of its own. None for types 0 and 5 (streams).
AclMap GetDefaultAcls(uint32_t entryType, const ShareContext& share,
                      const TransferSettings& settings);
// "{ " then "\"<kind>\" : <json> " per ACL by kind, then " }".
std::string DumpMap(const AclMap& acls);

}  // namespace FSAcl

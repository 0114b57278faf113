#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/ErrorInfo.h"
#include "fs/acl/FSAclBase.h"

class BencEntity;

// Makes ACL objects from their dictionary form and reads them for paths.
namespace FSAcl {

// By the dictionary's "type": 0 gives an FSAclPosix of its "perm", anything
// else (a missing "type" reads as -1) an FSAclUnknown that keeps the
// dictionary. Null for a value that is not a dictionary.
std::unique_ptr<FSAclBase> Create(const BencEntity& dict);

// The text form of ACLs by kind: their dictionaries' JSON texts in a list.
std::string DumpMap(const std::map<int32_t, std::unique_ptr<FSAclBase>>& acls);

// The ACLs of a path by kind. Reading them from this storage is not possible
// yet: the answer is an error value with ENOTSUP and an empty map.
ErrorInfo LoadForPath(const std::string& path, std::map<int32_t, std::unique_ptr<FSAclBase>>* acls);

}  // namespace FSAcl

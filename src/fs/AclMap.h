#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "fs/acl/FSAclBase.h"

struct ShareContext;

// An entry's ACLs by kind, each owned; a kind whose value is null names an
// ACL to drop in a merge. Entries keep ACL ids of the folder's FSAclStorage
// (at most one id per kind, in kind order); these functions convert between
// the two. Core thread or under the core lock; the storage locks itself.
using AclMap = std::map<int32_t, std::unique_ptr<FSAclBase>>;

// The two maps hold equal ACLs of every kind that posixMode applies to the
// file itself; other kinds are not compared.
bool AclMapsAgree(const AclMap& a, const AclMap& b, uint32_t posixMode);
// The map of one stored ACL; empty for an id the storage does not know.
AclMap MakeAclMapForId(uint32_t id, const ShareContext& share);
// Merges map into ids: the list keeps one id per kind (a later id of a kind
// wins); with replace an ACL of map replaces the list's of its kind and a
// null one drops it, without replace map only fills kinds the list lacks.
// ACLs taken are stored, and their ids enter the list in kind order.
void MergeAclMap(std::vector<uint32_t>& ids, const AclMap& map, bool replace,
                 const ShareContext& share);
// MergeAclMap with the map of sourceIds (SyncFileEntry::GetAclMap).
void MergeAclIds(std::vector<uint32_t>& ids, const std::vector<uint32_t>& sourceIds, bool replace,
                 const ShareContext& share);
// Stores each ACL of map and answers their ids in kind order.
std::vector<uint32_t> AclIdsFromMap(const AclMap& map, const ShareContext& share);

#pragma once

class BaseTransfer;
class BencodedDict;
class JsonObjectBuilder;
class SyncFileEntry;
class SyncFolder;

// The JSON descriptions of a transfer and of a sync folder that the APIv1
// replies share (get_folders, get_transfers, ...). They write into the
// caller's dictionary, which lists its keys in byte order whatever order
// they are inserted in; a key already there keeps its value. Local clients
// rely on the keys and their types.
//
// Threads: the core thread, inside a handler call.
namespace SyncApi {

// Every transfer: ids, size counters, rates, run state, secret and access
// mode, errors and warnings, and with a files controller its tree hash.
void DescribeTransfer(BaseTransfer& transfer, BencodedDict& out);
// DescribeTransfer and the folder's paths, difference counters and
// selective flags; nothing for a null folder.
void DescribeFolder(SyncFolder* folder, BencodedDict& out);
// The same as JSON text, for a reply that lists many folders.
void DescribeFolder(SyncFolder* folder, JsonObjectBuilder& out);
// One entry of the transfer's tree: names, type and state, flags, times,
// hash, owner, pieces, link target and ACLs by type. The transfer's files
// controller supplies the owner look-up and the ACL storage.
void DescribeFileEntry(const SyncFileEntry& entry, BencodedDict& out, const BaseTransfer& transfer);

}  // namespace SyncApi

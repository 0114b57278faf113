// The one-line JSON dump of an entry.

#include <cstring>
#include <string>
#include <string_view>

#include "core/PeerID.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "logging/DebugOptions.h"
#include "util/BencJsonWriter.h"
#include "util/string/HexText.h"

namespace {

// Builds the object member by member.
class JsonLine {
 public:
  explicit JsonLine(bool escaped) : escaped_(escaped) { text_ = "{"; }

  void Text(const char* name, std::string_view value) {
    Name(name);
    if (escaped_) {
      // This branch adds no quotes itself, unlike the raw one below, so the writer's output has to
      // bring them.
      BencJson::AppendEscapedString(
          value.data(), value.size(),
          [this](const char* bytes, size_t length) { text_.append(bytes, length); });
      return;
    }
    text_ += '"';
    AppendRaw(value);
    text_ += '"';
  }
  void Number(const char* name, int64_t value) {
    Name(name);
    text_ += std::to_string(value);
  }
  void Unsigned(const char* name, uint64_t value) {
    Name(name);
    // The unsigned conversion keeps large values intact: an otime of UINT64_MAX prints as
    // 18446744073709551615, where Number would print -1.
    text_ += std::to_string(value);
  }
  // A time of 32 bits: -1 for "none".
  void Time(const char* name, uint32_t value) { Number(name, ExtendUInt32Sentinel(value)); }
  void Hex(const char* name, const ByteVector& bytes) { Text(name, bytes.ToString()); }
  // An ACL's stored text: as it is in raw mode, an escaped string otherwise.
  void Acl(const std::string& name, const std::string& aclText) {
    if (escaped_) {
      Text(name.c_str(), aclText);
      return;
    }
    // In raw mode the text goes in without quotes, so the ACL appears as a nested value and not as
    // a string.
    Name(name.c_str());
    AppendRaw(aclText);
  }
  // Opens a nested object as the value of name.
  void Open(const char* name) {
    Name(name);
    text_ += '{';
    // The first member inside the new object must not be preceded by a comma.
    first_ = true;
  }
  void Close() {
    text_ += '}';
    // The object just closed is itself a member of the outer one, so the next name needs a comma
    // even if the nested object stayed empty.
    first_ = false;
  }
  std::string Finish() {
    text_ += '}';
    // Moves the text out, so this is the last call on the object.
    return std::move(text_);
  }

 private:
  // The name is copied without escaping, so callers pass only literals, or a literal with a number
  // added.
  void Name(const char* name) {
    if (!first_) text_ += ',';
    first_ = false;
    text_ += '"';
    text_ += name;
    text_ += "\":";
  }
  // Raw mode copies a text as it is but for control characters, written as
  // \u00XX so that a name cannot break the log line. (Escaped mode is JSON as
  // the JSON writer writes it: any reader takes it.)
  void AppendRaw(std::string_view value) {
    for (const char c : value) {
      // Without the cast, a platform with signed char would see the UTF-8 byte 0xC3 as -61, below
      // 0x20, and escape it.
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20) {
        char escape[2];
        WriteUpperHex(&byte, 1, escape);
        text_ += "\\u00";
        text_.append(escape, 2);
      } else {
        text_ += c;
      }
    }
  }

  const bool escaped_;
  bool first_ = true;
  std::string text_;
};

// The four flag bytes, each as two groups of four bits, lowest bit first.
std::string FlagBits(const SyncFileEntry& entry) {
  std::string bits;
  for (size_t index = 0; index < 4; ++index) {
    const uint8_t byte = entry.GetFlagByte(index);
    for (unsigned bit = 0; bit < 8; ++bit) {
      // Puts a space between the halves of a byte and between bytes, but none at the start. A byte
      // of 0x05 reads "1010 0000", as bits 0 and 2 come first and third.
      if (bit == 4 || (bit == 0 && index != 0)) bits += ' ';
      bits += ((byte >> bit) & 1) != 0 ? '1' : '0';
    }
  }
  return bits;
}

std::string AclText(const ShareContext& share, uint32_t id) {
  return share.acls != nullptr ? share.acls->GetAclText(id) : std::string();
}

void DumpVersion(JsonLine& json, const SyncFileEntry& entry, const ShareContext& share) {
  // The view takes a non-const pointer; here it is used only to ask which parts are present.
  const FileEntryExtra extra(const_cast<SyncFileEntry*>(&entry));
  const PVInfo version = entry.GetPVInfo();
  json.Open("pvi");
  json.Unsigned("t", version.type);
  json.Unsigned("s", version.size);
  json.Time("mt", version.mtime);
  // A missing ctime is left out, whereas the mtime above is always written, as -1 for none.
  if (version.ctime != PVInfo::kNoTime) json.Time("ct", version.ctime);
  if (extra.Has(ExtraPart::PvHash)) json.Hex("h", version.hash);
  if (extra.Has(ExtraPart::PvAclId)) {
    json.Acl("acl", AclText(share, static_cast<uint32_t>(version.aclId)));
  }
  // The version's text is an entity tag only when the own-copy flag and the stored part are both
  // there.
  if ((version.flags & PVInfo::kOwnCopy) != 0 && extra.Has(ExtraPart::PvETag)) {
    json.Text("etag", version.text);
  }
  if (extra.Has(ExtraPart::PvOTime)) json.Unsigned("ot", version.ot);
  if ((version.flags & PVInfo::kPlaceholder) != 0) {
    json.Text("sph", (version.flags & PVInfo::kPartlyPopulated) != 0 ? "part" : "full");
  }
  // A record whose mode is 0 counts as no record, and all the x- members are left out.
  if (version.fsMeta && version.fsMeta->mode != 0) {
    const FSMetaImplBase::Attributes& record = *version.fsMeta;
    json.Unsigned("x-t", FSMeta::EntryTypeFromMode(record.mode));
    json.Unsigned("x-md", record.mode);
    if (record.pieceCount != 0) json.Unsigned("x-np", record.pieceCount);
    if (record.ctime != FSMetaImplBase::kNoTime) json.Unsigned("x-ct", record.ctime);
    if (record.mtime != FSMetaImplBase::kNoTime) json.Unsigned("x-mt", record.mtime);
    if (!record.hash.empty()) json.Hex("x-h", record.hash);
    // The id is part of the member name, so several ACLs do not collide: id 7 becomes "x-acl_7".
    for (uint32_t id : record.aclIds) json.Acl("x-acl_" + std::to_string(id), AclText(share, id));
  }
  json.Close();
}

}  // namespace

std::string SyncFileEntry::DumpJson(const ShareContext& share, bool escaped) const {
  const DebugOptions* options = DebugOptions::Get();
  // With logging off the result is empty, and the cost of the dump is avoided; the text is for
  // logs and must not be relied on as a way to store an entry.
  if (options == nullptr || options->GetLogMask() == 0) return std::string();
  const FileEntryExtra extra = Extra();
  JsonLine json(escaped);
  json.Text("path", GetPath('/'));
  if (HasNameOnDisk()) json.Text("name_on_disk", GetNameOnDiskView());
  const PeerID* owner = GetOwnerPeerID(share);
  // An owner that is not found gives an empty string, so the member is present either way.
  json.Text("owner", owner != nullptr ? owner->ToHex() : std::string());
  if (!IsHashEmpty()) json.Hex("file_hash", GetHashVector());
  if (extra.Has(ExtraPart::LinkTarget)) json.Text("link", GetLinkTarget());
  if (HasETag()) json.Text("etag", GetETag());
  const SyncFileId fileId = GetFileId();
  if (fileId.IsValid()) {
    json.Text("file_id", fileId.ToString());
  }
  const auto [renameKey, renameOtime] = GetRenameInfo();
  if (renameKey != 0 || renameOtime != 0) {
    json.Text("ri", std::to_string(renameKey) + ":" + std::to_string(renameOtime));
  }
  for (uint32_t id : GetAclIds()) json.Acl("acl_" + std::to_string(id), AclText(share, id));
  const std::vector<FileEntryFSError> errors = GetFSErrorsVector();
  for (size_t i = 0; i < errors.size(); ++i) {
    // Named by position and not by kind, since the kind is the value: a first record of kind 5
    // reads "err_0":5.
    json.Unsigned(("err_" + std::to_string(i)).c_str(), errors[i].kind);
  }
  json.Unsigned("size", size_);
  json.Time("time", time_);
  json.Time("mtime", mtime_);
  json.Time("ctime", ctime_);
  json.Number("rmtime", GetRemoteMTime());
  json.Number("rctime", GetRemoteCTime());
  json.Number("lstime", GetExtraTime(-1));
  json.Unsigned("otime", otime_);
  json.Unsigned("owner_write_times", GetWriteTimes());
  json.Unsigned("total_pieces", totalPieces_);
  json.Unsigned("have_pieces", havePieces_);
  json.Unsigned("perm", perm_);
  json.Unsigned("state", GetState());
  json.Unsigned("type", GetType());
  json.Unsigned("inode", inode_);
  // Each row pairs a flag byte's index with the bit to test in it; a wrong index would silently
  // read another flag.
  static constexpr struct {
    const char* name;
    size_t byte;
    uint8_t bit;
  } kFlags[] = {
      {"fl_invl", 0, kInvalidated},
      {"fl_sel", 0, kSelectedForDownload},
      {"fl_asel", 0, kAlwaysSelectedForDownload},
      {"fl_aself", 1, kAlwaysSelectedSelf},
      {"fl_ign", 0, kIgnored},
      {"fl_dehydrated", 3, kDehydrated},
      {"fl_diskop", 0, kPendingDiskOperation},
      {"fl_sph", 2, kSystemPlaceholder},
      {"fl_wfullidx", 1, kWaitingFullIndexFromRemote},
      {"fl_exists", 1, kExists},
      {"fl_fupd", 0, kForceUpdate},
      {"fl_tfreckd", 2, kTorrentRecheckCompleted},
      {"fl_fex", 3, kFolderExists},
  };
  // Written as 1 or 0 for each row; flags without a row here show only in fl_all.
  for (const auto& flag : kFlags) json.Unsigned(flag.name, HasFlag(flag.byte, flag.bit) ? 1 : 0);
  json.Text("fl_all", FlagBits(*this));
  // The nested version comes last and only for entries that carry extra part 19.
  if (HasExtraPart19()) DumpVersion(json, *this, share);
  return json.Finish();
}

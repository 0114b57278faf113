// The opening of a merge: "get_root" and "root" (clocks, compared settings,
// root hashes, identifier keys, the merge rule) and the whole-folder
// availability check ("get_have_pieces", "have_pieces").
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "core/AvailabilityInfo.h"
#include "core/CoreClock.h"
#include "core/SettingsRecords.h"
#include "core/SyncFolderMergeController.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "core/TransferSettingsValue.h"
#include "fs/ShareContext.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "lang/EnglishStrings.h"
#include "lang/LocalizedStrings.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/FormatArgs.h"
#include "util/StringSerializable.h"

namespace {

// Serves twice: as the key that finds the text in the string table, and as the text itself when
// the table has no such key. It has to match the table's entry exactly.
constexpr std::string_view kTimeDiffMessage =
    "Sync stopped: device time difference more than %d seconds";

// The user's text of an excessive clock difference, in the agent's language.
std::string MergeTimeDiffText(int32_t limit, int32_t difference) {
  // The table is searched once, on the first call, and a miss is remembered as -1. The translated
  // text is fetched anew on each call.
  static const int id = [] {
    for (int candidate = 0; candidate < kStringCount; ++candidate) {
      if (EnglishStrings::Key(candidate) == kTimeDiffMessage) return candidate;
    }
    return -1;
  }();
  const std::string format(id >= 0 ? std::string_view(GetLocalizedString(id)) : kTimeDiffMessage);
  std::string text;
  FormatString(text, format.c_str(), limit, difference);
  return text;
}

// A 64-bit difference clamped into what the 32-bit field can hold, so that a
// value far out of range cannot wrap into the accepted band.
int32_t MergeSaturate32(int64_t value) {
  // A plain cast would turn 4294967297 into 1, a difference that looks harmless; here it becomes
  // 2147483647.
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The bencoded dictionary of every compared setting's effective value.
ByteVector MergeSettingsDigestOf(const TransferSettings& settings) {
  BencEntity dict(BENC_DICT);
  for (uint64_t index = 0; index < TransferSettings::kKeyCount; ++index) {
    const TransferSettings::BaseVal* value = settings.Find(index);
    if (value != nullptr && (value->GetFlags() & TS_FLAG_COMPARED) != 0) {
      value->Write(dict.AsDict());
    }
  }
  return dict.AsDict().Serialize();
}

}  // namespace

// The serialized settings are made on first use and kept in share_, so a changed setting shows up
// only after settingsDigest has been emptied. A share without settings of its own sends the global
// ones.
void SyncFolderMergeController::WriteSettings(BencodedDict& out) {
  if (share_->settingsDigest.empty()) {
    share_->settingsDigest = MergeSettingsDigestOf(
        share_->settings != nullptr ? *share_->settings : TransferSettings::Global());
  }
  out.InsertByteVector("sett", share_->settingsDigest);
}

// Opens the merge and is for the master only. The "time" written here comes back as "your_time" in
// the answer, where MeasureTimeDifference needs it.
void SyncFolderMergeController::WriteGetRoot(BencodedDict& out) {
  if (!isMaster_) ASSERT_FAILED();
  out.InsertString("m", "get_root");
  SyncFileEntryTree::WriteHash(out, "hash", OwnRootHash(), treeHashLength_);
  out.InsertInt64("time", CachedWallClockSeconds());
  out.InsertInt("force_full_merge", forceFullMerge_ ? 1 : 0);
  WriteIdentifierKeys(out);
  WriteSettings(out);
}

// Used for refusals as well as for normal answers. Identifier keys and owner times are not written
// here; OnGetRoot adds them to the same response.
void SyncFolderMergeController::WriteRoot(Request& request) {
  BencodedDict& out = request.response.AsDict();
  out.InsertString("m", "root");
  out.InsertInt("force_full_merge", forceFullMerge_ ? 1 : 0);
  out.InsertInt64("time", CachedWallClockSeconds());
  out.InsertInt64("your_time", request.message.AsDict().GetInt64("time", 0));
  SyncFileEntryTree::WriteHash(out, "hash", OwnRootHash(), treeHashLength_);
  WriteSettings(out);
}

// May run once per controller. The result is own clock minus remote clock. If the master sends
// time 1000 while the slave's clock reads 1030, the slave gets 30 and the master, from its echoed
// 1000, gets -30.
void SyncFolderMergeController::MeasureTimeDifference(const BencodedDict& message) {
  if (timeDifferenceMeasured_) ASSERT_FAILED();
  const int64_t remoteTime = message.GetInt64("time", 0);
  // The master compares with its own sending time, echoed back, so that the
  // transit time does not count.
  const int64_t ownTime = isMaster_ ? message.GetInt64("your_time", 0) : CachedWallClockSeconds();
  // Both come from outside: subtract without overflow before clamping.
  const __int128 difference = static_cast<__int128>(ownTime) - remoteTime;
  const int64_t clamped =
      difference > std::numeric_limits<int64_t>::max()   ? std::numeric_limits<int64_t>::max()
      : difference < std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::min()
                                                         : static_cast<int64_t>(difference);
  timeDifference_ = MergeSaturate32(clamped);
  timeDifferenceMeasured_ = true;
}

// A limit of zero or less turns the check off, and the limit itself is still allowed: at 600,
// differences of 600 and -600 pass and 601 does not. The value is widened before llabs because the
// lowest 32-bit number has no positive counterpart in 32 bits.
bool SyncFolderMergeController::IsTimeDifferenceExcessive() {
  const int32_t limit = CoreSettings().sync_max_time_diff.load(std::memory_order_relaxed);
  if (limit <= 0 || std::llabs(int64_t{timeDifference_}) <= limit) return false;
  errorCode_ = SE_MC_EXCESSIVE_TIME_DIFF;
  errorText_ = MergeTimeDiffText(limit, timeDifference_);
  LogDebug(LogCategory::kMergeController,
           "%stimediff with remote peer %d is more than allowed %d, aborting", logPrefix_.c_str(),
           timeDifference_, limit);
  return true;
}

// Equal bytes settle it quickly; otherwise both sides are parsed and compared by name. A setting
// that the remote does not send is passed over, and so is one that only the remote knows. A
// message without "sett" is accepted.
bool SyncFolderMergeController::CheckSettings(const BencodedDict& message) {
  const ByteVector remote = message.GetBytes("sett");
  if (remote.empty()) return true;
  if (share_->settingsDigest.empty()) {
    // The dictionary is thrown away; WriteSettings is called to fill settingsDigest.
    BencEntity unused(BENC_DICT);
    WriteSettings(unused.AsDict());
  }
  const ByteVector& local = share_->settingsDigest;
  if (remote == local) return true;
  bool parsed = false;
  const BencEntity remoteDict = BencodedDict::Parse(remote.data(), remote.size(), &parsed);
  if (!parsed) {
    LogDebug(LogCategory::kMergeController, "%scan't parse settings from remote: %O",
             logPrefix_.c_str(), Obj(remote));
    return false;
  }
  bool localParsed = false;
  const BencEntity localDict = BencodedDict::Parse(local.data(), local.size(), &localParsed);
  if (!localParsed) ASSERT_FATAL();
  std::string mismatches;
  for (const auto& [name, localValue] : localDict.GetMapUnchecked()) {
    const BencEntity* remoteValue = remoteDict.AsDict().Find(name);
    if (remoteValue == nullptr || localValue.Equals(*remoteValue)) continue;
    const std::string localText = localValue.ToJsonString();
    const std::string remoteText = remoteValue->ToJsonString();
    LogDebug(LogCategory::kMergeController, "%ssetting \"%s\" mismatch: %s != %s",
             logPrefix_.c_str(), name.c_str(), localText.c_str(), remoteText.c_str());
    mismatches += name + ": " + localText + " != " + remoteText + ", ";
  }
  // The bytes can differ while all shared settings agree, for example when one side has an
  // additional setting. That is no mismatch.
  if (mismatches.empty()) return true;
  mismatches.resize(mismatches.size() - 2);
  errorCode_ = SE_MC_INCOMPATIBLE_SETTINGS;
  errorText_ = "Sync stopped: incompatible settings. " + mismatches;
  return false;
}

// A setting of 2 gives the fast merge and 0 gives it unless a full merge was asked for; other
// values give the full one. With 0 the request is used up by being read, so a second call would
// return true: call this once per merge. The fell-back mark stops OnFiles from raising the request
// again during this merge.
bool SyncFolderMergeController::UseFastMerge() {
  switch (GetIntSetting(TransferSettings::kMergeFull)) {
    case 0:
      if (!peer_->IsFullMergeRequired()) return true;
      peer_->SetFullMergeRequired(false);
      peer_->SetFellBackToFullMerge(true);
      return false;
    case 2:
      return true;
    default:
      return false;
  }
}

void SyncFolderMergeController::WriteOwnerTimes(BencodedDict& out) const {
  BencodedList& list = out.InsertList("owner_times")->AsList();
  for (uint64_t otime : tree_->GetOwnerOtimes()) list.AppendInt64(static_cast<int64_t>(otime));
}

// The slave's side of the opening. The remote's wish for a full merge is taken over before
// WriteRoot, so the answer carries it back.
QM_COROUTINE SyncFolderMergeController::Task SyncFolderMergeController::OnGetRoot(
    RequestPtr request) {
  const BencodedDict& message = request->message.AsDict();
  if (message.GetInt64("force_full_merge", 0) != 0) forceFullMerge_ = true;
  remoteHash_ = message.GetBytes("hash");
  LogDebug(LogCategory::kMergeController,
           "%sprocessing get_root message, my hash: %B, remote hash %B, full_merge: %d",
           logPrefix_.c_str(), &OwnRootHash(), &remoteHash_, forceFullMerge_ ? 1 : 0);
  if (!timeDifferenceMeasured_) MeasureTimeDifference(message);
  BencodedDict& out = request->response.AsDict();
  WriteIdentifierKeys(out);
  // A refused merge is still answered with "root", so the master receives the clock and the
  // settings it needs to reach its own verdict.
  if (IsTimeDifferenceExcessive() || !CheckSettings(message)) {
    WriteRoot(*request);
    request->keepGoing = false;
    co_return;
  }
  CheckRemoteIdentifierKeys(*request);
  // Asked only after the checks, so a refused merge does not use up a request for a full merge.
  if (UseFastMerge()) WriteOwnerTimes(out);
  WriteRoot(*request);
  request->keepGoing = true;
}

// The master's side: clocks and settings first, then the hashes. Equal trees lead to the
// availability check or to an empty response; differing ones need the conversion table and the
// identifier keys before the merge starts.
QM_COROUTINE SyncFolderMergeController::Task SyncFolderMergeController::OnRoot(RequestPtr request) {
  const BencodedDict& message = request->message.AsDict();
  if (!timeDifferenceMeasured_) {
    MeasureTimeDifference(message);
    if (IsTimeDifferenceExcessive()) {
      request->keepGoing = false;
      co_return;
    }
  }
  if (!CheckSettings(message)) {
    request->keepGoing = false;
    co_return;
  }
  if (message.GetInt64("force_full_merge", 0) != 0) forceFullMerge_ = true;
  remoteHash_ = message.GetBytes("hash");
  const ByteVector& own = OwnRootHash();
  LogDebug(LogCategory::kMergeController,
           "%sprocessing root message, my hash: %B, remote hash %B, timediff: %d, full_merge: %d",
           logPrefix_.c_str(), &own, &remoteHash_, timeDifference_, forceFullMerge_ ? 1 : 0);
  // The pending marker is no real hash, so two sides that both hold it must not pass for equal
  // trees.
  if (SyncFileEntryTree::IsSameHash(own, remoteHash_) &&
      own != SyncFileEntryTree::GetPendingMarker(treeHashLength_)) {
    treesEqual_ = true;
    if (!fullAvailability_) {
      request->keepGoing = true;
      co_return;
    }
    BencodedDict& out = request->response.AsDict();
    out.InsertString("m", "get_have_pieces");
    // Tells the remote which availability this side already has, so that WriteHavePieces there can
    // leave out an unchanged "bitlist".
    SyncFileEntryTree::WriteHash(out, "prev_hash", previousHavePiecesHash_, piecesHashLength_);
    LogDebug(LogCategory::kMergeController, "%ssending get_have_pieces, prevhash: %B",
             logPrefix_.c_str(), &previousHavePiecesHash_);
    request->keepGoing = true;
    co_return;
  }
  if (!ReceiveConvTable(*request)) {
    request->keepGoing = false;
    co_return;
  }
  if (CheckRemoteIdentifierKeys(*request)) {
    co_await OnStartFullMerge(request);
    co_return;
  }
  request->response.AsDict().InsertString("m", "conv_table");
  request->keepGoing = true;
}

// The availability exchange rests on the tree the merge began with. Both of its handlers call this
// first and return at once when it is true; the error and keepGoing are set by then.
bool SyncFolderMergeController::IsStartHashChanged(Request& request) {
  if (OwnRootHash() == startHash_) return false;
  errorCode_ = SE_MC_HASH_CHANGED_DURING_MERGE;
  errorText_ = "Cancel request. Hash was changed during merge";
  LogDebug(LogCategory::kMergeController,
           "%stree hash changed while merging, cancelling get_have_pieces request",
           logPrefix_.c_str());
  request.keepGoing = false;
  return true;
}

// With withPreviousHash this is the answer to "get_have_pieces": it leaves out bits the remote
// already has and adds "prev_hash", so that the master can see whether to send its own. The
// master's message goes without "prev_hash", and its bits are sent whenever there are any.
void SyncFolderMergeController::WriteHavePieces(BencodedDict& out, bool withPreviousHash,
                                                const ByteVector& remotePreviousHash) {
  AvailabilityInfo& record = tree_->GetAvailabilityInfo(remoteVersion_.Packed());
  const ByteVector hash = record.GetDigest();
  const ByteVector& bits = record.GetData();
  out.InsertString("m", "have_pieces");
  SyncFileEntryTree::WriteHash(out, "hash", hash, piecesHashLength_);
  const bool sameAsRemote = withPreviousHash && hash == remotePreviousHash;
  if (!sameAsRemote && !bits.empty()) out.InsertByteVector("bitlist", bits);
  if (withPreviousHash) {
    SyncFileEntryTree::WriteHash(out, "prev_hash", previousHavePiecesHash_, piecesHashLength_);
  }
}

QM_COROUTINE SyncFolderMergeController::Task SyncFolderMergeController::OnGetHavePieces(
    RequestPtr request) {
  if (IsStartHashChanged(*request)) co_return;
  const ByteVector previous = request->message.AsDict().GetBytes("prev_hash");
  const ByteVector own = tree_->GetAvailabilityDigest(remoteVersion_.Packed());
  LogDebug(LogCategory::kMergeController,
           "%sprocessing get_have_pieces message, my hash: %B, prev hash: %B", logPrefix_.c_str(),
           &own, &previous);
  WriteHavePieces(request->response.AsDict(), true, previous);
  request->keepGoing = true;
}

QM_COROUTINE SyncFolderMergeController::Task SyncFolderMergeController::OnHavePieces(
    RequestPtr request) {
  if (IsStartHashChanged(*request)) co_return;
  const BencodedDict& message = request->message.AsDict();
  LogDebug(LogCategory::kMergeController, "%sprocessing have_pieces message", logPrefix_.c_str());
  gotHavePieces_ = true;
  // No bits means unchanged or none to send, so the earlier remoteBitlist_ is kept and not
  // overwritten with nothing.
  ByteVector bits = message.GetBytes("bitlist");
  if (!bits.empty()) remoteBitlist_ = std::move(bits);
  if (isMaster_ && message.Find("prev_hash") != nullptr) {
    const ByteVector remotePrevious = message.GetBytes("prev_hash");
    const ByteVector own = tree_->GetAvailabilityDigest(remoteVersion_.Packed());
    // The remote's "prev_hash" names the availability it last had from this side; the master sends
    // its own only when that is out of date.
    if (own != remotePrevious) {
      LogDebug(LogCategory::kMergeController,
               "%ssend have_pieces to remote, my hash:%B remote prev hash: %B", logPrefix_.c_str(),
               &own, &remotePrevious);
      WriteHavePieces(request->response.AsDict(), false, ByteVector());
    }
  }
  request->keepGoing = true;
}

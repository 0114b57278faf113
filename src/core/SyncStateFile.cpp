#include "core/SyncStateFile.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/ErrorInfo.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncError.h"
#include "crypto/AppSecrets.h"
#include "fs/util/GuardedFile.h"
#include "logging/Log.h"
#include "logging/LogGlobal.h"
#include "statistics/Stat.h"
#include "transfer/BaseTransfer.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"

namespace {

constexpr const char* kNewerStateText =
    "Older version of Quorvex Marlund Agent is attempted to be launched. Version downgrade is not "
    "supported and the Marlund Agent won't start.";

using Writer = BencStreamWriter;

struct SectionForm {
  const char* key;
  // What is written without a kept section; null: nothing, not even the key.
  void (*writeEmpty)(Writer& writer);
};

// Indexed by SyncStateFile::Section.
constexpr SectionForm kSections[] = {
    {"ORX", nullptr},
};

// The text of a failed load or save: the failing call's own error, or the
// damage found in what was read.
std::string FileFailureText(int error) {
  if (error == 0) return "the file is damaged";
  return ErrorInfo::FromSystemError(error).Format(false);
}

}  // namespace

SyncStateFile::SyncStateFile(CoreState& coreState) : coreState_(coreState) {}

// ---- Reading

bool SyncStateFile::Load() {
  const std::string path = Settings::GetStorageFilePath(kFileName);
  BencEntity loaded(BENC_DICT);
  int error = 0;
  const int status = LoadGuardedStateFile(path, loaded, &error);
  AppSecrets& secrets = AppSecrets::Instance();
  if (status == kGuardedLoaded || status == kGuardedLoadedCopy) {
    storedVersion_ = Version();
    if (const BencEntity* version = loaded.AsDict().Find("version");
        version != nullptr && version->IsString()) {
      storedVersion_.Parse(version->GetStringView());
    }
    if (storedVersion_ > Version::Current()) {
      LogMessage(LogCategory::kCore, "%s", kNewerStateText);
      return false;
    }
    secrets.Load(loaded.AsDict());
    loadedState_ = std::make_shared<BencEntity>(std::move(loaded));
  } else if (status == kGuardedNoFile) {
    BencEntity empty(BENC_DICT);
    secrets.Load(empty.AsDict());
  } else {
    const std::string text = FileFailureText(error);
    LogDebug(LogCategory::kCore, "Failed to load %s file. Error - %s", path.c_str(), text.c_str());
    PrintToStdout("Failed to load %s file. Error - %s\n", path.c_str(), text.c_str());
    LogFlush();
    exit(-1);
  }
  // A load from the kept copy is no failure to report: the loader has logged
  // what it used and where the damaged file went, and a restart would change
  // nothing.
  coreState_.SetSettingsFileStatus(kFileName, true, 0);
  return true;
}

void SyncStateFile::KeepRecord(RecordList list, size_t position, const BencEntity& record,
                               const char* kind, const char* reason) {
  std::vector<KeptRecord>& kept = list == kFolderRecords ? keptFolders_ : keptJobs_;
  kept.push_back(KeptRecord{position, record});
  kept.back().record.MakeOwned();
  LogMessage(LogCategory::kCore, "Failed to load %s record %z of %s (%s): kept unchanged", kind,
             static_cast<uint64_t>(position), kFileName, reason);
}

void SyncStateFile::KeepSection(const BencodedDict& state, Section section) {
  const char* key = kSections[section].key;
  const BencEntity* found = state.Find(key);
  if (found == nullptr) return;
  BencodedDict& kept = keptSections_.AsDict();
  kept.Delete(key);
  kept.InsertCopy(key, *found)->MakeOwned();
}

// ---- Writing

bool SyncStateFile::WriteTransferList(BencStreamWriter& writer, RecordList list,
                                      const std::vector<BaseTransfer*>& transfers) const {
  const std::vector<KeptRecord>& kept = list == kFolderRecords ? keptFolders_ : keptJobs_;
  writer.AddToken(BencStreamWriter::kListStart);
  size_t position = 0;
  auto nextKept = kept.begin();
  auto writeKeptUpTo = [&](size_t limit) {
    for (; nextKept != kept.end() && nextKept->position <= limit; ++nextKept, ++position) {
      writer.AddEntity(nextKept->record);
    }
  };
  for (const BaseTransfer* transfer : transfers) {
    writeKeptUpTo(position);
    if (!transfer->Serialize(writer)) return false;
    ++position;
  }
  writeKeptUpTo(SIZE_MAX);
  writer.AddToken(BencStreamWriter::kListEnd);
  return true;
}

bool SyncStateFile::WriteKeptSection(BencStreamWriter& writer, Section section) const {
  const char* key = kSections[section].key;
  const BencEntity* kept = keptSections_.AsDict().Find(key);
  if (kept == nullptr) return false;
  writer.AddString(key).AddEntity(*kept);
  return true;
}

void SyncStateFile::WriteSection(BencStreamWriter& writer, Section section) const {
  if (WriteKeptSection(writer, section)) return;
  const SectionForm& form = kSections[section];
  if (form.writeEmpty == nullptr) return;
  writer.AddString(form.key);
  form.writeEmpty(writer);
}

// ---- Saving

bool SyncStateFile::SaveIfChanged(const WriteBody& writeBody) {
  const int64_t now = CachedMonotonicSeconds();
  if (lastSavedDigest_.empty()) {
    BencStreamWriter writer;
    writer.AddToken(BencStreamWriter::kDictStart);
    if (!writeBody(writer)) return false;
    lastSavedDigest_ = writer.Sha1();
  }
  if (now - lastSaveCheck_ < CoreSettings().config_save_interval.load()) return true;
  lastSaveCheck_ = now;

  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart);
  if (!writeBody(writer)) return false;
  // The digest leaves the usage statistics out: they change all the time.
  ByteVector digest = writer.Sha1();
  if (digest == lastSavedDigest_) return true;
  const bool saved = SaveWritten(writer, "Saving config %s");
  if (saved) {
    lastSavedDigest_ = std::move(digest);
  } else {
    // What was changed is only in memory: the next check comes soon, not
    // after the whole interval (a full disk may have room again by then).
    lastSaveCheck_ = now - CoreSettings().config_save_interval.load() + kFailedSaveRetrySeconds;
  }
  return saved;
}

bool SyncStateFile::Save(const WriteBody& writeBody, int* error) {
  if (error != nullptr) *error = 0;
  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart);
  if (!writeBody(writer)) return false;
  return SaveWritten(writer, "Saving config to %s", error);
}

bool SyncStateFile::SaveWritten(BencStreamWriter& writer, CheckedFormat<const char*> logFormat,
                                int* failure) {
  AssertCoreLockHeld();
  // The stored settings key does not read in this run: a write would put
  // this run's forms under its temporary key (the console's replaced client
  // token among them) over what a start that reads the key would find, and
  // that key is kept nowhere. What is stored stays as it is.
  if (AppSecrets::Instance().StoredKeyUnreadable()) {
    if (!keptForUnreadableKey_) {
      LogAlways(
          "%s is not saved while the stored settings key cannot be read: what it holds "
          "is kept",
          kFileName);
    }
    keptForUnreadableKey_ = true;
    if (failure != nullptr) *failure = 0;
    return true;
  }
  Stat::Instance().Save(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
  log_call::Debug(LogCategory::kCore, logFormat.text(), kFileName);
  int error = 0;
  const bool saved = writer.SaveToFile(Settings::GetStorageFilePath(kFileName), &error);
  ReportStatus(saved, error);
  if (failure != nullptr) *failure = saved ? 0 : error;
  return saved;
}

void SyncStateFile::ReportStatus(bool ok, int error) {
  coreState_.SetSettingsFileStatus(kFileName, ok, error);
  if (ok) return;
  LogAlways("%s %s: %s", SyncErrorToMessage(SE_SETTINGS_NO_ACCESS).c_str(), kFileName,
            FileFailureText(error).c_str());
}

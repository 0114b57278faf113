#include "support/IndexingFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/SyncManager.h"
#include "core/SyncSecret.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/jobs/NewEntryJob.h"
#include "fs/storage/ConversionTableStorage.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SyncDb.h"
#include "util/linux/FileTimes.h"

namespace {

std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t read = 0;
  while ((read = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, read);
  pclose(pipe);
  return output;
}

}  // namespace

void IndexingListener::OnFileSkipped(const std::string& path, const std::string& reason) {
  notices.push_back("skipped:" + path + ":" + reason);
}

void IndexingListener::OnOperationFailed(const std::string& path, const ErrorInfo& /*error*/) {
  notices.push_back("failed:" + path);
}

bool IndexingListener::OnFileError(SyncFileEntry* entry, uint32_t kind) {
  notices.push_back("error:" + entry->GetRelativePath() + ":" + std::to_string(kind));
  return true;
}

IndexingFolder::Services::Services() {
  SyncManager::Create();
}

IndexingFolder::Services::~Services() {
  SyncManager::Destroy();
}

IndexingFolder::IndexingFolder() {
  Init();
}

IndexingFolder::IndexingFolder(const std::function<std::shared_ptr<SyncFilesController>()>& make)
    : pools_(make()) {
  Init();
}

IndexingFolder::IndexingFolder(const std::string& root) : root_(root) {
  Init();
}

void IndexingFolder::Init() {
  SyncManager::Instance()->CreateDiskLoadController(Controller().runContext);
  OnCore([this] {
    SyncFilesController& controller = Controller();
    std::shared_ptr<ShareContext> share = controller.GetSharePtr();
    const std::string agent(20, 'A');
    share->key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
    share->key->SetPeerID(PeerID::FromBytes(agent.data(), agent.size()));
    share->peerIds = std::make_shared<PeerIDStorage>(share->key);
    share->acls = std::make_shared<FSAclStorage>();
    share->pieces = std::make_shared<PiecesStorage>();
    share->conversionTables = std::make_shared<ConversionTableStorage>();
    share->settings = controller.settings;
    share->agentKey = PeerIDStorage::ShortIdOf(PeerID::FromBytes(agent.data(), agent.size()));
    share->bridge = FSBridge::CreateDefault(0).Get();
    controller.SetRootPath(root_);
    controller.InitEntryTrees(share, '/');
    listener_ = std::make_unique<IndexingListener>(controller);
    controller.SetListener(listener_.get());
    controller.InstallFirstStrategy();
    // Never opened: what the jobs queue for it stays readable.
    controller.database = std::make_unique<SyncDb>(folder_ / "folder.db", share->key);
    controller.initialized = true;
  });
}

IndexingFolder::~IndexingFolder() {
  pools_.WaitIdle();
  OnCore([this] { Controller().SetListener(nullptr); });
}

std::vector<std::string> IndexingFolder::Notices() {
  std::vector<std::string> copy;
  OnCore([&] { copy = listener_->notices; });
  return copy;
}

void IndexingFolder::Set(TransferSettings::Key key, const char* text) {
  OnCore([&] {
    if (!Controller().settings->SetValueFromText(key, text)) std::abort();
  });
}

std::string IndexingFolder::WriteFile(const std::string& name, uint64_t size, uint32_t seed,
                                      int64_t mtime) const {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  std::string full = root_ + "/" + name;
  if (root_ == folder_.Path()) {
    full = folder_.Write(name, bytes);
  } else if (!WriteFileText(full, bytes)) {
    ADD_FAILURE() << "cannot write " << full;
    return std::string();
  }
  if (mtime != -1) FileTimes::SetTimes(full.c_str(), mtime, true);
  return full;
}

FSEvent IndexingFolder::EventFor(const std::string& relative) {
  SyncFilesController& controller = Controller();
  FSEvent event;
  event.path = root_ + "/" + relative;
  event.relative = PathVector::FromString(relative, '/');
  event.entry = controller.FindEntryByPathVector(event.relative);
  event.parent = event.relative.Size() > 1
                     ? controller.FindEntryByPathVector(event.relative.GetParent())
                     : controller.GetRootEntry();
  event.info = std::make_shared<SyncFileInfo>(controller.GetFileInfo(event.path, 0));
  return event;
}

void IndexingFolder::QueueNewEntry(const std::string& relative) {
  OnCore([&] { QueueNewEntryOnCore(relative); });
}

void IndexingFolder::QueueNewEntryOnCore(const std::string& relative) {
  const FSEvent event = EventFor(relative);
  uint32_t type = event.info->GetEntryType();
  if (type == SyncFileEntry::kTypeFile && event.info->GetSize() == 0) {
    type = SyncFileEntry::kTypeEmpty;
  }
  Controller().QueueEntryJob(
      std::make_unique<NewEntryJob>(Controller(), event, type, ScanContext(), 0));
}

std::vector<std::string> ToolPieceDigests(const std::string& path, uint64_t pieceSize) {
  const std::string folder = path + ".pieces";
  const std::string command = "mkdir -p '" + folder + "' && cd '" + folder + "' && split -a 6 -b " +
                              std::to_string(pieceSize) + " '" + path +
                              "' p && sha1sum p* | cut -c1-40; rm -rf '" + folder + "'";
  const std::string output = RunCommand(command);
  std::vector<std::string> digests;
  for (size_t start = 0; start + 40 <= output.size(); start += 41) {
    digests.push_back(output.substr(start, 40));
  }
  return digests;
}

std::string ToolFileHash(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& piece : pieces) all += piece;
  const std::string command = "printf '%s' '" + all + "' | xxd -r -p | sha1sum | cut -c1-40";
  const std::string output = RunCommand(command);
  return output.substr(0, 40);
}

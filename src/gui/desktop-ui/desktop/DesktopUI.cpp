#include "gui/desktop-ui/desktop/DesktopUI.h"

#include <cstdlib>

#include "fs/util/OsFile.h"
#include "gui/desktop-ui/desktop/HtmlUIStorage.h"
#include "util/BencEntity.h"

DesktopUI& DesktopUI::GetInstance() {
  static auto* desktop = new DesktopUI();
  return *desktop;
}

DesktopUI::DesktopUI() : storage_(HtmlUIStorage::GetInstance()) {}

bool DesktopUI::ReadUIFile(const std::string& name, ByteVector& out) {
  if (storage_.IsFromArchive()) return storage_.TryReadFile(name, out);
  size_t length = 0;
  char* bytes =
      OsFile::ReadAll(storage_.GetUrl(name).c_str(), &length, HtmlUIStorage::kMaxOverrideSize);
  if (bytes == nullptr) return false;
  if (length != 0) out = ByteVector(bytes, length);
  free(bytes);
  return length != 0;
}

bool DesktopUI::SendCallback(int32_t id, const std::string& value, bool canDeferred) {
  if (mainWindow_ == nullptr && canDeferred) {
    pendingCallbackId_ = id;
    pendingCallbackValue_ = value;
  }
  return false;
}

void DesktopUI::ShareFolder(const std::string& text) {
  BencEntity value(BENC_DICT);
  value.InsertString("value", text);
  SendCallback(kShareFolderCallback, value.ToJson(), true);
}

bool DesktopUI::ShowError(int64_t, const std::string&, const std::string&) {
  return false;
}

bool DesktopUI::ShowShare(uint64_t) {
  return false;
}

bool DesktopUI::OpenWindow(const std::string&, const std::string&) {
  return false;
}

#pragma once

#include <filesystem>
#include <string>

// A fresh folder under the system's temporary folder, made by mkdtemp and
// removed with everything in it when the object goes. Its path is canonical
// (no symbolic links), so tests may compare resolved paths with it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Empty when the folder could not be made.
  const std::filesystem::path& Path() const { return path_; }
  // Path() / name as text.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFileText(const std::string& path);
bool WriteFileText(const std::string& path, const std::string& text);
// The names in a folder, sorted.
std::vector<std::string> ListNames(const std::string& folder);
// The permission bits of a file or folder; -1 when it does not exist.
int PermissionBits(const std::string& path);
// Runs a shell command; its exit status, with its standard output in output.
int RunCommand(const std::string& command, std::string* output);

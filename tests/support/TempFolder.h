#pragma once

#include <string>
#include <vector>

// A fresh folder under the system's temporary folder (mkdtemp), removed with
// everything in it when the object goes; a folder that cannot be made fails
// the test. Its path is canonical (no symbolic links), so tests may compare
// resolved paths with it. One test owns it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }
  // The path of name inside the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes bytes to name inside the folder (its parent folders are made) and
  // returns the file's path; a failure fails the test and gives "".
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

// The whole file, or an empty text when it cannot be read.
std::string ReadFileText(const std::string& path);
// Replaces the file's contents; false when it cannot be written.
bool WriteFileText(const std::string& path, const std::string& bytes);
// Something stands at path (a link counts as itself, not its target).
bool PathExists(const std::string& path);
// The names in a folder, sorted.
std::vector<std::string> ListNames(const std::string& folder);
// The permission bits of a file or folder; -1 when it does not exist.
int PermissionBits(const std::string& path);
// Runs a shell command; its exit status, with its standard output in output.
int RunCommand(const std::string& command, std::string* output);

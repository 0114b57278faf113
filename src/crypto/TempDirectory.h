#pragma once

#include <string>
#include <string_view>

// A private folder for the files of one TPM 2.0 load or store: made by
// mkdtemp from "/tmp/qvXXXXXX" (mode 0700, under a name no other process
// could have chosen), and removed with everything in it when the object goes.
// Only TPM-protected blobs and contexts go into it, never a key in the clear.
// Used by the thread that made it.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  // False when the folder could not be made; CreateError() tells why. The
  // folder's files must not be used then: the unmade name may be anyone's.
  bool Created() const { return created_; }
  int CreateError() const { return createError_; }
  // The folder, "/" and name.
  std::string FilePath(std::string_view name) const;

  // Logs "AS: %s failed, err=%d" with a storing step and its error value,
  // then each line the tool wrote as "AS: <step>: <line>" (nothing secret:
  // the key goes to the tools through a pipe and never comes back from them
  // while storing), all at the debug level. False.
  static bool ReportToolFailure(const char* step, int error, std::string_view toolText);
  // Each line of what a tool wrote, with its own log prefix, as
  // "AS: <step>: <line>" at the debug level.
  static void LogToolOutput(const char* step, std::string_view toolText);

 private:
  std::string path_;
  bool created_ = false;
  int createError_ = 0;
};

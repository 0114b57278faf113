#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

// The one way the agent replaces a whole file: the new content goes to a
// temporary file in the same folder, reaches the disk, takes the file's name
// by a rename and the folder is synced, so that a reader, a crash or a full
// disk finds the old file or the new one and never a part. Reentrant; two
// threads never save the same path at once.

struct AtomicSaveOptions {
  // Permissions of the new file, less the saved creation mask; the owner's
  // bits are never masked.
  mode_t permissions = 0600;
  // The temporary's name is "<path><temporarySuffix>" when given, for files
  // whose loader finishes an interrupted save: an earlier file of that name is
  // replaced (a link there is not followed), and once the temporary is written
  // and on disk it stays when a later step fails (the check or a rename), for
  // that loader or a look. Without it the temporary has no name until it is on
  // disk where the file system allows, else a random one (IsTemporaryNameOf),
  // and any failure removes it.
  const char* temporarySuffix = nullptr;
  // When given, the file at path, if it is a regular file, is kept as
  // "<path><keptSuffix>" with the new file's permissions before the new one
  // takes its name.
  const char* keptSuffix = nullptr;
  // Required: writes the content to the open temporary; 0, or the system
  // error number of the failure.
  std::function<int(int descriptor)> write;
  // Optional: looks at the temporary, by its name, once it is on disk and
  // before anything is renamed: 0 to go on, or the error number to fail with.
  std::function<int(const std::string& temporary)> check;
};

// Replaces the file at path as described above. True on success; on false
// *error (may be null) holds the failing step's system error number, and the
// file at path is as it was, or, when only the last rename failed and a kept
// copy was asked for, in "<path><keptSuffix>".
bool SaveAtomically(const std::string& path, const AtomicSaveOptions& options,
                    int* error = nullptr);

// True when name is a random temporary name that a save of the file called
// base gives: "<base>.<12 lower-case hexadecimal digits>".
bool IsTemporaryNameOf(std::string_view name, std::string_view base);

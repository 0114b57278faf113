#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Building, normalising and taking apart "/"-separated path texts. Texts are
// bytes (UTF-8 by convention, never decoded here). Heap texts come from malloc
// and go back with free(). A path is absolute when it begins with "/" or with
// the cloud prefix (IsAbsolutePath). Reentrant; any thread. Only
// MakeUniqueName and CreateSubfolder touch the disk; ToAbsolutePath reads the
// current directory.

// ---- Normal forms

// Absolute and normal: a relative path gets the current directory and "/" in
// front (the empty string when the current directory cannot be read); empty
// and "." components are dropped; ".." drops itself and the component before
// it, and alone right after the leading "/" (or after the first component of
// a cloud path). A trailing "/" stays. The empty path gives the empty string.
std::string ToAbsolutePath(const std::string& path);

// ---- Joining

// directory, a "/" unless it ends with one, and name; the directory alone for
// an empty name, the name alone for an empty directory.
std::string PathJoin(std::string_view directory, std::string_view name);
// A heap "name.extension", or a heap copy of name for a null extension. A
// null name is reported and gives null.
char* JoinWithDot(const char* name, const char* extension);
// A heap text: a copy of name when keepAbsoluteName is set and name is
// absolute; else directory, a "/" when directory is not empty and does not end
// with one, and name. Null texts count as empty.
char* PathJoinAlloc(const char* directory, const char* name, bool keepAbsoluteName);
// A heap copy of name when directory is null or empty, of directory when name
// is null or empty, else PathJoinAlloc with keepAbsoluteName.
char* PathCombineAlloc(const char* directory, const char* name);
// PathCombineAlloc where an absolute name is appended as well.
char* PathAppendAlloc(const char* directory, const char* name);

// ---- Taking apart

// The text after the last "/", or path itself.
const char* GetFileName(const char* path);
// The text after the last "." of the last component, or null when that
// component has none.
const char* GetFileExtension(const char* path);
// The part after the last c; the whole text when c does not occur; empty when
// c is the last character.
std::string_view SuffixAfterLast(std::string_view text, char c);

// The rest of a path that NextPathComponent walks; null when used up.
struct PathCursor {
  const char* rest;
};
// The next component as a text of the calling thread (SetThreadPathText), or
// null when the cursor is used up. The cursor moves past the component and
// every "/" after it, and becomes null after the last component. A leading
// "/" gives an empty first component.
const char* NextPathComponent(PathCursor& cursor);

// Removes trailing "/" characters, but none of the first three; returns path.
char* StripTrailingSlashes(char* path);
// Cuts path at its last "/"; a "/" among the first three characters stays and
// the cut is made after it. Returns path.
char* CutAtLastSlash(char* path);
// A heap copy without the last component's extension (from its last "." on).
char* StripExtensionDup(const char* path);
// Splits path at its last "/" into two heap texts (free() both): "/name" gives
// "" and "name", "a/" gives "a" and "", a text without "/" gives "" and the
// text. False, with nothing set, for a null or empty path or when the texts
// cannot be allocated.
bool SplitPathAlloc(const char* path, char** directoryOut, char** nameOut);
// When text begins with prefix (compared without regard to ASCII case) and,
// for a prefix that does not end with "/", goes on with "/" or ends there: the
// rest after the prefix and every "/" after it. Null otherwise.
const char* SkipPathPrefix(const char* text, const char* prefix);

// ---- On disk

// Creates an empty file "prefix.N.suffix" (mode 0600) for the first N, from
// the current time in seconds plus one, whose name is free, and returns the
// name as a heap text. The file is created exclusively, so two callers never
// get the same name. Null, with errno set, when the file cannot be created
// for another reason than an existing name, or after 10000 names in use.
char* MakeUniqueName(const char* prefix, const char* suffix);

// Creates the folder parent + "/" + name with 0777 less the umask, after the
// missing folders of parent. 0 when created, EEXIST (17) when the folder is
// there already, EINVAL when name is not one component ("", ".", "..", or a
// name holding "/"), else the errno of the step that failed. errno is left 0
// after a success.
int CreateSubfolder(const char* parent, const char* name);

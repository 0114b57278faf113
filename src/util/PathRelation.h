#pragma once

#include <string>
#include <string_view>

// Parent and child relations between "/"-separated paths. Reentrant; any
// thread.
//
// Two kinds of test. PathCheck::kText compares the texts as given (made
// absolute and normal lexically where a function says so): for callers that
// relate paths they built themselves. PathCheck::kAccess is for callers that
// decide whether a path may be used below a folder (a directory root, a
// folder's root): both paths are first resolved by the system
// (ResolveCanonicalPath), so a symbolic link or a ".." cannot lead out of the
// folder while the text still looks inside it; a path that cannot be resolved
// is never inside anything.
enum class PathCheck { kText, kAccess };

// True when path lies strictly below parent: parent is shorter, path begins
// with parent's bytes and has "/" right after them. Textually, an empty parent
// takes every path that begins with "/", and "a/b/c" is not below "a/b/". With
// kAccess the resolved paths are compared, and every resolved path other than
// "/" lies below "/".
bool IsSubPath(std::string_view parent, std::string_view path, PathCheck check = PathCheck::kText);

// The part of path after parent and the "/" that follows it, from parent's
// length alone (parent's bytes are not compared). Empty when path is as long
// as parent. A path that is not longer than parent + 1 or has no "/" at
// parent's length is reported; the result is then what lies after position
// parent's length + 1, if anything. The text form ends at its first NUL.
std::string GetRelativePath(std::string_view path, std::string_view parent);
std::string_view GetRelativePathView(std::string_view path, std::string_view parent);

// Both paths made absolute and normal (kText: ToAbsolutePath; kAccess:
// resolved) and compared component by component. PathStartsWith: path lies
// strictly below parent. PathCompare: path equals parent or lies below it.
bool PathStartsWith(const char* parent, const char* path, PathCheck check = PathCheck::kText);
bool PathCompare(const char* parent, const char* path, PathCheck check = PathCheck::kText);

// Both paths resolved (ResolveRealPath) and compared as texts.
bool IsSamePath(const char* first, const char* second);

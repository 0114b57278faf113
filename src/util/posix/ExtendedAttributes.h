#pragma once

#include <linux/limits.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

// A file's named streams live in its user-namespace extended attributes. Names
// here carry no namespace: the attribute "name" is the system's "user.name"
// (a name that begins with "user." is taken as it stands), so a name from a
// peer can never reach another namespace. Failures return -1
// with errno left as the system set it; nothing is logged. No state: any
// thread.
//
// Get, set and remove act on a symbolic link itself (where the system gives
// links no user attributes, they fail); listing follows links.

// The longest name here (the system's limit less "user.") and the largest
// value the system stores.
constexpr size_t kMaxExtendedAttributeName = XATTR_NAME_MAX - 5;
constexpr size_t kMaxExtendedAttributeValue = XATTR_SIZE_MAX;

// The bytes copied into buffer, or -1. With a null buffer, the size of the
// value. A value longer than size is not cut short: -1 with ERANGE.
ssize_t GetExtendedAttribute(const char* path, const char* name, void* buffer, size_t size);

// Creates or replaces the attribute: size, or -1.
ssize_t SetExtendedAttribute(const char* path, const char* name, const void* data, size_t size);

// 0, or -1 (ENODATA when there is no such attribute).
int RemoveExtendedAttribute(const char* path, const char* name);

// Writes the names into buffer, each followed by one NUL ("a\0bc\0"), and
// returns the length written; 0 when there are none, -1 on failure. With
// size 0 (or a null buffer) it returns the length the list needs. A buffer
// too short for the whole list gets nothing: -1 with ERANGE.
ssize_t ListExtendedAttributes(const char* path, char* buffer, size_t size);

// The user-namespace names of a list as the system gives it (entries of every
// namespace, each ended by a NUL), prefixes stripped, each followed by a NUL,
// into out; an entry cut off by the end of the list and an empty name are
// left out. Returns the converted length, -1 when it exceeds outSize; with a
// null out it only counts.
ssize_t ConvertExtendedAttributeList(const char* list, size_t length, char* out, size_t outSize);

// The name a listing gives for the attribute of name: name without a leading
// "user.".
std::string_view ListedExtendedAttributeName(std::string_view name);

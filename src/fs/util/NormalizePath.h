#pragma once

#include <string>

// The normal form of a local path that enters from outside (a folder root
// from the configuration, the console or the local API): runs of "/" made
// one, no trailing "/", and the path made canonical (RealPath: links, "."
// and ".." resolved by the system for an existing path, lexically from the
// current directory for a missing one). "/" stays "/". A cloud path only
// loses its trailing "/". Never fails: a path that resolves to nothing comes
// back as given. Reentrant; any thread.
std::string NormalizePath(const std::string& path);

// The local part of NormalizePath, for a path known to be local: runs of "/"
// made one, trailing ones dropped ("/" stays), then RealPath with keepAsIs;
// a path that resolves to nothing comes back as given.
std::string CanonicalLocalPath(const std::string& path, bool keepAsIs);

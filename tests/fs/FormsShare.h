#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/SyncSecret.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/ConversionTableStorage.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"

// A share for the exchanged forms: this agent is 20 'A' bytes, the folder key
// hashes with the given algorithm, and the log tag is "ABCD:0001".
inline ShareContext MakeFormsShare(int32_t hashingAlgorithm) {
  ShareContext share;
  share.key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), hashingAlgorithm);
  share.key->SetPeerID(PeerID::FromBytes(std::string(20, 'A').data(), 20));
  share.peerIds = std::make_shared<PeerIDStorage>(share.key);
  share.acls = std::make_shared<FSAclStorage>();
  share.conversionTables = std::make_shared<ConversionTableStorage>();
  const std::string tag = "ABCD:0001";
  share.logTag = ByteVector(tag.data(), tag.size());
  return share;
}

inline PeerID PeerOf(char fill) {
  return PeerID::FromBytes(std::string(20, fill).data(), 20);
}

// A detached created file at path with every shared field set.
inline SyncFileEntry MakeFormsFile(const std::string& path, uint32_t owner) {
  SyncFileEntry entry;
  entry.GetRootDescriptor()->path = PathVector::FromString(path, '/');
  entry.SetName(path.substr(path.rfind('/') + 1));
  entry.SetType(SyncFileEntry::kTypeFile);
  entry.SetState(SyncFileEntry::kStateCreated);
  entry.SetTime(1700000000);
  entry.SetMTime(1690000000);
  entry.SetCTime(1680000000);
  entry.SetOTime(77);
  entry.SetOwner(owner);
  entry.SetPerm(0644);
  entry.SetHash(ByteVector(std::string(20, '\x5a').data(), 20), 5000, 2);
  return entry;
}

// The digest tool's hexadecimal output for the bytes (sha1sum, sha256sum).
inline std::string DigestToolHex(const std::string& tool, const TempFolder& folder,
                                 const ByteVector& bytes) {
  const std::string path = folder.Write(
      tool + ".in", std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const ToolResult result = RunTool({tool, path});
  return result.output.substr(0, result.output.find(' '));
}

// The npm package's canonical re-encoding of bytes written to name.
inline std::string NpmCanonical(const TempFolder& folder, const std::string& name,
                                const ByteVector& bytes) {
  const std::string in =
      folder.Write(name, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const std::string out = folder / (name + ".npm");
  if (RunProgramToFile({"node", SourceDir() + "/tools/bencode-check.js", "decode", in, out},
                       folder / "stdout") != 0) {
    return "";
  }
  return ReadFileText(out);
}

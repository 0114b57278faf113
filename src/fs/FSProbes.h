#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class BencodedDict;
class ErrorInfo;
class BencStreamWriter;
class FSBridgeImplBase;
class TransferSettings;
struct ShareContext;

// What a folder's storage can do, found by small experiments in the folder
// itself: exclusive create, named streams, asynchronous and unbuffered I/O,
// how finely modification times are kept, creation times, whether the
// endpoint's entity tags are used, folders. Each answer is a result that
// stays absent until a probe or the folder's saved configuration ("fs_probes")
// sets it; readers take the default of kKeys while it is absent, and a probe
// whose result is present never runs again. Every probe works on one probe
// file (or folder), ".fsprobe." and four hexadecimal digits of the agent's
// PeerID, which the default ignore list hides.
//
// Made by the folder's ShareContext and holding a shared pointer back to it
// (the context's ReleaseProbes breaks the cycle). No lock: the files
// controller calls Init and Save on the core thread, and TakeProbes runs in
// the folder's initialisation job while nothing else touches the results.
class FSProbesController {
 public:
  // The results, in the order of the stored form.
  enum Key : uint32_t {
    kGetFinalPathByHandleApi,
    kOpenCreateNewApi,
    kAlternateDataStreams,
    kAsyncIo,
    kETags,
    kMtimeResolution,
    kCtime,
    kFileSystemType,
    kFolderNotify,
    kExtDirInfoWin32,
    kOpplocks,
    kUnbufferedIo,
    kFakeFolders,
    kKeyCount,
  };
  struct KeyInfo {
    const char* name;
    // The value read while the result is absent (booleans as 0 or 1); the
    // file-system type reads the empty text.
    int32_t defaultValue;
  };
  static const std::array<KeyInfo, kKeyCount> kKeys;

  // The named stream the stream probe writes: the user attribute of that
  // very name.
  static constexpr const char* kStreamName = "user.com.quorvex.MarlundAgent.test_stream";
  static constexpr const char* kProbeFilePrefix = ".fsprobe";

  // The folder path in the bridge's native form and its separator (the
  // context's bridge set-up).
  void SetPath(const std::string& path, char separator);
  // The configuration load, before any probe and once per controller: keeps
  // the settings and the context, and restores the probe file name and the
  // results from config's "fs_probes" dictionary (config may be null). A
  // stored name is taken only when it is one component ".fsprobe.XXXX" (four
  // hexadecimal digits); otherwise the name is made from the PeerID.
  void Init(std::shared_ptr<TransferSettings> settings, std::shared_ptr<ShareContext> share,
            const std::string& path, char separator, const BencodedDict* config,
            const std::string& logName);
  // The key "fs_probes" and its dictionary: "probes_file_name", then each
  // present result in the order of kKeys.
  void Save(BencStreamWriter& writer) const;
  // Runs every probe whose result is absent, in the folder (or, for a path
  // that names a file, in its parent folder), then removes the probe file.
  // A probe that shows the ability missing sets false; one that cannot run
  // its experiment leaves the result absent; without a bridge nothing runs.
  // Init must have come first (fatal otherwise).
  void TakeProbes();

  // The result under key, none while absent; for kFileSystemType, whether
  // the text is present.
  std::optional<int32_t> Find(Key key) const;
  // The result, or the key's default while absent.
  int32_t Get(Key key) const { return Find(key).value_or(kKeys[key].defaultValue); }
  bool GetBool(Key key) const { return Get(key) != 0; }
  void Set(Key key, int32_t value);
  bool GetFolderNotify() const { return GetBool(kFolderNotify); }
  // Empty while absent.
  const std::string& GetFileSystemType() const { return fileSystemType_; }
  void SetFileSystemType(std::string type);

  const std::string& GetPath() const { return path_; }
  char GetSeparator() const { return separator_; }
  const std::string& GetProbeFileName() const { return probeFileName_; }
  bool IsTaken() const { return taken_; }
  // Init has run: TakeProbes may be called.
  bool CanTakeProbes() const { return settings_ != nullptr; }

  // The patterns of an etag_disable_endpoints text: the pieces between ";"s,
  // empty ones kept (an empty text is one empty pattern).
  static std::vector<std::string_view> SplitEndpointPatterns(std::string_view text);

 private:
  const FSBridgeImplBase& Bridge() const;
  bool IsCloudFolder() const;
  std::string CloudProvider() const;
  // JoinDirAndName of the folder and the probe file name.
  std::string ProbePath() const;
  // The folder, the separator and the probe file name: the form the stream,
  // time and creation-time probes make their file at.
  std::string SeparatedProbePath() const;
  void AppendPeerIDSuffix();
  void LoadStored(const BencodedDict& stored);
  // Removes the probe file (not recursively); whether that worked.
  bool DeleteProbeFile() const;
  // An empty probe file, or the handle's error in *error.
  bool CreateEmptyProbeFile(ErrorInfo* error) const;

  void ProbeExclusiveCreate();
  void ProbeStreams();
  void ProbeAsyncIo();
  void ProbeMtimeResolution();
  void ProbeETags();
  void ProbeCtime();
  void ProbeUnbufferedIo();
  void ProbeFakeFolders();
  // The endpoint host of the cloud folder's credentials.
  std::string CloudEndpointHost() const;

  std::shared_ptr<TransferSettings> settings_;
  std::shared_ptr<ShareContext> share_;
  std::string path_;
  char separator_ = '/';
  std::string logName_;
  bool taken_ = false;
  std::array<std::optional<int32_t>, kKeyCount> results_{};
  std::string fileSystemType_;
  std::string probeFileName_ = kProbeFilePrefix;
};

#pragma once

#include "core/BaseCoreError.h"

// No configured priority peer (main server) of some folder is connected.
// Core state changes the several-servers flag in place; the message follows
// it. Core thread, under the core lock.
class NoPriorityPeersOnlineError : public CoreError,
                                   public ConstErrorCode<SE_NO_PRIORITY_PEERS_ONLINE> {
 public:
  static constexpr int64_t kDelaySeconds = 5;
  static constexpr int32_t kPriority = 128;
  // Where the user reads about this error.
  static constexpr const char* kHelpUrl =
      "https://help.quorvex.example/error_SE_NO_PRIORITY_PEERS_ONLINE";

  explicit NoPriorityPeersOnlineError(bool severalServers);

  void SetSeveralServers(bool several) { severalServers_ = several; }
  bool IsSeveralServers() const { return severalServers_; }

  std::string GetMessage() const override;
  bool HasExtraInfo() const override { return true; }
  void WriteExtraInfo(BencodedDict& dict) const override;

 private:
  bool severalServers_;
};

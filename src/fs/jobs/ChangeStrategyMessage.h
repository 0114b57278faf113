#pragma once

#include "fs/jobs/UniqueBaseEntryMessage.h"

// A change that makes the folder's strategy anew (key, cluster, role, root).
// While one lives, the folder's torrents are gone and remote entries wait:
// made, it removes the share's torrents ("strategy change") and counts
// itself in the controller's pendingStrategyChanges; destroyed, it counts
// itself out, and the last one lets the remote entries go on. It is kept
// through the removals of queued jobs, so that changes queued back to back
// all run, in order. Core thread.
class ChangeStrategyMessage : public UniqueBaseEntryMessage {
 public:
  explicit ChangeStrategyMessage(SyncFilesController& controller);
  ~ChangeStrategyMessage() override;
  ChangeStrategyMessage(const ChangeStrategyMessage&) = delete;
  ChangeStrategyMessage& operator=(const ChangeStrategyMessage&) = delete;
};

// The base of the two cluster messages.
class ClusterChangeMessage : public ChangeStrategyMessage {
 public:
  using ChangeStrategyMessage::ChangeStrategyMessage;
};

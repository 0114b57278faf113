#pragma once

#include "core/PeerID.h"
#include "core/PeerMessageConnectionCallback.h"

class BaseTransfer;

// What joins the host's two folders: in-process pipe pairs whose far end
// becomes a merge connection of the called folder. Core thread.
class HostPipes {
 public:
  virtual ~HostPipes() = default;
  // What the caller's ConnectTunnelForPeer does to reach to.
  virtual bool Connect(BaseTransfer& to, const PeerID& caller, TunnelSocketFactory& factory) = 0;
  // Closes the connections the called folders took.
  virtual void CloseAccepted() = 0;
};

// The pipes between the folders of first and second; null in a build
// without the test support, whose in-process tunnel they are.
HostPipes* MakeHostPipes(const PeerID& first, const PeerID& second);

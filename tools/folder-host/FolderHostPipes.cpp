#include "FolderHostPipes.h"

#if QM_FOLDER_HOST_PIPES

#include "support/InProcPeerTunnel.h"

namespace {

class HostInProcPipes : public HostPipes {
 public:
  HostInProcPipes(const PeerID& first, const PeerID& second) : tunnel_(first, second) {}
  bool Connect(BaseTransfer& to, const PeerID& caller, TunnelSocketFactory& factory) override {
    return tunnel_.Connect(to, caller, factory);
  }
  void CloseAccepted() override { tunnel_.CloseAccepted(); }

 private:
  InProcMergeTunnel tunnel_;
};

}  // namespace

HostPipes* MakeHostPipes(const PeerID& first, const PeerID& second) {
  return new HostInProcPipes(first, second);
}

#else

HostPipes* MakeHostPipes(const PeerID&, const PeerID&) {
  return nullptr;
}

#endif

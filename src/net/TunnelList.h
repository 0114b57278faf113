#pragma once

#include <cstddef>
#include <list>
#include <memory>

class TunnelConnection;

// A peer's tunnels, best first (TunnelConnection::CompareOrder): the first is
// the one every caller that opens a connection to the peer uses.
//
// Core thread only.
class TunnelList {
 public:
  using Tunnels = std::list<std::shared_ptr<TunnelConnection>>;

  // Puts tunnel in front of the first tunnel that is not better than it, so
  // that a new tunnel goes before its equals; at the end when every tunnel is
  // better.
  void Insert(std::shared_ptr<TunnelConnection> tunnel);
  // Takes tunnel out of the list; empty when it was not in it.
  std::shared_ptr<TunnelConnection> Remove(const TunnelConnection* tunnel);
  bool Contains(const TunnelConnection* tunnel) const;
  void Clear() { tunnels_.clear(); }

  // Null when the list is empty.
  TunnelConnection* Best() const { return tunnels_.empty() ? nullptr : tunnels_.front().get(); }
  size_t Count() const { return tunnels_.size(); }
  bool Empty() const { return tunnels_.empty(); }
  Tunnels::const_iterator begin() const { return tunnels_.begin(); }
  Tunnels::const_iterator end() const { return tunnels_.end(); }

 private:
  Tunnels tunnels_;
};

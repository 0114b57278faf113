#pragma once

#include <memory>
#include <string>
#include <vector>

class BencStreamWriter;
class BencodedDict;
class RunContext;

// A transfer's known hosts: the configured "host:port" entries and whether
// the transfer uses them ("use_known_hosts"). Peer discovery is not built
// yet: the list is kept and handed to no discovery. Owned by its transfer;
// core thread.
class KnownHosts {
 public:
  explicit KnownHosts(std::shared_ptr<RunContext> runContext);

  bool IsUsed() const { return used_; }
  void SetUsed(bool used) { used_ = used; }
  // Replaces the list with the entries of text, separated by ",", ";", "/",
  // "\", "|", "!", "%" or white space; empty entries are dropped.
  void SetHostList(const std::string& text);
  const std::vector<std::string>& GetHostList() const { return hosts_; }

  // The "use_known_hosts" key and value, inside the caller's open record.
  void Serialize(BencStreamWriter& writer) const;
  // "use_known_hosts" of the record (absent: not used).
  void Load(const BencodedDict& record);

 private:
  std::shared_ptr<RunContext> runContext_;
  bool used_ = false;
  std::vector<std::string> hosts_;
};

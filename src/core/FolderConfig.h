#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/ServerAddressList.h"

class BencodedDict;
class BencStreamWriter;
class FolderKey;
class PeerID;

// The trackers, relays and mobile push proxies of one configuration host
// (the text after "@" of a folder secret, or the built-in host), shared by
// every folder of that host. The configuration file and the management
// console install a process-wide default instead, which then answers every
// lookup; the state file's cache (FolderConfigCache) keeps per-host
// configurations across restarts.
//
// Core thread only: the default, the registry of per-host configurations and
// the cache map are not locked.
class FolderConfig {
 public:
  // Where a configuration came from; a default of a higher source is not
  // replaced by one of a lower source.
  enum Source : int32_t { kSourceHost = 0, kSourceConsole = 1, kSourceFile = 2 };
  using Groups = std::vector<ServerAddressList::Addresses>;

  // The host that folders whose secrets name none belong to.
  static constexpr const char* kDefaultHost = "config.quorvex.example";

  // Empty and unresolved, refreshed every config_refresh_interval seconds.
  explicit FolderConfig(int32_t source);

  // Takes the three lists (groups without addresses dropped); resolved, and
  // no refresh.
  void SetLists(Groups trackers, Groups relays, Groups mobilePushProxies);
  // Any of the three lists differs in its groups or their address texts.
  bool Differs(const FolderConfig& other) const;
  // Reads the lists and the refresh interval of the stored form; resolved.
  void LoadFromDict(const BencodedDict& config);
  // The stored form: {"trackers", "relays", "mobile_push_proxies",
  // "refresh"}.
  void WriteBencoded(BencStreamWriter& writer) const;

  // The groups stored as a list under name. An element that is not a
  // dictionary makes the whole list empty; an unreadable compact address
  // ends the list at its group, keeping what was read.
  static Groups ReadAddressGroups(const BencodedDict& config, const char* name);

  // Installs (or, with an empty pointer, clears) the process-wide default.
  // Refused for the installed object itself, for a configuration of a lower
  // source than the installed one, and for clearing a default from the
  // configuration file. True when the default changed.
  static bool SetDefault(std::shared_ptr<FolderConfig> config);
  // The default when one is installed; else the host's configuration, made
  // empty when no live one is registered.
  static std::shared_ptr<FolderConfig> Get(const std::string& host);
  // The host of the key's secret, else kDefaultHost.
  static std::string GetHostName(const std::shared_ptr<FolderKey>& key);
  static std::shared_ptr<FolderConfig> GetForKey(const std::shared_ptr<FolderKey>& key);
  // GetForKey, and the cache stops pinning the host's configuration: the
  // caller keeps it alive from now on.
  static std::shared_ptr<FolderConfig> TakeForKey(const std::shared_ptr<FolderKey>& key);
  // Drops the host from the registry and the cache.
  static void Forget(const std::string& host);
  // Drops the default, the registry and the cache: the process's state as at
  // start.
  static void ClearAll();

  int32_t GetSource() const { return source_; }
  bool IsResolved() const { return resolved_; }
  int32_t GetRefreshInterval() const { return refreshInterval_; }
  const ServerAddressList& GetTrackers() const { return trackers_; }
  const ServerAddressList& GetRelays() const { return relays_; }
  const ServerAddressList& GetMobilePushProxies() const { return mobilePushProxies_; }

  // The tracker group of the key's folder, chosen by its share id.
  const ServerAddressList::Group& PickTrackerGroup(const std::shared_ptr<FolderKey>& key) const;
  // The relay group where this agent (as the key's folder knows it) and the
  // peer meet.
  const ServerAddressList::Group& PickRelayGroup(const std::shared_ptr<FolderKey>& key,
                                                 const PeerID& peer) const;

 private:
  friend class FolderConfigCache;

  // The process-wide state; the registry only observes, the cache map keeps
  // configurations alive while no folder holds them.
  struct Process {
    std::shared_ptr<FolderConfig> defaultConfig;
    std::map<std::string, std::weak_ptr<FolderConfig>> registry;
    std::map<std::string, std::shared_ptr<FolderConfig>> cache;
  };
  static Process& GetProcess();

  int32_t source_;
  ServerAddressList trackers_;
  ServerAddressList relays_;
  ServerAddressList mobilePushProxies_;
  bool resolved_ = false;
  int32_t refreshInterval_;
};

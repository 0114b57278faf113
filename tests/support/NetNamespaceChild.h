#pragma once

#include <functional>
#include <string>

class ServiceConnectionManager;

// Says one line of a child's report.
using NamespaceSay = std::function<void(const std::string& line)>;

// Runs body in a child process inside a network namespace of its own, after
// the shell commands of setup (loopback is brought up first), with a running
// service manager installed as the process's. Returns what body said, one
// line each, then "pipes released yes" when the manager's pipes were all
// gone within 10 s, then "done". The child ends within 60 s; a child that
// fails to set up says why in its exit code (the caller's EXPECT on the
// returned text shows it). For sockets on fixed ports, which no other test
// or agent on the machine may share.
std::string RunInNetNamespace(const std::string& setup,
                              const std::function<void(const NamespaceSay&)>& body);
// The same with, in a mount namespace of the child's own, /etc/hosts
// holding hosts (names that only the test's own loopback answers), and a
// second loopback address so that name look-ups find IPv4 configured. The
// child ends within seconds.
std::string RunInNetNamespaceWithHosts(const std::string& hosts,
                                       const std::function<void(const NamespaceSay&)>& body,
                                       unsigned seconds = 60);
// The same in the named network namespace ("ip netns"), as it stands.
std::string RunInNamedNetNamespace(const std::string& name,
                                   const std::function<void(const NamespaceSay&)>& body);

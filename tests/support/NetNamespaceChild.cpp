#include "support/NetNamespaceChild.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "net/ServiceConnectionManager.h"
#include "support/WaitFor.h"

namespace {

// Enters a namespace of its own (set up by setup) or, with a name, the
// named one.
// Inside a mount namespace of the child's own, /etc/hosts becomes hosts.
// 0, or the exit code that tells the step that failed.
int BindHosts(const std::string& hosts) {
  if (unshare(CLONE_NEWNS) != 0) return 6;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 7;
  char path[] = "/tmp/qm-hosts-XXXXXX";
  const int file = mkstemp(path);
  if (file < 0) return 8;
  const bool written = write(file, hosts.data(), hosts.size()) == static_cast<ssize_t>(hosts.size());
  close(file);
  const bool bound = written && mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  // The bind mount holds the file; its name is no longer needed.
  unlink(path);
  return bound ? 0 : 9;
}

[[noreturn]] void NamespaceChildRun(int out, const std::string& setup, const std::string& name,
                                    const std::string& hosts,
                                    const std::function<void(const NamespaceSay&)>& body) {
  const NamespaceSay say = [out](const std::string& line) {
    const std::string text = line + "\n";
    if (write(out, text.data(), text.size()) < 0) _exit(3);
  };
  if (!hosts.empty()) {
    if (const int failed = BindHosts(hosts); failed != 0) _exit(failed);
  }
  if (name.empty()) {
    if (unshare(CLONE_NEWNET) != 0) _exit(2);
    const std::string commands = "ip link set lo up" + (setup.empty() ? "" : " && " + setup);
    if (std::system(commands.c_str()) != 0) _exit(4);
  } else {
    const int named = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (named < 0 || setns(named, CLONE_NEWNET) != 0) _exit(2);
    close(named);
  }
  {
    ServiceConnectionManager manager("ServiceConnectionManager", 0);
    manager.StartThreads();
    if (!WaitFor([&] { return manager.IsLoopRunning(); }, std::chrono::seconds(10))) _exit(5);
    Net::SetServiceConnectionManager(&manager);
    body(say);
    const bool released =
        WaitFor([&] { return manager.PipeCount() == 0; }, std::chrono::seconds(10));
    say(std::string("pipes released ") + (released ? "yes" : "no"));
    Net::SetServiceConnectionManager(nullptr);
    manager.Stop();
  }
  say("done");
  // No leak check or static destruction in the child: the parent owns them.
  _exit(0);
}

std::string RunInNetNamespaceChild(const std::string& setup, const std::string& name,
                                   const std::string& hosts,
                                   const std::function<void(const NamespaceSay&)>& body,
                                   unsigned seconds = 60) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    close(pipeEnds[0]);
    alarm(seconds);
    NamespaceChildRun(pipeEnds[1], setup, name, hosts, body);
  }
  close(pipeEnds[1]);
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(pipeEnds[0], buffer, sizeof(buffer));
    if (got <= 0) break;
    output.append(buffer, static_cast<size_t>(got));
  }
  close(pipeEnds[0]);
  // How the child ended, said: a fatal assertion of the agent's code ends it
  // by SIGINT with its line in the body's captured log, not on the pipe.
  int status = 0;
  const int code = WaitForChild(child, std::chrono::seconds(seconds + 30), &status);
  EXPECT_EQ(code, 0) << (status == -1 ? std::string("the child did not end in time")
                         : WIFSIGNALED(status)
                             ? "the child ended by signal " + std::to_string(WTERMSIG(status))
                             : "the child exited with " + std::to_string(code))
                     << "\n"
                     << output;
  return output;
}

}  // namespace

std::string RunInNetNamespace(const std::string& setup,
                              const std::function<void(const NamespaceSay&)>& body) {
  return RunInNetNamespaceChild(setup, "", "", body);
}

std::string RunInNetNamespaceWithHosts(const std::string& hosts,
                                       const std::function<void(const NamespaceSay&)>& body,
                                       unsigned seconds) {
  // Name look-ups ask only for families the host has an address of, and
  // 127.0.0.1 does not count: a second loopback address gives one.
  return RunInNetNamespaceChild("ip addr add 127.0.0.2/8 dev lo", "", hosts, body, seconds);
}

std::string RunInNamedNetNamespace(const std::string& name,
                                   const std::function<void(const NamespaceSay&)>& body) {
  return RunInNetNamespaceChild("", name, "", body);
}

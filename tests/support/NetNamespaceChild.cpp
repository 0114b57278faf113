#include "support/NetNamespaceChild.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "net/ServiceConnectionManager.h"
#include "support/WaitFor.h"

namespace {

// Enters a namespace of its own (set up by setup) or, with a name, the
// named one.
[[noreturn]] void NamespaceChildRun(int out, const std::string& setup, const std::string& name,
                                    const std::function<void(const NamespaceSay&)>& body) {
  const NamespaceSay say = [out](const std::string& line) {
    const std::string text = line + "\n";
    if (write(out, text.data(), text.size()) < 0) _exit(3);
  };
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
                                   const std::function<void(const NamespaceSay&)>& body) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    close(pipeEnds[0]);
    alarm(60);
    NamespaceChildRun(pipeEnds[1], setup, name, body);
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
  EXPECT_EQ(WaitForChild(child, std::chrono::seconds(90)), 0) << output;
  return output;
}

}  // namespace

std::string RunInNetNamespace(const std::string& setup,
                              const std::function<void(const NamespaceSay&)>& body) {
  return RunInNetNamespaceChild(setup, "", body);
}

std::string RunInNamedNetNamespace(const std::string& name,
                                   const std::function<void(const NamespaceSay&)>& body) {
  return RunInNetNamespaceChild("", name, body);
}

#include "support/LocalApiClient.h"

#include <cstdio>
#include <cstdlib>

#include "support/RunTool.h"

namespace LocalApi {

int ApiPort(const AgentGroup::Member& member) {
  // Below the ephemeral ports (32768 and up): a port in that range may be
  // taken by a connection's own end before the agent listens, even by the
  // test's polls, which then connect to themselves.
  return member.port - 10000;
}

Reply Call(const AgentGroup::Member& member, const std::string& target,
           const std::vector<std::string>& extra) {
  return CallUnder({}, member, target, extra);
}

Reply CallUnder(const std::vector<std::string>& launcher, const AgentGroup::Member& member,
                const std::string& target, const std::vector<std::string>& extra) {
  std::vector<std::string> command;
  // A member in a namespace of its own listens on that namespace's loopback.
  if (!member.netns.empty()) command = {"ip", "netns", "exec", member.netns};
  command.insert(command.end(), launcher.begin(), launcher.end());
  for (const char* word : {"curl", "-s", "--max-time", "30", "-w", "\n%{http_code}"})
    command.push_back(word);
  command.insert(command.end(), extra.begin(), extra.end());
  command.push_back("http://127.0.0.1:" + std::to_string(ApiPort(member)) + target);
  const ToolResult result = RunTool(command);
  Reply reply;
  const size_t end = result.output.rfind('\n');
  if (end == std::string::npos) return reply;
  reply.body = result.output.substr(0, end);
  reply.status = atoi(result.output.c_str() + end + 1);
  return reply;
}

bool IsOrderedJson(const std::string& text) {
  const char* script =
      "import json, sys\n"
      "def check(pairs):\n"
      "    keys = [k.encode() for k, v in pairs]\n"
      "    assert keys == sorted(keys), keys\n"
      "    return dict(pairs)\n"
      "json.loads(sys.argv[1], object_pairs_hook=check)\n";
  return RunTool({"python3", "-c", script, text}).exitCode == 0;
}

std::string Eval(const std::string& text, const std::string& expression) {
  const char* script =
      "import json, sys\n"
      "v = json.loads(sys.argv[1])\n"
      "sys.stdout.write(str(eval(sys.argv[2])))\n";
  const ToolResult result = RunTool({"python3", "-c", script, text, expression});
  return result.exitCode == 0 ? result.output : std::string();
}

std::string Encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '_' || c == '.' || c == '~' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace LocalApi

#pragma once

#include <string>
#include <vector>

#include "support/AgentGroup.h"

// A local program's calls to a built agent's local API: curl for the
// requests, python3 for reading the JSON replies.
namespace LocalApi {

struct Reply {
  int status = 0;
  std::string body;
};

// The API port of a member, made from its peer port (pass it as --apiport).
int ApiPort(const AgentGroup::Member& member);

// A request of target ("/api?method=...") on the member's API port, with
// curl's extra arguments; status 0 when curl got no answer.
Reply Call(const AgentGroup::Member& member, const std::string& target,
           const std::vector<std::string>& extra = {});
// The same request made by curl run under the launcher's words (setpriv
// as another user, for example).
Reply CallUnder(const std::vector<std::string>& launcher, const AgentGroup::Member& member,
                const std::string& target, const std::vector<std::string>& extra = {});

// json.loads takes the text, and every object in it lists its keys in byte
// order.
bool IsOrderedJson(const std::string& text);

// The Python expression over the parsed reply "v" (for example
// "v[0]['type']"), printed by Python (str of the value); "" when the text
// does not parse or the expression fails.
std::string Eval(const std::string& text, const std::string& expression);

// A parameter value with every byte outside [A-Za-z0-9_.~-] percent-encoded.
std::string Encoded(const std::string& text);

}  // namespace LocalApi

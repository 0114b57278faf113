/*
 * Turns the tracker's printed lines back into requests: each line is split into words, its hex
 * decoded and parsed as bencoding, and a line that fails a step is dropped.
 */
#include "support/TrackerFrames.h"

#include <sstream>

#include "support/HexBytes.h"
#include "util/Bencoding.h"
#include "util/ByteVector.h"

std::vector<TrackerRequest> TrackerGetPeersRequests(const std::string& output) {
  std::vector<TrackerRequest> requests;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string frame, transport, sender, hex;
    if (!(words >> frame >> transport >> sender >> hex) || frame != "frame") continue;
    const ByteVector bytes = HexBytes(hex);
    BencEntity request;
    const char* begin = reinterpret_cast<const char*>(bytes.data());
    if (Bencoding::Parse(begin, request, begin + bytes.size()) == nullptr || !request.IsDict()) {
      continue;
    }
    const BencEntity* method = request.FindKey("m");
    if (method == nullptr || !method->IsString() || method->GetString() != "get_peers") continue;
    // Cutting at the last colon keeps those inside an IPv6 host. The method pointer leads into
    // request, so it must not be used after this move.
    requests.push_back({sender.substr(0, sender.rfind(':')), std::move(request)});
  }
  return requests;
}

// The sampler of a tracker reply past its byte bound on arbitrary bytes, fed
// in pieces of the sizes a socket hands over: what it returns must stay
// within the bound, read back as one value with the agent's own reader, keep
// in its list only dictionaries with a 20-byte "p", and, when the bound
// leaves room for every entry, be the same whatever the cut into pieces.
// The first byte picks the bound, the second the cuts, the third whether the
// frame claims more bytes than come.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "net/BencReplySampler.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/Bencoding.h"

namespace {

constexpr size_t kIdBytes = 20;
// The bytes a frame that never started as a dictionary comes back as.
constexpr size_t kHeadBytes = 64;

// Names the check that failed: the reports carry no line tables.
void Require(bool condition, unsigned line = __builtin_LINE()) {
  if (condition) return;
  fprintf(stderr, "check at line %u failed\n", line);
  abort();
}

ByteVector Sampled(std::span<const uint8_t> body, uint8_t cuts, BencReplySampler& sampler) {
  if (cuts == 0) {
    sampler.Feed(body);
  } else {
    // Pieces of 1 to 2 * cuts bytes, one byte at a time for cuts 1.
    std::minstd_rand pieces(cuts);
    size_t at = 0;
    while (at < body.size()) {
      const size_t piece = cuts == 1 ? 1 : 1 + pieces() % (2 * cuts);
      const size_t take = std::min(piece, body.size() - at);
      sampler.Feed(body.subspan(at, take));
      at += take;
    }
  }
  return sampler.Take();
}

// The list under exactly "peers": lookups match keys as C strings, and a
// key with a NUL after "peers" is another member, kept as it came.
const BencEntity* ListOf(const BencEntity& reply) {
  for (const auto& [key, value] : reply.GetMapUnchecked()) {
    if (key == "peers") return &value;
  }
  return nullptr;
}

// The reply's list as its elements' encodings, sorted, and its other members
// encoded; false when the bytes are no dictionary.
bool Canonical(const ByteVector& bytes, std::vector<std::string>& elements, std::string& others) {
  BencEntity reply;
  if (!Bencoding::ParseAll(reinterpret_cast<const char*>(bytes.data()), bytes.size(), reply) ||
      !reply.IsDict()) {
    return false;
  }
  elements.clear();
  if (const BencEntity* list = ListOf(reply); list != nullptr && list->IsList()) {
    for (size_t i = 0; i < list->AsList().GetCount(); ++i) {
      const ByteVector one = Bencoding::Serialize(*list->AsList().ElementAt(i));
      elements.emplace_back(reinterpret_cast<const char*>(one.data()), one.size());
    }
  }
  std::sort(elements.begin(), elements.end());
  BencEntity without(BENC_DICT);
  for (const auto& [key, value] : reply.GetMapUnchecked()) {
    if (key != "peers") without.AsDict().FindOrInsert(std::string(key), BencEntity(value));
  }
  const ByteVector written = Bencoding::Serialize(without);
  others.assign(reinterpret_cast<const char*>(written.data()), written.size());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // From 64 bytes to past what the fuzzer feeds, so that both the cut and
  // the whole list are reached.
  const size_t bound = 64 + size_t{data[0]} * 32;
  const uint8_t cuts = data[1];
  const bool unfinished = (data[2] & 1) != 0;
  const std::span<const uint8_t> body(data + 3, size - 3);
  const uint64_t length = body.size() + (unfinished ? 1 + data[2] * uint64_t{1000} : 0);

  BencReplySampler whole(bound, length);
  const ByteVector once = Sampled(body, 0, whole);
  BencReplySampler cut(bound, length);
  const ByteVector pieces = Sampled(body, cuts, cut);

  for (const ByteVector* out : {&once, &pieces}) {
    Require(out->size() <= std::max(bound, kHeadBytes));
    BencEntity reply;
    if (!Bencoding::ParseAll(reinterpret_cast<const char*>(out->data()), out->size(), reply) ||
        !reply.IsDict()) {
      // Only a frame that did not start as a dictionary comes back as it
      // began.
      Require(out->size() <= kHeadBytes &&
              std::equal(out->begin(), out->end(), body.begin(), body.begin() + out->size()));
      Require(body.empty() || body[0] != 'd');
      continue;
    }
    const BencEntity* list = ListOf(reply);
    if (list == nullptr) continue;
    Require(list->IsList());
    for (size_t i = 0; i < list->AsList().GetCount(); ++i) {
      const BencodedDict* entry = list->AsList().GetDict(i);
      Require(entry != nullptr);
      const BencEntity* id = entry->Find("p");
      Require(id != nullptr && id->IsString() && id->GetStringView().size() == kIdBytes);
    }
    Require(list->AsList().GetCount() <= BencReplySampler::kMaxElements);
  }

  Require(whole.Broken() == cut.Broken());
  Require(whole.ElementsSeen() == cut.ElementsSeen());
  // The list's room holds every byte of the body: nothing is left out by the
  // draw, and the cuts must not change what is read.
  if (bound >= 2 * body.size() + 1024) {
    Require(whole.ElementsKept() == cut.ElementsKept());
    std::vector<std::string> onceElements;
    std::vector<std::string> piecesElements;
    std::string onceRest;
    std::string piecesRest;
    const bool onceRead = Canonical(once, onceElements, onceRest);
    Require(onceRead == Canonical(pieces, piecesElements, piecesRest));
    if (onceRead) {
      Require(onceElements == piecesElements);
      Require(onceRest == piecesRest);
    }
  }
  return 0;
}

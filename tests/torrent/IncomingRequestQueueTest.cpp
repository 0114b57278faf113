/*
 * Drives a queue of peer requests against a recording issuer and compares the reads and rejects it
 * receives, as text, with the expected ones. Pushing adds a key in arrival order and a live
 * request under that key; taking a batch consumes keys from the front and hands their requests to
 * the issuer. A request that has been read stays live until it is removed, so the tests look at
 * the order and the live requests separately. Removing a request before its read leaves a stale
 * key, which a later take passes over.
 */
#include "torrent/IncomingRequestQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records each read as "piece:offset->length" joined by "," (one read per
// entry), and each reject.
class RequestQueueTestIssuer : public IncomingRequestQueue::Issuer {
 public:
  uint64_t IssueRequest(uint64_t piece, uint64_t offset, const PeerRequest::Value& value) override {
    reads.push_back("single " + Key(piece, offset, value.length));
    return value.length;
  }
  // The "batch" prefix keeps this call distinguishable from a single read in the expected strings,
  // even when the batch holds one request.
  uint64_t IssueRequests(std::vector<PeerRequest>&& batch, uint64_t total) override {
    std::string text;
    uint64_t sum = 0;
    for (const PeerRequest& request : batch) {
      text += (text.empty() ? "" : ",") + Key(request.piece, request.offset, request.value.length);
      sum += request.value.length;
    }
    // The queue computes the total itself, so it is checked here against the lengths actually
    // handed over.
    EXPECT_EQ(sum, total);
    reads.push_back("batch " + text);
    return total;
  }
  void SendReject(uint64_t piece, uint64_t offset, uint64_t length) override {
    rejects.push_back(Key(piece, offset, length));
  }
  static std::string Key(uint64_t piece, uint64_t offset, uint64_t length) {
    return std::to_string(piece) + ":" + std::to_string(offset) + "->" + std::to_string(length);
  }

  std::vector<std::string> reads;
  std::vector<std::string> rejects;
};

// When used for a removal, only piece and offset matter; the length is ignored.
struct RequestQueueTestPush {
  uint64_t piece, offset, length;
};

// A request's place in the file is piece * 65536 + offset: 0:49152 with length 16384 ends at
// 65536, exactly where 1:0 begins, so the two merge.
constexpr uint64_t kQueueTestPiece = 65536;

TEST(IncomingRequestQueueTest, ReadsAreMergedOnlyWhereTheFileIsContiguous) {
  struct Case {
    const char* name;
    std::vector<RequestQueueTestPush> pushes;
    std::vector<RequestQueueTestPush> removedBeforeRead;
    std::vector<std::string> reads;
  };
  // A lone last key gives "single", while a run of one with keys still behind it gives "batch". A
  // batch keeps growing while its total is at most kBatchLimit (1048575): at exactly 1048575 it
  // still takes 16384 more, but at 1048576 it stops, although 16:0 would be contiguous.
  const Case cases[] = {
      {"one request is read alone", {{0, 0, 16384}}, {}, {"single 0:0->16384"}},
      {"across a piece boundary one read",
       {{0, 49152, 16384}, {1, 0, 16384}},
       {},
       {"batch 0:49152->16384,1:0->16384"}},
      {"a gap splits reads, in arrival order",
       {{0, 0, 16384}, {0, 32768, 16384}, {0, 16384, 16384}},
       {},
       {"batch 0:0->16384", "batch 0:32768->16384", "single 0:16384->16384"}},
      {"a cancelled key in the middle is skipped and ends the run",
       {{0, 0, 16384}, {0, 16384, 16384}, {0, 32768, 16384}},
       {{0, 16384, 0}},
       {"batch 0:0->16384", "single 0:32768->16384"}},
      {"a cancelled front key is dropped",
       {{2, 0, 100}, {3, 0, 100}},
       {{2, 0, 0}},
       {"single 3:0->100"}},
      {"a request above the limit is read alone",
       {{0, 0, IncomingRequestQueue::kBatchLimit + 1}, {16, 1048576, 16384}},
       {},
       {"single 0:0->1048576", "single 16:1048576->16384"}},
      {"a batch grows past the limit by its last request",
       {{0, 0, 1048575}, {15, 65535, 16384}, {16, 16383, 16384}},
       {},
       {"batch 0:0->1048575,15:65535->16384", "single 16:16383->16384"}},
      {"a batch stops at the limit",
       {{0, 0, 524288}, {8, 0, 524287}, {15, 65535, 1}, {16, 0, 1}},
       {},
       {"batch 0:0->524288,8:0->524287,15:65535->1", "single 16:0->1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestQueueTestIssuer issuer;
    IncomingRequestQueue queue(issuer);
    for (const RequestQueueTestPush& push : c.pushes)
      queue.Push(push.piece, push.offset, push.length, 7);
    for (const RequestQueueTestPush& gone : c.removedBeforeRead)
      queue.Remove(gone.piece, gone.offset);
    // Reads are never completed here, so the requests stay live; the loop ends because the keys
    // run out, which is why the order is checked below and not the live count.
    while (queue.TakeBatch(kQueueTestPiece) != 0) {
    }
    EXPECT_EQ(issuer.reads, c.reads);
    EXPECT_TRUE(queue.OrderEmpty());
  }
}

TEST(IncomingRequestQueueTest, ARepeatedKeyKeepsTheFirstRequestAndIsReadOnce) {
  RequestQueueTestIssuer issuer;
  IncomingRequestQueue queue(issuer);
  queue.Push(4, 0, 100, 11);
  queue.Push(4, 0, 200, 22);
  // The repeated push adds a second key to the order but no second live request.
  EXPECT_EQ(queue.LiveCount(), 1u);
  EXPECT_EQ(queue.OrderedCount(), 2u);
  EXPECT_EQ(queue.TakeBatch(kQueueTestPiece), 100u);
  // The completed read removes the request: its second key is then stale.
  const PeerRequest::Value value = queue.Remove(4, 0);
  // Length 100 and arrival 11 come from the first push; the 200 and 22 of the second are dropped.
  EXPECT_EQ(value.length, 100u);
  EXPECT_EQ(value.arrival, 11u);
  EXPECT_EQ(queue.TakeBatch(kQueueTestPiece), 0u);
  EXPECT_EQ(issuer.reads, std::vector<std::string>{"batch 4:0->100"});
  // Removing a key that is no longer live yields a value of length 0.
  EXPECT_EQ(queue.Remove(4, 0).length, 0u);
}

TEST(IncomingRequestQueueTest, TheOrderGrowsPastItsFirstRoomAndKeepsArrivalOrder) {
  RequestQueueTestIssuer issuer;
  IncomingRequestQueue queue(issuer);
  // Wrap the ring first so that growing has to unroll it.
  for (uint64_t i = 0; i < 10; ++i) queue.Push(100 + i, 1, 1, 0);
  for (uint64_t i = 0; i < 10; ++i) {
    queue.TakeBatch(kQueueTestPiece);
    queue.Remove(100 + i, 1);
  }
  // Drops the ten warm-up reads, so that only the forty below are compared.
  issuer.reads.clear();
  std::vector<std::string> expected;
  for (uint64_t i = 0; i < 40; ++i) {
    // Every other piece, so that nothing merges.
    queue.Push(2 * i, 0, 10, i);
    expected.push_back(RequestQueueTestIssuer::Key(2 * i, 0, 10));
  }
  EXPECT_EQ(queue.OrderedCount(), 40u);
  while (queue.TakeBatch(kQueueTestPiece) != 0) {
  }
  // A read of one request, alone or as a batch of one: the key is what counts.
  for (std::string& read : issuer.reads) read.erase(0, read.find(' ') + 1);
  EXPECT_EQ(issuer.reads, expected);
}

TEST(IncomingRequestQueueTest, ClearRejectsEveryLiveRequestOnlyWhenAsked) {
  for (const bool rejectAll : {true, false}) {
    SCOPED_TRACE(rejectAll);
    RequestQueueTestIssuer issuer;
    IncomingRequestQueue queue(issuer);
    queue.Push(1, 0, 10, 0);
    queue.Push(2, 0, 20, 0);
    queue.Push(1, 0, 30, 0);
    queue.Clear(rejectAll);
    // Three pushes make two rejects, since 1:0 was pushed twice and is one live request.
    EXPECT_EQ(issuer.rejects.size(), rejectAll ? 2u : 0u);
    EXPECT_EQ(queue.LiveCount(), 0u);
    EXPECT_EQ(queue.TakeBatch(kQueueTestPiece), 0u);
    EXPECT_TRUE(issuer.reads.empty());
    // Usable again after the clear.
    queue.Push(5, 0, 1, 0);
    EXPECT_EQ(queue.TakeBatch(kQueueTestPiece), 1u);
  }
}

}  // namespace

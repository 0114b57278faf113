// The Cloud Storage file handle against the double: whole objects, uploads
// in parts and their continuation by a later handle, reads (also from a
// service that ignores the range) and the states that refuse, copies.
// Each test runs in a child with a network and a mount namespace of its own
// whose /etc/hosts names the double; what the child saw comes back as lines.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cloud/gs/GSFileHandle.h"
#include "cloud/gs/requests/GSGetObjectRequest.h"
#include "cloud/gs/requests/GSUploadPartRequest.h"
#include "cloud/util/CloudStorage.h"
#include "support/GSDouble.h"
#include "support/GSTestNetwork.h"
#include "support/LogCapture.h"
#include "support/NetNamespaceChild.h"
#include "util/BencodedDict.h"

namespace gs_handles_test {

const std::string kRoot = "cloud://gs/proj-1/bkt";
constexpr uint64_t kMiB = 1048576;

std::vector<char> Pattern(size_t size, char seed) {
  std::vector<char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i % 251);
  return bytes;
}

bool Has(const std::string& output, const std::string& line) {
  return output.find(line + "\n") != std::string::npos;
}

std::string Stored(GSTestNetwork& network, const GSDouble& server, const std::string& key) {
  auto get = std::make_shared<GSGetObjectRequest>(key, 0, 0);
  network.Connect(server.Credentials())->Request(get);
  if (get->response.IsError()) return "<" + std::to_string(get->response.error.http_code) + ">";
  return std::string(reinterpret_cast<const char*>(get->response.data.data()),
                     get->response.data.size());
}

std::string Count(const GSDouble& server, const std::string& route) {
  return route + " " + std::to_string(server.Count(route));
}

TEST(GSHandlesTest, AFileOfTwelveMiBGoesUpInThreePartsAndCompletesOnceCovered) {
  const std::string output =
      RunInNetNamespaceWithHosts(GSDouble::Hosts(), [](const NamespaceSay& say) {
        GSNameResolution resolution;
        GSDouble server;
        GSTestNetwork network;
        network.Serve(server.Credentials());
        LogCapture capture(0xFFFFFFFF);
        const std::vector<char> content = Pattern(12 * kMiB, 'a');
        const std::string path = kRoot + "/big.bin";
        GSFileHandle handle(path);
        handle.Open(1);
        handle.SetSize(content.size(), nullptr);
        IOResult result;
        say("init " + std::to_string(handle.InitMultipartUpload(content.size(), 5 * kMiB,
                                                                false, &result)));
        const std::string id = CloudStorage::Instance().GetUploadId(path);
        say("id stored " + std::to_string(!id.empty()));
        for (uint64_t offset : {uint64_t{0}, 5 * kMiB}) {
          handle.WriteAsync(content.data() + offset, 5 * kMiB, offset, &result);
        }
        say("size after two " + std::to_string(handle.GetSize(nullptr)));
        const bool early = handle.Flush(nullptr);
        say("flush after two " + std::to_string(early) + " " + Count(server, "POST complete"));
        handle.WriteAsync(content.data() + 10 * kMiB, 2 * kMiB, 10 * kMiB, &result);
        say("size after three " + std::to_string(handle.GetSize(nullptr)));
        const bool flushed = handle.Flush(&result.error);
        say("flush " + std::to_string(flushed) + " " + Count(server, "POST complete"));
        say("id kept " + std::to_string(!CloudStorage::Instance().GetUploadId(path).empty()));
        say("stored equal " +
            std::to_string(Stored(network, server, "big.bin") ==
                           std::string(content.data(), content.size())));
        say(Count(server, "POST initiate") + ", " + Count(server, "PUT part"));
        say("init line " +
            std::to_string(capture.Contains(
                "init multipart upload: desired_size = 12582912, part_size = 5242880, "
                "continue_upload = 0")));
        // The upload's id, which every part request carries, is in no line.
        say("complete line " +
            std::to_string(capture.Contains("completing upload, have all parts") &&
                           capture.CountContaining(id) == 0));
        const std::string log = server.Log();
        // The completion lists the three parts in order, each with the ETag
        // its part reply gave.
        const size_t one = log.find("<PartNumber>1</PartNumber>");
        const size_t two = log.find("<PartNumber>2</PartNumber>");
        const size_t three = log.find("<PartNumber>3</PartNumber>");
        say("completion body " +
            std::to_string(one != std::string::npos && one < two && two < three &&
                           three != std::string::npos &&
                           log.find("<ETag>", three) < log.find("</Part>", three)));
      });
  EXPECT_TRUE(Has(output, "init 1")) << output;
  EXPECT_TRUE(Has(output, "id stored 1")) << output;
  EXPECT_TRUE(Has(output, "size after two 10485760")) << output;
  EXPECT_TRUE(Has(output, "flush after two 1 POST complete 0")) << output;
  EXPECT_TRUE(Has(output, "size after three 12582912")) << output;
  EXPECT_TRUE(Has(output, "flush 1 POST complete 1")) << output;
  EXPECT_TRUE(Has(output, "id kept 0")) << output;
  EXPECT_TRUE(Has(output, "stored equal 1")) << output;
  EXPECT_TRUE(Has(output, "POST initiate 1, PUT part 3")) << output;
  EXPECT_TRUE(Has(output, "init line 1")) << output;
  EXPECT_TRUE(Has(output, "complete line 1")) << output;
  EXPECT_TRUE(Has(output, "completion body 1")) << output;
}

// A handle that starts an upload which another (closed mid-upload, or in an
// agent before a restart) began checks the stored parts against the
// service and either continues or starts afresh.
TEST(GSHandlesTest, ALaterHandleContinuesOrReplacesAStoredUpload) {
  const std::string output =
      RunInNetNamespaceWithHosts(GSDouble::Hosts(), [](const NamespaceSay& say) {
        GSNameResolution resolution;
        GSDouble server;
        GSTestNetwork network;
        network.Serve(server.Credentials());
        LogCapture capture(0xFFFFFFFF);
        const std::vector<char> content = Pattern(12 * kMiB, 'k');
        const uint64_t size = content.size();
        // parts: the sizes the first handle sends before it closes.
        auto begin = [&](const std::string& name, const std::vector<uint64_t>& parts) {
          GSFileHandle first(kRoot + "/" + name);
          first.Open(1);
          IOResult result;
          first.InitMultipartUpload(size, 5 * kMiB, false, &result);
          for (size_t n = 0; n < parts.size(); ++n) {
            first.WriteAsync(content.data() + n * 5 * kMiB, static_cast<uint32_t>(parts[n]),
                             n * 5 * kMiB, &result);
          }
          first.Close();
          return CloudStorage::Instance().GetUploadId(kRoot + "/" + name);
        };
        auto resume = [&](const std::string& name, bool continueUpload, IOResult* result) {
          auto handle = std::make_unique<GSFileHandle>(kRoot + "/" + name);
          handle->Open(1);
          const bool started = handle->InitMultipartUpload(size, 5 * kMiB, continueUpload, result);
          // Which of the three parts the handle vouches for as the
          // service's, and whether it says the object is there in part.
          std::string held;
          for (uint64_t part = 0; part < 3; ++part) {
            held += handle->HoldsUploadedPart(part) ? '1' : '0';
          }
          say(name + " started " + std::to_string(started) + " errno " +
              std::to_string(result->error.system_error) + " size " +
              std::to_string(handle->GetSize(nullptr)) + " held " + held + " remote " +
              std::to_string(handle->HasRemoteCopy()));
          return handle;
        };

        // Good parts: the rest goes on in the same upload.
        const std::string good = begin("good", {5 * kMiB});
        IOResult result;
        auto handle = resume("good", true, &result);
        handle->WriteAsync(content.data() + 5 * kMiB, 5 * kMiB, 5 * kMiB, &result);
        handle->WriteAsync(content.data() + 10 * kMiB, 2 * kMiB, 10 * kMiB, &result);
        handle->Flush(&result.error);
        say("good same upload " + std::to_string(server.Count("POST initiate")) + " equal " +
            std::to_string(Stored(network, server, "good") ==
                           std::string(content.data(), content.size())));

        // A stored part of the wrong size (another writer's, sent here
        // directly) cannot be continued.
        const std::string shortId = begin("short", {5 * kMiB});
        auto wrong = std::make_shared<GSUploadPartRequest>(
            "short", 2, shortId, ByteVector(content.data(), 4 * kMiB));
        network.Connect(server.Credentials())->Request(wrong);
        result = IOResult();
        resume("short", true, &result);
        say("short line " + std::to_string(capture.Contains(
                                "unexpected part size 4194304 != 5242880 (part 2)")));

        // Only a later part with the service: only that one is held.
        const std::string gapId = begin("gap", {});
        auto later = std::make_shared<GSUploadPartRequest>(
            "gap", 2, gapId, ByteVector(content.data() + 5 * kMiB, 5 * kMiB));
        network.Connect(server.Credentials())->Request(later);
        result = IOResult();
        resume("gap", true, &result);
        CloudStorage::Instance().RemoveUploadId(gapId);

        // Parts where none are expected: the upload is aborted, a new one made.
        const std::string stale = begin("stale", {5 * kMiB, 5 * kMiB});
        server.Control("/clear-log", "{}");
        result = IOResult();
        resume("stale", false, &result);
        const std::string fresh = CloudStorage::Instance().GetUploadId(kRoot + "/stale");
        say("stale " + Count(server, "DELETE upload") + ", " + Count(server, "POST initiate") +
            " new id " + std::to_string(!fresh.empty() && fresh != stale));
        CloudStorage::Instance().RemoveUploadId(fresh);

        // A stored id the service no longer knows: forgotten, a new upload.
        CloudStorage::Instance().SetUploadId(kRoot + "/gone", "upload-999");
        server.Control("/clear-log", "{}");
        result = IOResult();
        resume("gone", false, &result);
        say("gone " + Count(server, "GET parts") + ", " + Count(server, "POST initiate"));
        CloudStorage::Instance().RemoveUploadId(
            CloudStorage::Instance().GetUploadId(kRoot + "/gone"));

        // A restart that resumes an upload the service dropped meanwhile
        // (expired, aborted) fails as missing, and the fresh start that
        // follows makes a new upload instead of failing for good.
        CloudStorage::Instance().SetUploadId(kRoot + "/expired", "upload-998");
        result = IOResult();
        resume("expired", true, &result);
        result = IOResult();
        resume("expired", false, &result);
        const std::string renewed = CloudStorage::Instance().GetUploadId(kRoot + "/expired");
        say("expired new id " + std::to_string(!renewed.empty() && renewed != "upload-998"));
        CloudStorage::Instance().RemoveUploadId(
            CloudStorage::Instance().GetUploadId(kRoot + "/expired"));

        // The ids survive a save and a load of the store (a restart).
        const std::string saved = begin("restart", {5 * kMiB});
        BencEntity record(BENC_DICT);
        CloudStorage::Instance().Save(record.AsDict());
        CloudStorage::Instance().RemoveUploadId(saved);
        CloudStorage::Instance().Load(record.AsDict());
        network.Serve(server.Credentials());
        result = IOResult();
        resume("restart", true, &result);
        CloudStorage::Instance().RemoveUploadId(saved);
      });
  EXPECT_TRUE(Has(output, "good started 1 errno 0 size 5242880 held 100 remote 1")) << output;
  EXPECT_TRUE(Has(output, "good same upload 1 equal 1")) << output;
  EXPECT_TRUE(Has(output, "short started 0 errno 2 size 0 held 000 remote 0")) << output;
  EXPECT_TRUE(Has(output, "short line 1")) << output;
  EXPECT_TRUE(Has(output, "gap started 1 errno 0 size 10485760 held 010 remote 1")) << output;
  EXPECT_TRUE(Has(output, "stale started 1 errno 0 size 0 held 000 remote 0")) << output;
  EXPECT_TRUE(Has(output, "stale DELETE upload 1, POST initiate 1 new id 1")) << output;
  EXPECT_TRUE(Has(output, "gone started 1 errno 0 size 0 held 000 remote 0")) << output;
  EXPECT_TRUE(Has(output, "gone GET parts 1, POST initiate 1")) << output;
  EXPECT_TRUE(Has(output, "expired started 0 errno 2 size 0 held 000 remote 0")) << output;
  EXPECT_TRUE(Has(output, "expired started 1 errno 0 size 0 held 000 remote 0")) << output;
  EXPECT_TRUE(Has(output, "expired new id 1")) << output;
  EXPECT_TRUE(Has(output, "restart started 1 errno 0 size 5242880 held 100 remote 1")) << output;
}

TEST(GSHandlesTest, ReadsWholeWritesCopiesAndTheStatesThatRefuse) {
  const std::string output =
      RunInNetNamespaceWithHosts(GSDouble::Hosts(), [](const NamespaceSay& say) {
        GSNameResolution resolution;
        GSDouble server;
        GSTestNetwork network;
        network.Serve(server.Credentials());
        std::string data;
        for (int i = 0; i < 200; ++i) data += static_cast<char>('A' + i % 26);
        server.Control("/object",
                       "{\"bucket\": \"bkt\", \"key\": \"r.txt\", \"data\": " +
                           GSDouble::Json(data) + "}");
        char buffer[300];
        IOResult result;

        GSFileHandle closed(kRoot + "/r.txt");
        closed.ReadAsync(buffer, 10, 0, &result);
        say("closed read errno " + std::to_string(result.error.system_error) + " " +
            Count(server, "GET object"));
        GSFileHandle reader(kRoot + "/r.txt");
        reader.Open(0);
        result = IOResult();
        reader.WriteAsync("x", 1, 0, &result);
        say("write on reader errno " + std::to_string(result.error.system_error) + " " +
            Count(server, "PUT object"));

        // A range asks for exactly its bytes, at most the caller's length
        // comes back, also from a service that answers 200 with the whole.
        for (bool ignoring : {false, true}) {
          server.Control("/variant", std::string("{\"name\": \"ignore-range\", \"on\": ") +
                                         (ignoring ? "true" : "false") + "}");
          for (uint64_t offset : {uint64_t{0}, uint64_t{100}}) {
            memset(buffer, 0, sizeof buffer);
            const uint32_t count = reader.ReadAsync(buffer, 50, offset, &result);
            say(std::string(ignoring ? "ignoring" : "ranged") + " at " + std::to_string(offset) +
                " " + std::to_string(count) + " " +
                std::to_string(std::string(buffer, count) == data.substr(offset, 50)));
          }
        }
        say("range header " +
            std::to_string(server.Log().find("\"range\": \"bytes=100-149\"") != std::string::npos));
        server.Control("/clear-log", "{}");
        const uint32_t none = reader.ReadAsync(buffer, 0, 0, &result);
        say("length 0 " + std::to_string(none) + " " + Count(server, "GET object"));

        // A whole write while an upload is attached ends the upload first.
        GSFileHandle writer(kRoot + "/w.bin");
        writer.Open(1);
        writer.InitMultipartUpload(12 * kMiB, 5 * kMiB, false, &result);
        result = IOResult();
        writer.WriteAsync("small", 5, 0, &result);
        say("whole write " + std::to_string(result.count) + " " + Count(server, "DELETE upload") +
            " attached " + std::to_string(writer.HasMultipartUpload()) + " stored " +
            Stored(network, server, "w.bin"));

        // Without an announced size, the parts of an upload complete nothing.
        GSFileHandle unsized(kRoot + "/unsized");
        unsized.Open(1);
        unsized.InitMultipartUpload(0, 5 * kMiB, false, &result);
        const bool unsizedFlush = unsized.Flush(nullptr);
        say("unsized flush " + std::to_string(unsizedFlush) + " " + Count(server, "POST complete") +
            " attached " + std::to_string(unsized.HasMultipartUpload()));
        unsized.AbortMultipartUpload(0, nullptr);

        // A copy through memory refuses a source it could not hold.
        server.Control("/object",
                       "{\"bucket\": \"bkt\", \"key\": \"huge\", \"data\": \"x\", "
                       "\"size\": 2147483648}");
        server.Control("/clear-log", "{}");
        GSFileHandle target(kRoot + "/copy");
        const bool huge = target.CopyFrom(kRoot + "/huge", 1, 2);
        say("huge copy " + std::to_string(huge) + " errno " +
            std::to_string(target.GetLastError().system_error) + " " +
            Count(server, "GET object"));
        const bool copied = target.CopyFrom(kRoot + "/r.txt", 1, 0);
        say("service copy " + std::to_string(copied) + " " + Count(server, "PUT copy") + " " +
            std::to_string(Stored(network, server, "copy") == data));
      });
  EXPECT_TRUE(Has(output, "closed read errno 9 GET object 0")) << output;
  EXPECT_TRUE(Has(output, "write on reader errno 13 PUT object 0")) << output;
  for (const char* line : {"ranged at 0 50 1", "ranged at 100 50 1", "ignoring at 0 50 1",
                           "ignoring at 100 50 1", "range header 1", "length 0 0 GET object 0",
                           "whole write 5 DELETE upload 1 attached 0 stored small",
                           "unsized flush 1 POST complete 0 attached 1",
                           "huge copy 0 errno 27 GET object 0", "service copy 1 PUT copy 1 1"}) {
    EXPECT_TRUE(Has(output, line)) << line << "\n" << output;
  }
}

}  // namespace gs_handles_test

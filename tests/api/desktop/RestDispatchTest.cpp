#include "api/desktop/RestDispatch.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "util/BencEntity.h"

namespace {

// Each handler answers its own status, so a case sees which route ran.
int32_t Runs(uint64_t, uint64_t, BencEntity&, std::string&, std::string& body, SyncApiConnection*) {
  body = "runs";
  return 201;
}
int32_t Run(uint64_t, uint64_t, BencEntity&, std::string&, std::string& body, SyncApiConnection*) {
  body = "run";
  return 202;
}
int32_t Tags(uint64_t userValue, uint64_t, BencEntity&, std::string&, std::string& body,
             SyncApiConnection*) {
  body = "tags" + std::to_string(userValue);
  return 203;
}
int32_t TagsPatch(uint64_t, uint64_t, BencEntity&, std::string&, std::string&, SyncApiConnection*) {
  return 204;
}
int32_t RunFile(uint64_t, uint64_t, BencEntity&, std::string&, std::string&, SyncApiConnection*) {
  return 205;
}

const RestDispatch::Route kRoutes[] = {
    {0, "/api/v3/runs", Runs, 1},
    {0, "/api/v3/runs/{run_id}", Run, 1},
    {0, "/api/v3/tags", Tags, 7},
    {7, "/api/v3/tags", TagsPatch, 1},
    {0, "/api/v3/runs/{run_id}/files/{run_id}", RunFile, 1},
};

class RestDispatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { router_ = RestDispatch::Register(kRoutes, std::size(kRoutes)); }
  static void TearDownTestSuite() {
    delete router_;
    router_ = nullptr;
  }
  static RestDispatch* router_;
};
RestDispatch* RestDispatchTest::router_ = nullptr;

TEST_F(RestDispatchTest, ThePrefixIsTheTemplatesCommonBeginningUpToASlash) {
  ASSERT_NE(router_, nullptr);
  EXPECT_EQ(router_->GetPrefix(), "/api/v3/");
  EXPECT_TRUE(RestDispatch::IsRestPath("/api/v3/"));
  EXPECT_TRUE(RestDispatch::IsRestPath("/api/v3/anything?x=1"));
  EXPECT_FALSE(RestDispatch::IsRestPath("/API/v3/tags")) << "paths compare case-sensitively";
  EXPECT_FALSE(RestDispatch::IsRestPath("/api/v3"));
}

TEST_F(RestDispatchTest, RequestsFindTheirRouteByPathAndMethod) {
  struct Case {
    const char* path;
    int32_t method;
    int32_t status;       // 0: no route
    const char* runId;    // the "#run_id" parameter afterwards, or null for none
    const char* pathKey;  // "##PATH" afterwards
  };
  const Case cases[] = {
      {"/api/v3/runs", 0, 201, nullptr, "/api/v3/runs"},
      {"/api/v3/runs/", 0, 201, nullptr, "/api/v3/runs/"},
      {"/api/v3/runs/42", 0, 202, "42", "/api/v3/runs/42"},
      {"/api/v3/runs/42/", 0, 202, "42", "/api/v3/runs/42/"},
      // The first fitting child decides; there is no backtracking.
      {"/api/v3/runs/42/x", 0, 0, nullptr, "/api/v3/runs/42/x"},
      {"/api/v3/tags?x=1", 0, 203, nullptr, "/api/v3/tags"},
      {"/api/v3/tags", 7, 204, nullptr, "/api/v3/tags"},
      // No 405 from the router: another method of a known path is no route.
      {"/api/v3/tags", 5, 0, nullptr, "/api/v3/tags"},
      {"/api/v3//api/v3/tags", 0, 203, nullptr, "/api/v3//api/v3/tags"},
      {"/api/v3/", 0, 0, nullptr, "/api/v3/"},
      {"/API/v3/tags", 0, 0, nullptr, "/API/v3/tags"},
      // The outer placeholder of the same name is written last and wins.
      {"/api/v3/runs/7/files/9", 0, 205, "7", "/api/v3/runs/7/files/9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.method));
    BencEntity params(BENC_DICT);
    std::string contentType = "application/json";
    std::string body;
    EXPECT_EQ(RestDispatch::Dispatch(c.path, c.method, 0, params, contentType, body, nullptr),
              c.status);
    const BencEntity* runId = params.Find("#run_id");
    if (c.runId == nullptr) {
      EXPECT_EQ(runId, nullptr);
    } else if (runId == nullptr) {
      ADD_FAILURE() << "no #run_id";
    } else {
      EXPECT_EQ(runId->GetString(), c.runId);
    }
    if (c.status != 0 || std::string(c.path).rfind("/api/v3/", 0) == 0) {
      EXPECT_EQ(params.AsDict().GetString("##PATH"), c.pathKey);
      EXPECT_EQ(params.AsDict().GetString("##METHOD"), RestDispatch::MethodName(c.method));
    }
  }
}

TEST_F(RestDispatchTest, ThePathParametersOfTheRequestAreKeptOrReplaced) {
  BencEntity params(BENC_DICT);
  params.InsertString("##PATH", "given");
  params.InsertString("#run_id", "given");
  std::string contentType;
  std::string body;
  EXPECT_EQ(RestDispatch::Dispatch("/api/v3/runs/42", 0, 0, params, contentType, body, nullptr),
            202);
  EXPECT_EQ(params.AsDict().GetString("##PATH"), "given");
  EXPECT_EQ(params.AsDict().GetString("#run_id"), "42");
  EXPECT_EQ(body, "run");
  // The route's user value reaches its handler.
  EXPECT_EQ(RestDispatch::Dispatch("/api/v3/tags", 0, 0, params, contentType, body, nullptr), 203);
  EXPECT_EQ(body, "tags7");
}

TEST(RestDispatchNames, MethodNamesCoverTheirCodesAndNothingElse) {
  const char* const expected[] = {"GET", "HEAD", "POST", "PUT", "", "DELETE", "", "PATCH", "ANY"};
  for (int32_t code = 0; code < 9; ++code)
    EXPECT_STREQ(RestDispatch::MethodName(code), expected[code]);
  EXPECT_STREQ(RestDispatch::MethodName(9), "");
  EXPECT_STREQ(RestDispatch::MethodName(-1), "");
}

TEST(RestDispatchSplit, ASegmentEndsAtASlashOrTheQuery) {
  struct Case {
    const char* text;
    const char* segment;
    const char* rest;
  };
  const Case cases[] = {
      {"runs", "runs", ""},     {"runs/", "runs", ""}, {"runs/42", "runs", "42"},
      {"runs?x=1", "runs", ""}, {"", "", ""},          {"/x", "", "x"},
  };
  for (const Case& c : cases) {
    std::string_view segment;
    std::string_view rest;
    RestDispatch::SplitSegment(c.text, &segment, &rest);
    EXPECT_EQ(segment, c.segment) << c.text;
    EXPECT_EQ(rest, c.rest) << c.text;
  }
}

}  // namespace

/*
 * Pins down how parsed_url splits a text into user information, host, port, path and query, and
 * how it writes them back. The tests read the parts through the getters and compare them, or the
 * text built from them, with what was put in. Calls that add to the query change the list held by
 * the object, so the later steps of PartsAndQuery depend on the earlier ones.
 */
#include "net/util/parsed_url.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"

namespace {

struct UrlCase {
  const char* text;
  bool valid;
  const char* host;
  uint16_t port;
  const char* path;
  const char* written;  // ToString, when valid
};

TEST(parsed_url, ParseTable) {
  // Without a port, https gives 443 and the other schemes here 80. The host goes to lower case for
  // http and https but not for ftp. User information needs a colon: "u:p@host" has the host
  // "host", while "u@host" stays whole as the host. An empty query entry is dropped at the front
  // yet kept in the middle, so "?&a&&b" is written "?a&&b".
  const UrlCase cases[] = {
      {"http://Host.Example:80/p?a&b=1&c==2", true, "host.example", 80, "/p",
       "http://host.example:80/p?a&b=1&c==2"},
      {"https://h/x", true, "h", 443, "/x", "https://h/x"},
      {"HTTPS://H", true, "h", 443, "", "https://h"},
      {"ftp://Host/a", true, "Host", 80, "/a", "ftp://Host/a"},
      {"http://[fe80::1]:8080/x", true, "[fe80::1]", 8080, "/x", "http://[fe80::1]:8080/x"},
      {"http://u:p@host/x", true, "host", 80, "/x", "http://u:p@host/x"},
      {"http://u@host/x", true, "u@host", 80, "/x", "http://u@host/x"},
      {"http://h/p#frag", true, "h", 80, "/p", "http://h/p#frag"},
      {"http://h/p?&a&&b", true, "h", 80, "/p", "http://h/p?a&&b"},
      {"http://h:65535/", true, "h", 65535, "/", "http://h:65535/"},
      {"http://h:0/x", false, "", 0, "", nullptr},
      {"http://h:70000/x", false, "", 0, "", nullptr},
      {"http://h:99999999999999999999/x", false, "", 0, "", nullptr},
      {"http://h:/x", false, "", 0, "", nullptr},
      {"host/x", false, "", 0, "", nullptr},
      {"http://[::ffff:1.2.3.4]/", false, "", 0, "", nullptr},
      {"http://[fe80::1%eth0]/", false, "", 0, "", nullptr},
      {"http://h/a b", false, "", 0, "", nullptr},
  };
  for (const UrlCase& c : cases) {
    const parsed_url url(c.text);
    EXPECT_EQ(url.IsValid(), c.valid) << c.text;
    if (!c.valid) continue;
    EXPECT_EQ(url.GetHost(), c.host) << c.text;
    EXPECT_EQ(url.GetPort(), c.port) << c.text;
    EXPECT_EQ(url.GetPath(), c.path) << c.text;
    EXPECT_EQ(url.ToString(), c.written) << c.text;
  }
}

TEST(parsed_url, PartsAndQuery) {
  const parsed_url url("https://h/x");
  EXPECT_EQ(url.HostAndPort(), "h:443");
  EXPECT_TRUE(url.IsHttps());
  EXPECT_FALSE(url.HasExplicitPort());

  parsed_url query("http://h/p?a&b=1&c==2");
  ASSERT_EQ(query.GetQueryParams().size(), 3u);
  EXPECT_TRUE(query.GetQueryParams()[0].noValue);
  // The entry splits at its first equals sign, so "c==2" has the name c and the value "=2".
  EXPECT_EQ(query.GetQueryParams()[2].value, "=2");
  std::string value = "untouched";
  EXPECT_FALSE(query.GetQueryParam("d", &value, false));
  EXPECT_EQ(value, "untouched");
  // Adding a name already in the list replaces its entry in place, so b stays ahead of c; a new
  // name goes to the end.
  query.AddQueryParam("b", "x y", true);
  query.AddQueryParam("n m", "1", true);
  query.AddQueryFlag("c", false);
  query.AddQueryParam("", "ignored", false);
  EXPECT_EQ(query.PathAndQuery(), "/p?a&b=x%20y&c&n%20m=1");
  EXPECT_TRUE(query.GetQueryParam("b", &value, true));
  EXPECT_EQ(value, "x y");
  // The new path replaces the old one, but its query is appended to the entries already there.
  query.SetPathAndQuery("/q?z=9");
  EXPECT_EQ(query.PathAndQuery(), "/q?a&b=x%20y&c&n%20m=1&z=9");

  const parsed_url user("http://me:secret@h:8080/x");
  EXPECT_EQ(user.GetUserInfo(), "me:secret");
  EXPECT_EQ(user.GetEncodedUserInfo(), "bWU6c2VjcmV0");
  EXPECT_EQ(user.BaseUrl(), "http://me:secret@h:8080/");
  EXPECT_EQ(user.ToLogString(), "http://me:***@h:8080/x");
  EXPECT_EQ(parsed_url("http://h/x").ToLogString(), "http://h/x");
}

TEST(parsed_url, AQueryWithoutPathIsReported) {
  LogCapture capture;
  parsed_url url("http://h");
  url.AddQueryParam("a", "1", false);
  EXPECT_EQ(url.ToString(), "http://h?a=1");
  EXPECT_EQ(capture.Count(), 1u);
}

// A "?" or "#" ends the authority: a host or user information that took
// one (with a port or an "@" after it) would be written out as a query and
// read back as another host, or name a host that the query only mentions.
TEST(parsed_url, AQueryMarkEndsTheAuthority) {
  for (const char* text : {"x://h?q:801&", "x://h#f:80", "x://h?q=a:b@other", "x://h#a:b@other:81",
                           "x://h?c=?\x02:801&@\x02:801&"}) {
    SCOPED_TRACE(text);
    const parsed_url url(text);
    ASSERT_TRUE(url.IsValid());
    // If the authority ran on past the mark, the first text would yield the host "h?q" and the
    // port 801.
    EXPECT_EQ(url.GetHost(), "h");
    EXPECT_EQ(url.GetPort(), 80);
    EXPECT_EQ(url.GetUserInfo(), "");
    const parsed_url again(url.ToString());
    EXPECT_EQ(again.GetHost(), "h");
    EXPECT_EQ(again.GetPort(), 80);
    EXPECT_EQ(again.GetUserInfo(), "");
  }
}

TEST(parsed_url, LongUrlsDoNotExhaustTheStack) {
  // A parser that recursed once for each of these 1,048,576 characters could overflow a thread's
  // stack.
  const std::string path(1 << 20, 'a');
  const parsed_url url("http://h/" + path);
  EXPECT_TRUE(url.IsValid());
  EXPECT_EQ(url.GetPath().size(), path.size() + 1);
  const parsed_url host("http://" + path);
  EXPECT_TRUE(host.IsValid());
  // The space comes last, so it is reached only after a megabyte of valid characters.
  EXPECT_FALSE(parsed_url("http://h/" + path + " ").IsValid());
}

TEST(parsed_url, ParsesOnManyThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      for (int n = 0; n < 200; ++n) {
        // Ports run from 1 to 200, since port 0 would be refused.
        EXPECT_TRUE(parsed_url("http://h:" + std::to_string(n + 1) + "/x").IsValid());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

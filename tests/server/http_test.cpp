// Client addresses behind proxies, address keys, and the rate limiter's
// bound: the parts of the HTTP layer that decide who a request is from.
#include "http.h"

#include <gtest/gtest.h>

namespace pws {
namespace {

// Parses each text as a CIDR range for a trusted-proxy list. A text that does not parse fails the
// test but is left out rather than stopping it, so the remaining rows still run against the ranges
// that did parse.
std::vector<Cidr> ranges(std::initializer_list<const char*> texts) {
  std::vector<Cidr> out;
  for (auto* t : texts) {
    auto c = Cidr::parse(t);
    EXPECT_TRUE(c) << t;
    if (c) out.push_back(*c);
  }
  return out;
}

TEST(ClientAddress, RightMostHopThatIsNoTrustedProxy) {
  auto trusted = ranges({"127.0.0.1", "10.0.0.0/8", "fd00::/8"});
  struct Row {
    const char* name;
    std::string peer;
    std::vector<std::string> forwarded;
    std::string client;
  } rows[] = {
      {"no proxy: the header is the client's own words",
       "198.51.100.7",
       {"1.2.3.4"},
       "198.51.100.7"},
      {"one proxy", "127.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
      {"a spoofed left-most entry", "127.0.0.1", {"1.2.3.4, 203.0.113.5"}, "203.0.113.5"},
      {"a chain of trusted proxies",
       "127.0.0.1",
       {"1.2.3.4, 203.0.113.5, 10.9.8.7"},
       "203.0.113.5"},
      {"headers given twice, in order",
       "127.0.0.1",
       {"1.2.3.4", "203.0.113.5,10.0.0.1"},
       "203.0.113.5"},
      {"only trusted hops: the left-most", "127.0.0.1", {"10.0.0.2, 10.0.0.1"}, "10.0.0.2"},
      {"no header from the proxy", "127.0.0.1", {}, "127.0.0.1"},
      {"IPv6 proxy range", "fd12::1", {"2001:db8::5"}, "2001:db8::5"},
      {"empty hops are skipped", "127.0.0.1", {" , 203.0.113.5 ,"}, "203.0.113.5"},
  };
  // SCOPED_TRACE tags any failure with the row's name.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(client_address(r.peer, r.forwarded, trusted), r.client);
  }
}

// The bad texts are a prefix past 32 or 128 bits, a three-part IPv4 address, a host name, an empty
// prefix and a prefix that is not a number.
TEST(ClientAddress, CidrRangesAndKeys) {
  for (const char* bad :
       {"", "10.0.0.0/33", "::/129", "10.0.0/8", "example.org", "1.2.3.4/", "1.2.3.4/x"}) {
    EXPECT_FALSE(Cidr::parse(bad)) << bad;
  }
  auto net = *Cidr::parse("192.168.4.0/22");
  EXPECT_TRUE(net.contains("192.168.7.255"));
  EXPECT_FALSE(net.contains("192.168.8.0"));
  EXPECT_TRUE(net.contains("::ffff:192.168.5.1")) << "IPv4-mapped counts as IPv4";
  EXPECT_FALSE(net.contains("not an address"));
  EXPECT_TRUE(Cidr::parse("0.0.0.0/0")->contains("8.8.8.8"));
  EXPECT_FALSE(Cidr::parse("0.0.0.0/0")->contains("::1"));

  // IPv4 addresses key as themselves. IPv6 addresses fold to their /64, so any two addresses
  // sharing the first four groups share one key.
  EXPECT_EQ(address_key("203.0.113.5"), "203.0.113.5");
  EXPECT_EQ(address_key("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(address_key("2001:db8:1:2::9"), address_key("2001:db8:1:2:ffff::1"));
  EXPECT_NE(address_key("2001:db8:1:2::9"), address_key("2001:db8:1:3::9"));
  EXPECT_EQ(address_key("::ffff:10.1.2.3"), "10.1.2.3");
}

// 20000 distinct keys go into a limiter built with a bound of 1000, and the map must not grow past
// that bound. Afterwards a fresh key with a limit of 5 still gets exactly five passes before it is
// refused.
TEST(RateLimiter, BucketMapStaysBoundedAndLimitsHold) {
  RateLimiter limiter(1000);
  for (int i = 0; i < 20000; ++i) limiter.allow("k" + std::to_string(i), 5);
  EXPECT_LE(limiter.size(), 1000u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.allow("steady", 5));
  EXPECT_FALSE(limiter.allow("steady", 5));
  EXPECT_TRUE(limiter.allow("anyone", 0)) << "0 is no limit";
}

}  // namespace
}  // namespace pws

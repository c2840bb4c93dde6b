/*
 * Table-driven checks of ParseIP: an accepted text must give its family and exact network-order
 * bytes, a near miss must give nullopt. A second test parses a view cut out of a longer list,
 * where no NUL follows the address.
 */
#include "internal/platform/net/address.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace zelvora::net {
namespace {

TEST(ParseIPTest, ReadsOnlyStrictAddressTexts) {
  struct Case {
    std::string in;
    int family;  // 0: not an address
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {"127.0.0.1", AF_INET, {127, 0, 0, 1}},
      {"0.0.0.0", AF_INET, {0, 0, 0, 0}},
      {"255.255.255.255", AF_INET, {255, 255, 255, 255}},
      {"::1", AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"2001:db8::ff", AF_INET6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}},
      {"::ffff:10.0.0.1", AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}},
      {"127.1", 0, {}},
      {"256.0.0.1", 0, {}},
      {"0x7f.0.0.1", 0, {}},
      {"1.2.3.4 ", 0, {}},
      {"[::1]", 0, {}},
      {"fe80::1%lo", 0, {}},
      {"localhost", 0, {}},
      {"", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseIP(c.in);
    if (c.family == 0) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->family, c.family);
    ASSERT_EQ(got->Size(), c.bytes.size());
    // The array has 16 entries for either family, so only the first Size() are compared.
    EXPECT_EQ(std::vector<unsigned char>(got->bytes.begin(), got->bytes.begin() + got->Size()), c.bytes);
  }
}

TEST(ParseIPTest, ReadsAViewWithoutItsNeighbours) {
  constexpr std::string_view kList = "10.0.0.1,10.0.0.2";
  // Reading on past the view would meet the comma and give nullopt.
  auto got = ParseIP(kList.substr(0, 8));  // "10.0.0.1" without ",10..."
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes[3], 1);
}

}  // namespace
}  // namespace zelvora::net

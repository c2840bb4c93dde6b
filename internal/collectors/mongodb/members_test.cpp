/*
 * Checks how member lists in hello replies are read and bounded, and how many hosts a connection
 * string may name. Helpers build a BSON hello document and wrap it as an OP_MSG or OP_REPLY byte
 * string, so the tests need no server. The resulting bytes go either straight to ListedMembers or
 * through ReplyFraming with a MemberCap attached, while the cap's own test passes it name sets
 * directly. The refusal texts are compared word for word, so rewording one means changing it here
 * too.
 */
#include "internal/collectors/mongodb/members.h"

#include <bson/bson.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "internal/collectors/mongodb/framing_stream.h"
#include "internal/collectors/mongodb/uri.h"

namespace zelvora::collectors::mongodb {
namespace {

// Appends v in little-endian order, the order ReadInt32 decodes; the cast to unsigned keeps the
// shifts free of sign extension.
void PutInt32(std::string& m, int32_t v) {
  for (int i = 0; i < 4; i++) m.push_back(static_cast<char>(static_cast<uint32_t>(v) >> (8 * i)));
}

// A hello reply document whose "hosts" list names `hosts`, plus extra lists.
std::string HelloDoc(const std::vector<std::string>& hosts, const std::vector<std::string>& passives = {},
                     bool arbiterNotString = false) {
  bson_t doc = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&doc, "setName", "rs0");
  // The array must be ended before anything else is appended to doc. Keys are the decimal indexes
  // "0", "1" and so on, as BSON arrays require.
  auto list = [&](const char* key, const std::vector<std::string>& items) {
    bson_t arr;
    bson_append_array_begin(&doc, key, -1, &arr);
    for (size_t i = 0; i < items.size(); i++) {
      const std::string k = std::to_string(i);
      bson_append_utf8(&arr, k.c_str(), -1, items[i].c_str(), -1);
    }
    bson_append_array_end(&doc, &arr);
  };
  list("hosts", hosts);
  if (!passives.empty()) list("passives", passives);
  if (arbiterNotString) {
    bson_t arr;
    bson_append_array_begin(&doc, "arbiters", -1, &arr);
    BSON_APPEND_INT32(&arr, "0", 7);
    bson_append_array_end(&doc, &arr);
  }
  BSON_APPEND_DOUBLE(&doc, "ok", 1);
  // The length is passed because BSON contains zero bytes, and the copy is made before
  // bson_destroy releases the buffer.
  std::string out(reinterpret_cast<const char*>(bson_get_data(&doc)), doc.len);
  bson_destroy(&doc);
  return out;
}

// Places the document at offset 21: a 16-byte header with the opcode at offset 12, four bytes of
// flag bits and one kind byte. The first field counts the whole message, itself included.
std::string OpMsg(const std::string& doc) {
  std::string m;
  PutInt32(m, static_cast<int32_t>(16 + 4 + 1 + doc.size()));
  PutInt32(m, 1);
  PutInt32(m, 1);
  PutInt32(m, 2013);
  PutInt32(m, 0);
  m.push_back('\0');
  return m + doc;
}

// Places the document at offset 36, after the 16-byte header and a 20-byte reply header.
std::string OpReply(const std::string& doc) {
  std::string m;
  PutInt32(m, static_cast<int32_t>(16 + 20 + doc.size()));
  PutInt32(m, 1);
  PutInt32(m, 1);
  PutInt32(m, 1);
  PutInt32(m, 0);
  PutInt32(m, 0);
  PutInt32(m, 0);
  PutInt32(m, 0);
  // The number of documents returned, at offset 32; with 0 here ListedMembers would find no
  // document.
  PutInt32(m, 1);
  return m + doc;
}

std::set<std::string> Listed(const std::string& m) {
  return ListedMembers(reinterpret_cast<const uint8_t*>(m.data()), m.size());
}

// A shorter list is a prefix of a longer one, so Hosts(16) adds exactly six names to Hosts(10).
std::vector<std::string> Hosts(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(fmt::format("m{}.example:27017", i));
  return out;
}

TEST(ListedMembersTest, NamesEveryListedServerAsTheLibraryKeysIt) {
  struct Case {
    const char* name;
    std::string message;
    std::set<std::string> want;
  };
  std::string otherOpcode = OpMsg(HelloDoc({"a:1"}));
  otherOpcode[12] = 1;  // OP_REPLY's opcode over an OP_MSG body: no reply header, so no document there
  otherOpcode[13] = 0;
  const Case cases[] = {
      {"OP_MSG hosts", OpMsg(HelloDoc({"a:1", "b:2"})), {"a:1", "b:2"}},
      {"OP_REPLY hosts", OpReply(HelloDoc({"a:1"})), {"a:1"}},
      {"passives count too", OpMsg(HelloDoc({"a:1"}, {"p:3"})), {"a:1", "p:3"}},
      {"not a string is skipped", OpMsg(HelloDoc({"a:1"}, {}, true)), {"a:1"}},
      {"case and the default port", OpMsg(HelloDoc({"DB.Example", "[::1]", "[::1]:5"})),
       {"db.example:27017", "[::1]:27017", "[::1]:5"}},
      {"one server written twice counts once", OpMsg(HelloDoc({"a:1", "A:1"})), {"a:1"}},
      {"no lists", OpMsg(HelloDoc({})), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Listed(c.message), c.want);
  }
}

TEST(MemberCapTest, AdmitsListsOnlyWhileTheServersWatchedStayWithinTheBound) {
  MemberCap cap;
  for (const auto& h : Hosts(10)) cap.Opened(h);
  // The same ten again add nothing.
  auto same = Hosts(10);
  EXPECT_EQ(cap.Admit({same.begin(), same.end()}), "");
  auto sixteen = Hosts(16);
  EXPECT_EQ(cap.Admit({sixteen.begin(), sixteen.end()}), "");
  // More than 16 names fail on the list's size alone, before the known servers are counted, hence
  // the shorter message.
  auto seventeen = Hosts(17);
  EXPECT_EQ(cap.Admit({seventeen.begin(), seventeen.end()}),
            "server lists 17 members; at most 16 are monitored");
  // Sixteen known: one new name beside them is refused...
  EXPECT_EQ(cap.Admit({"other:1"}),
            "server lists 1 members, 1 of them new beside the 16 known; at most 16 are monitored");
  // ...until the library drops a server.
  cap.Closed("M3.example:27017");
  // Closed lowered "M3" to match the stored name, leaving 15 known, so one new name makes 16 and
  // fits.
  EXPECT_EQ(cap.Admit({"other:1"}), "");
  auto many = Hosts(1500);
  EXPECT_EQ(cap.Admit({many.begin(), many.end()}), "server lists 1500 members; at most 16 are monitored");
}

// The guard refuses the message whose lists pass the bound before a byte
// of it is ready for the library, and lets one within it through whole.
TEST(ReplyFramingMembersTest, RefusesAReplyListingMoreServersThanAreMonitored) {
  struct Case {
    const char* name;
    std::string message;
    std::string wantWhy;  // empty: accepted
  };
  // The last case has 9 hosts and 8 passives: each list is within 16, but their union of 17 is
  // not.
  const Case cases[] = {
      {"sixteen members", OpMsg(HelloDoc(Hosts(16))), ""},
      {"seventeen members", OpMsg(HelloDoc(Hosts(17))), "server lists 17 members; at most 16 are monitored"},
      {"1,500 members in an OP_REPLY", OpReply(HelloDoc(Hosts(1500))),
       "server lists 1500 members; at most 16 are monitored"},
      {"members and passives together", OpMsg(HelloDoc(Hosts(9), {"p1:1", "p2:1", "p3:1", "p4:1", "p5:1", "p6:1", "p7:1", "p8:1"})),
       "server lists 17 members; at most 16 are monitored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cap for each case keeps servers admitted by one from counting against the next;
    // declared before the framing that is given its address, it also outlives it.
    MemberCap cap;
    ReplyFraming framing;
    framing.LimitMembers(&cap);
    const bool ok = framing.Consume(reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size());
    EXPECT_EQ(ok, c.wantWhy.empty());
    EXPECT_EQ(framing.Why(), c.wantWhy);
    EXPECT_EQ(framing.Ready(), c.wantWhy.empty() ? c.message.size() : 0u);
  }
}

TEST(SeedListTest, AStringNamingMoreHostsThanAreMonitoredIsRefused) {
  std::string sixteen = "mongodb://", seventeen;
  for (int i = 0; i < 16; i++) {
    if (i > 0) sixteen += ',';
    sixteen += 'h';
    sixteen += std::to_string(i);
  }
  seventeen = sixteen + ",h16/";
  EXPECT_TRUE(CheckConnectionString(sixteen + "/").has_value());
  auto refused = CheckConnectionString(seventeen);
  // Stops the test here if the string was accepted, since there would be no error to read below.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "error parsing uri: 17 hosts named, at most 16 are monitored");
  // Empty items are no hosts.
  EXPECT_TRUE(CheckConnectionString(sixteen + ",,/").has_value());
}

}  // namespace
}  // namespace zelvora::collectors::mongodb

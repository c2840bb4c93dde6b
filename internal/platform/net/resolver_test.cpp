/*
 * Checks Resolver mostly through a fake lookup that blocks on a shared Gate, so a test decides
 * when, and with what, the "server" answers. The started counter shows whether calls shared a
 * lookup or began their own, and thread counts show what is left behind. Abandoned lookups stay
 * stuck until Open, so tests that leave one behind open the gate before they end. The last test
 * uses the system's own lookup.
 */
#include "internal/platform/net/resolver.h"
#include "tests/support/threads.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <future>

namespace zelvora::net {
namespace {

using namespace std::chrono_literals;

// A lookup that blocks until the test opens the gate, standing in for a DNS
// server that does not answer; it counts how often it was started. Shared,
// because a detached lookup may run on after its resolver is gone.
struct Gate {
  // Guards open. rc and answers are set before a lookup starts and are not changed after that.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int rc = 0;
  std::vector<std::string> answers = {"192.0.2.7"};
  // Atomic, because tests read the counters without mu while lookup threads raise them.
  std::atomic<int> started{0};
  std::atomic<int> finished{0};

  void Open() {
    {
      // Setting open under mu keeps a lookup from missing the notify between its check of open and
      // its wait.
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// The returned function holds the Gate by shared_ptr, so a detached lookup can still use it after
// the test has let go of its own pointer.
Resolver::LookupFn Gated(std::shared_ptr<Gate> g) {
  return [g](const std::string&, const std::string& port, std::vector<Address>& out) {
    // Counted before blocking, so a test can see a lookup that is stuck.
    g->started++;
    std::unique_lock l(g->mu);
    g->cv.wait(l, [&] { return g->open; });
    for (const auto& a : g->answers) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
      inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
      auto* p = reinterpret_cast<const unsigned char*>(&sa);
      out.push_back({std::vector<unsigned char>(p, p + sizeof sa)});
    }
    // Counted while the worker still has to store its result, so a full count does not mean that
    // the thread has ended.
    g->finished++;
    return g->rc;
  };
}

// Waits, generously, for `cond`; true when it held in time.
template <typename F>
bool Eventually(F cond) {
  // Ten seconds is only the limit for failure; a condition that holds returns at the next 5 ms
  // check.
  auto until = Clock::now() + 10s;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Reads the port back out of the sockaddr, where it is kept in network byte order.
int PortOf(const Address& a) {
  if (a.Sockaddr()->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a.Sockaddr())->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(a.Sockaddr())->sin6_port);
}

TEST(ResolverTest, LiteralAddressesAreNeverLookedUp) {
  struct Case {
    std::string host;
    std::string text;
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"2001:db8::1", "2001:db8::1"}, {"10.1.2.3", "10.1.2.3"}};
  auto g = std::make_shared<Gate>();
  Resolver r(Gated(g));
  // Even an ended token does not stop a literal: nothing needs waiting for.
  auto ended = cancel::Token::Root();
  ended.Cancel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = r.Resolve(c.host, "5432", ended);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Text(), c.text);
    EXPECT_EQ(PortOf((*got)[0]), 5432);
    EXPECT_TRUE(IsLiteral(c.host));
  }
  // The fake lookup never ran, so the literals were answered before a worker was needed.
  EXPECT_EQ(g->started, 0);
  // Five parts make no IPv4 address, and the brackets in "[::1]" are not part of the address, so
  // both count as names.
  for (std::string name : {"localhost", "db.example", "", "1.2.3.4.5", "[::1]"}) EXPECT_FALSE(IsLiteral(name)) << name;
}

TEST(ResolverTest, CallsForANameStillBeingLookedUpShareOneLookup) {
  auto g = std::make_shared<Gate>();
  Resolver r(Gated(g));
  auto root = cancel::Token::Root();

  // The first caller gives up; its lookup runs on.
  auto first = r.Resolve("db.example", "5432", root, Clock::now() + 50ms);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, LookupFail::kTimeout);
  EXPECT_EQ(first.error().message, "lookup db.example: i/o timeout");
  // Taken while the abandoned lookup is still blocked, so its thread is in the count.
  const size_t threadsWithOne = testsupport::ThreadCount();

  // Two more callers, at once, attach to it instead of starting their own.
  auto call = [&] { return r.Resolve("db.example", "5432", root, Clock::now() + 10s); };
  auto second = std::async(std::launch::async, call);
  auto third = std::async(std::launch::async, call);
  // Gives both calls time to get into Resolve; a lookup of their own would show in started by
  // then.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(g->started, 1);
  EXPECT_LE(testsupport::ThreadCount(), threadsWithOne + 2) << "the two callers' own threads and no other";
  // Another port is another lookup.
  auto otherPort = std::async(std::launch::async, [&] { return r.Resolve("db.example", "6432", root, Clock::now() + 10s); });
  // Waits for the second lookup to be running before the gate opens, so both ports are in flight
  // together.
  ASSERT_TRUE(Eventually([&] { return g->started == 2; }));

  g->Open();
  for (auto* f : {&second, &third}) {
    auto got = f->get();
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Text(), "192.0.2.7");
    EXPECT_EQ(PortOf((*got)[0]), 5432);
  }
  auto other = otherPort.get();
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(PortOf((*other)[0]), 6432);
  EXPECT_EQ(g->started, 2);

  // Once the shared lookup has ended, the next call asks again: an answer is
  // never kept beyond the callers that waited for it.
  auto later = r.Resolve("db.example", "5432", root, Clock::now() + 10s);
  ASSERT_TRUE(later) << later.error().message;
  // One lookup for port 5432, one for 6432, and this new one for 5432 make three. The gate is
  // still open, so it answers without blocking.
  EXPECT_EQ(g->started, 3);
}

TEST(ResolverTest, TokenEndsTheWaitForASilentLookup) {
  struct Case {
    std::string name;
    std::function<cancel::Token()> token;
    Clock::duration cancelAfter;  // zero: not cancelled explicitly
    LookupFail want;
    std::string message;
  };
  const Case cases[] = {
      {"deadline", [] { return cancel::Token::WithTimeout(cancel::Token::Root(), 200ms); }, {}, LookupFail::kDeadline,
       "lookup silent.example: context deadline exceeded"},
      {"cancellation", [] { return cancel::Token::Root(); }, 200ms, LookupFail::kCancelled,
       "lookup silent.example: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = std::make_shared<Gate>();
    auto took = Clock::duration{};
    {
      // Lives in an inner block, so that its destructor runs Close while the lookup is still
      // stuck.
      Resolver r(Gated(g));
      // Made just before the timing starts, so the 200 ms deadline does not run down during the
      // setup.
      auto token = c.token();
      std::thread canceller;
      if (c.cancelAfter > Clock::duration::zero()) {
        canceller = std::thread([&] {
          std::this_thread::sleep_for(c.cancelAfter);
          token.Cancel();
        });
      }
      auto start = Clock::now();
      auto got = r.Resolve("silent.example", "5432", token);
      took = Clock::now() - start;
      // Joined before the first assertion that can leave the test: destroying a joinable thread
      // would end the process, and the canceller uses token by reference.
      if (canceller.joinable()) canceller.join();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.want);
      EXPECT_EQ(got.error().message, c.message);
      // The token ends after about 200 ms, and 150 leaves slack below that. The gate is still
      // shut, so a return within 3 s can only come from the token.
      EXPECT_GE(took, 150ms);
      EXPECT_LT(took, 3s);
      // An ended token fails at once, without a second lookup.
      auto again = r.Resolve("silent.example", "5432", token);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind, c.want);
      // The second call attached to the lookup that was still stuck, so the count stays at one.
      EXPECT_EQ(g->started, 1);
    }
    // The resolver is gone with its lookup still stuck; the lookup may end
    // later without touching it.
    g->Open();
    // The lookup's thread was detached by then, so its end can only be seen through the gate.
    EXPECT_TRUE(Eventually([&] { return g->finished == 1; }));
  }
}

TEST(ResolverTest, FailedLookupsSayWhy) {
  struct Case {
    std::string name;
    int rc;
    std::vector<std::string> answers;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no such name", EAI_NONAME, {}, std::string("lookup db.example: ") + ::gai_strerror(EAI_NONAME)},
      {"temporary failure", EAI_AGAIN, {}, std::string("lookup db.example: ") + ::gai_strerror(EAI_AGAIN)},
      {"answer without addresses", 0, {}, "lookup db.example: no addresses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = std::make_shared<Gate>();
    // Set before the gate opens and before the resolver exists, so the lookup's thread sees the
    // final values.
    g->rc = c.rc;
    g->answers = c.answers;
    g->Open();
    Resolver r(Gated(g));
    auto got = r.Resolve("db.example", "5432", cancel::Token::Root(), Clock::now() + 10s);
    ASSERT_FALSE(got);
    // A temporary failure such as EAI_AGAIN has the same kind as an unknown name; only the message
    // tells them apart.
    EXPECT_EQ(got.error().kind, LookupFail::kNotFound);
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(ResolverTest, CloseLeavesNoThreadOnceStuckLookupsEnd) {
  // Taken before the resolver starts a thread, so the final count can be compared with it.
  const size_t before = testsupport::ThreadBaseline();
  auto g = std::make_shared<Gate>();
  Resolver r(Gated(g));
  for (std::string name : {"a.example", "b.example"}) {
    // Two names make two lookups. Each call gives up after 20 ms and leaves its thread blocked on
    // the gate.
    auto got = r.Resolve(name, "1", cancel::Token::Root(), Clock::now() + 20ms);
    ASSERT_FALSE(got);
  }
  // A call can time out before its new thread has reached the fake lookup, so the count is polled.
  ASSERT_TRUE(Eventually([&] { return g->started == 2; }));
  EXPECT_GE(testsupport::ThreadCount(), before + 2);
  // Returns although both lookups are stuck, because it detaches running threads instead of
  // joining them.
  r.Close();
  auto after = r.Resolve("c.example", "1", cancel::Token::Root(), Clock::now() + 10s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, LookupFail::kSystem);
  EXPECT_EQ(g->started, 2) << "a closed resolver starts no lookup";
  g->Open();
  // Detached threads cannot be joined, so the test polls until the thread count is back to where
  // it began.
  EXPECT_TRUE(Eventually([&] { return testsupport::ThreadCount() <= before; }))
      << testsupport::ThreadCount() << " threads, " << before << " before";
}

TEST(ResolverTest, SystemLookupFindsLocalhost) {
  Resolver r;
  auto got = r.Resolve("localhost", "5432", cancel::Token::WithTimeout(cancel::Token::Root(), 10s));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_FALSE(got->empty());
  for (const auto& a : *got) {
    // Which loopback addresses come back, and how many, depends on the system's configuration, so
    // either family is accepted.
    EXPECT_TRUE(a.Text().starts_with("127.") || a.Text() == "::1") << a.Text();
    EXPECT_EQ(PortOf(a), 5432);
  }
}

}  // namespace
}  // namespace zelvora::net

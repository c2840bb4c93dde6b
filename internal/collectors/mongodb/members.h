// The bound on how many servers one MongoDB monitor watches. The client
// library gives every server it knows of a monitoring thread (two, once the
// server streams its state) and a description of its own, and it learns of
// servers from the seed list, from a +srv string's SRV answer and from the
// member lists in every hello reply, all of which a server chooses: a reply
// listing 1,500 members made 1,500 threads. So the seed list and the SRV
// answer are cut to kMaxMembers, and a hello reply whose lists would take
// the servers watched past it is refused before the library reads it, which
// then treats that server as unreachable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace zelvora::collectors::mongodb {

// Seed list plus discovered members, each with its monitor. A replica set
// has at most 7 voting members; 16 leaves room for non-voting ones.
inline constexpr size_t kMaxMembers = 16;

// The servers a whole reply message (its 16-byte header included, its
// layout already checked, see wire_layout.h) names in its "hosts",
// "passives" and "arbiters" lists, as the library would write them ("name:port"
// in lower case, 27017 where no port is given). Empty for a message that is
// not an OP_MSG or OP_REPLY, or whose document has no such list.
[[nodiscard]] std::set<std::string> ListedMembers(const uint8_t* message, size_t length);

// The servers one monitor watches or has let a reply name. Safe to call from
// any thread: the library's monitoring threads read replies side by side.
class MemberCap {
 public:
  // A server the library has started to watch, and one it dropped.
  void Opened(std::string_view hostAndPort);
  void Closed(std::string_view hostAndPort);

  // Takes the members one reply lists. Empty when they fit beside the
  // servers already known, which then include them; otherwise why the reply
  // is refused: "server lists 1500 members; at most 16 are monitored".
  [[nodiscard]] std::string Admit(const std::set<std::string>& listed);

 private:
  std::mutex mu_;
  std::set<std::string> known_;  // guarded by mu_
};

}  // namespace zelvora::collectors::mongodb

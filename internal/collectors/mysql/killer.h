// Stops, on the server, statements this client abandoned. A statement cut at
// its deadline goes on running on the server after its connection is
// dropped: the server notices a closed client only when it next writes to
// it, which a statement holding a lock or sleeping never does. So each one
// is named here by its connection's id, and a helper thread sends
// "KILL QUERY <id>" over a short-lived connection of its own.
//
// Until the server has confirmed the kill, no new statement may start
// (Clear): a monitor then never has more than one statement running on the
// server, however slow the server is to answer. A confirmation is the kill's
// success, or the server no longer knowing the id (the connection has ended,
// or the server restarted).
//
// At most one attempt is under way per Killer. An attempt is bounded by its
// own limit, except for a name lookup, which no deadline reaches: an attempt
// stuck there past its limit is abandoned and counted, and no other attempt
// starts while it runs. The helper holds only shared state, so destroying the
// Killer never pulls anything from under it. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/platform/cancel/cancel.h"
#include "internal/platform/result/result.h"

namespace zelvora::collectors::mysql {

namespace detail {
struct KillState;
}

class Killer {
 public:
  // Sends the kill for connection `id` under `token`; succeeds when the server
  // confirmed it. Runs on the helper thread; must return soon after `token`
  // ends, apart from a name lookup.
  using SendFn = std::function<Status(const cancel::Token& token, uint64_t id)>;

  struct Stats {
    uint64_t attempts = 0;   // attempts started
    uint64_t confirmed = 0;  // ids whose kill the server confirmed
    uint64_t failed = 0;     // attempts that ended without confirming every id
    uint64_t stuck = 0;      // attempts given up on while still running past their limit
  };

  // `limit` bounds each attempt, its connecting and logging in included.
  Killer(SendFn send, std::chrono::milliseconds limit);
  // Lets an attempt under way run until its limit, then abandons it.
  ~Killer();
  Killer(const Killer&) = delete;
  Killer& operator=(const Killer&) = delete;

  // The statement on connection `id` may still be running on the server:
  // starts an attempt to stop it unless one is under way (which then sends
  // this one too). Returns at once.
  void Abandoned(uint64_t id);

  // Succeeds when no abandoned statement may still be running, waiting under
  // `token` for an attempt under way and starting one more when the last
  // failed. `currentID` is the id of the connection about to run a statement:
  // ids at or above it belong to a server that has restarted since (the
  // server counts ids up from its start), whose statements ended with it.
  // Fails with "KILL QUERY <id>: <why>" naming the first id not confirmed.
  [[nodiscard]] Status Clear(const cancel::Token& token, uint64_t currentID);

  [[nodiscard]] Stats GetStats() const;

 private:
  std::shared_ptr<detail::KillState> s_;
};

}  // namespace zelvora::collectors::mysql

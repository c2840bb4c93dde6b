// A scripted SQL peer for tests: connections that answer each statement
// text from a script, honour the statement's token the way a driver must,
// and let a test count what the Pool did with them (connects, connections
// alive at once, statements sent in order).
//
// The Peer is shared by its connector and every connection made from it, so
// connections the Pool still holds may outlive the test's own handle.
// Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/collectors/sql/sqlpool.h"
#include "internal/platform/cancel/cancel.h"

namespace zelvora::sqltest {

using Clock = cancel::Clock;
using RowList = std::vector<std::vector<sqlpool::Value>>;

// What the peer does with one statement text.
struct Answer {
  RowList rows;
  std::optional<std::string> error;           // the statement fails before any row
  std::optional<std::string> errorAfterRows;  // reading fails once the rows are read
  bool breaksConn = false;                    // the failure leaves the connection unusable
  Clock::duration delay{};                    // the answer is held this long; the token cuts it
};

[[nodiscard]] Answer RowsOf(RowList rows);
[[nodiscard]] Answer Failing(std::string error, bool breaks = false);
[[nodiscard]] Answer RowsThenError(RowList rows, std::string error, bool breaks = false);
// One row "1", after `delay`.
[[nodiscard]] Answer Held(Clock::duration delay);

class Peer {
 public:
  // A connector for this peer; each Connect waits the connect delay under
  // its token, or fails with "connection refused" while refusing.
  [[nodiscard]] static std::unique_ptr<sqlpool::Connector> NewConnector(std::shared_ptr<Peer> peer);

  // A statement without an answer fails with "no answer for <statement>".
  void SetAnswer(std::string_view statement, Answer answer);
  void SetConnectDelay(Clock::duration d);
  // How long closing a connection takes, as one talking to its peer does.
  void SetCloseDelay(Clock::duration d);
  void SetRefusing(bool refusing);
  // The peer restarted: every connection made before answers Alive() false.
  void Restart();

  [[nodiscard]] std::vector<std::string> Sent() const;  // every statement, in the order received
  [[nodiscard]] int Connects() const;                   // successful connects
  [[nodiscard]] int Live() const;                       // connections not yet destroyed
  [[nodiscard]] int MaxLive() const;                    // most connections alive at once

 private:
  friend class ScriptedConn;
  friend class ScriptedConnector;

  [[nodiscard]] Answer AnswerFor(std::string_view statement);

  mutable std::mutex mu_;
  std::map<std::string, Answer, std::less<>> answers_;  // guarded by mu_
  std::vector<std::string> sent_;                       // guarded by mu_
  Clock::duration connectDelay_{};                      // guarded by mu_
  Clock::duration closeDelay_{};                        // guarded by mu_
  bool refusing_ = false;                               // guarded by mu_
  int generation_ = 0;                                  // guarded by mu_: bumped by Restart
  int connects_ = 0;                                    // guarded by mu_
  int live_ = 0;                                        // guarded by mu_
  int maxLive_ = 0;                                     // guarded by mu_
};

}  // namespace zelvora::sqltest

/*
 * Plays the server end of an SQL connection from a table of answers keyed by statement text. The
 * Pool gets a connector, the connector makes connections, and they share one Peer whose mutex
 * guards the script and the counters. Query copies its answer out under that lock, so replacing a
 * script entry later does not disturb a result being read. Connect, answer and close delays are
 * waited out with the lock released, so one slow connection does not stall the others.
 */
#include "internal/collectors/sql/scripted_conn.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace zelvora::sqltest {

Answer RowsOf(RowList rows) {
  Answer a;
  a.rows = std::move(rows);
  return a;
}

Answer Failing(std::string error, bool breaks) {
  Answer a;
  a.error = std::move(error);
  a.breaksConn = breaks;
  return a;
}

Answer RowsThenError(RowList rows, std::string error, bool breaks) {
  Answer a;
  a.rows = std::move(rows);
  a.errorAfterRows = std::move(error);
  a.breaksConn = breaks;
  return a;
}

Answer Held(Clock::duration delay) {
  Answer a;
  a.rows = {{"1"}};
  a.delay = delay;
  return a;
}

class ScriptedConn final : public sqlpool::Conn {
 public:
  ScriptedConn(std::shared_ptr<Peer> peer, int generation) : peer_(std::move(peer)), generation_(generation) {
    std::lock_guard lock(peer_->mu_);
    peer_->live_++;
    peer_->maxLive_ = std::max(peer_->maxLive_, peer_->live_);
  }
  // Copies the delay under the lock, sleeps without it, then lowers the count, so Live() still
  // includes a connection that is busy closing.
  ~ScriptedConn() override {
    Clock::duration delay;
    {
      std::lock_guard lock(peer_->mu_);
      delay = peer_->closeDelay_;
    }
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(peer_->mu_);
    peer_->live_--;
  }
  ScriptedConn(const ScriptedConn&) = delete;
  ScriptedConn& operator=(const ScriptedConn&) = delete;

  Status Query(const cancel::Token& token, std::string_view statement) override {
    // Checked before AnswerFor, so a statement whose token has already ended is not logged in
    // sent_ and leaves the connection reusable.
    if (token.Cancelled()) return Err(token.Reason());
    Answer a = peer_->AnswerFor(statement);
    // A true result from WaitFor means the token ended first. The answer is then still owed, so
    // the connection must not serve another statement.
    if (a.delay > Clock::duration::zero() && token.WaitFor(a.delay)) {
      broken_ = true;
      return Err(token.Reason());
    }
    if (a.error) {
      broken_ = a.breaksConn;
      return Err(*a.error);
    }
    pending_ = std::move(a.rows);
    next_ = 0;
    tailError_ = std::move(a.errorAfterRows);
    tailBreaks_ = a.breaksConn;
    return {};
  }

  Result<bool> NextRow(const cancel::Token& token, std::vector<sqlpool::Value>& row) override {
    // Unlike in Query, a result is already under way here, so ending early marks the connection
    // broken and Rows::Close has it discarded.
    if (token.Cancelled()) {
      broken_ = true;
      return Err(token.Reason());
    }
    if (next_ < pending_.size()) {
      row = pending_[next_++];
      return true;
    }
    if (tailError_) {
      broken_ = tailBreaks_;
      // The exchange clears the error, so it is reported once and a further call answers false;
      // broken_ keeps its value.
      return Err(*std::exchange(tailError_, std::nullopt));
    }
    return false;
  }

  bool Reusable() const override { return !broken_; }

  bool Alive() override {
    std::lock_guard lock(peer_->mu_);
    return peer_->generation_ == generation_;
  }

 private:
  std::shared_ptr<Peer> peer_;
  const int generation_;  // the peer's generation when this was made
  bool broken_ = false;
  RowList pending_;
  size_t next_ = 0;
  std::optional<std::string> tailError_;
  bool tailBreaks_ = false;
};

class ScriptedConnector final : public sqlpool::Connector {
 public:
  explicit ScriptedConnector(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}

  Result<std::unique_ptr<sqlpool::Conn>> Connect(const cancel::Token& token) override {
    Clock::duration delay;
    int generation;
    {
      std::lock_guard lock(peer_->mu_);
      if (peer_->refusing_) return Err("connection refused");
      delay = peer_->connectDelay_;
      // Read before the delay: a Restart() during the wait makes the new connection answer Alive()
      // false from the start.
      generation = peer_->generation_;
    }
    if (delay > Clock::duration::zero() && token.WaitFor(delay)) return Err(token.Reason());
    {
      std::lock_guard lock(peer_->mu_);
      peer_->connects_++;
    }
    // Built after the lock is released, because the ScriptedConn constructor locks the same
    // non-recursive mutex.
    return std::unique_ptr<sqlpool::Conn>(std::make_unique<ScriptedConn>(peer_, generation));
  }

 private:
  std::shared_ptr<Peer> peer_;
};

std::unique_ptr<sqlpool::Connector> Peer::NewConnector(std::shared_ptr<Peer> peer) {
  return std::make_unique<ScriptedConnector>(std::move(peer));
}

Answer Peer::AnswerFor(std::string_view statement) {
  std::lock_guard lock(mu_);
  // Logged before the lookup, so statements without an answer show up in Sent() too.
  sent_.emplace_back(statement);
  auto it = answers_.find(statement);
  if (it == answers_.end()) return Failing("no answer for " + std::string(statement));
  return it->second;
}

void Peer::SetAnswer(std::string_view statement, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[std::string(statement)] = std::move(answer);
}

void Peer::SetConnectDelay(Clock::duration d) {
  std::lock_guard lock(mu_);
  connectDelay_ = d;
}

void Peer::SetCloseDelay(Clock::duration d) {
  std::lock_guard lock(mu_);
  closeDelay_ = d;
}

void Peer::SetRefusing(bool refusing) {
  std::lock_guard lock(mu_);
  refusing_ = refusing;
}

void Peer::Restart() {
  std::lock_guard lock(mu_);
  generation_++;
}

std::vector<std::string> Peer::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

int Peer::Connects() const {
  std::lock_guard lock(mu_);
  return connects_;
}

int Peer::Live() const {
  std::lock_guard lock(mu_);
  return live_;
}

int Peer::MaxLive() const {
  std::lock_guard lock(mu_);
  return maxLive_;
}

}  // namespace zelvora::sqltest

// A Connector that runs another Connector's Connect on a helper thread, so
// the caller's token bounds opening a connection even where the inner call
// blocks out of any token's reach: client libraries that resolve the host
// name inside their connect step (glibc's lookup has no deadline and can take
// tens of seconds against a DNS server that never answers).
//
// The caller waits for the helper until its token ends and then abandons it.
// An abandoned helper finishes on its own: the inner Connect gets the same
// token, so once its blocking step returns it fails at once, and whatever it
// made is closed on the helper thread. The helper holds only shared state,
// never this object, so destroying the connector (closing the pool) neither
// waits for it nor pulls anything from under it.
//
// Connections are opened one at a time: a Connect that finds a helper still
// running, its own or an abandoned one, waits for that helper under its own
// token and starts the next only once it has ended. However long the blocking
// step hangs, at most one helper thread exists per connector, and a
// connection being abandoned is closed before its replacement is dialled.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/collectors/sql/sqlpool.h"

namespace zelvora::sqlpool {

namespace detail {
struct Opening;
}

class HelperConnector final : public Connector {
 public:
  // Says what the inner Connect is busy with at the moment ("lookup
  // db.example"); called from the waiting caller's thread while a helper runs,
  // so it must read only state it guards itself.
  using StepFn = std::function<std::string()>;

  // `inner` must return soon after the token it is given ends, apart from
  // steps it cannot interrupt; it is shared with helpers that outlive this.
  // A caller that gives up on a helper fails with "<step>: <token's reason>"
  // when `step` is given and names one, so the reason shows where opening
  // stuck; otherwise with the token's reason alone.
  explicit HelperConnector(std::shared_ptr<Connector> inner, StepFn step = {});
  // Waits for no helper.
  ~HelperConnector() override = default;
  HelperConnector(const HelperConnector&) = delete;
  HelperConnector& operator=(const HelperConnector&) = delete;

  [[nodiscard]] Result<std::unique_ptr<Conn>> Connect(const cancel::Token& token) override;

 private:
  // The reason for giving up on a helper that has not ended.
  [[nodiscard]] std::string GaveUp(const cancel::Token& token) const;

  const std::shared_ptr<Connector> inner_;
  const StepFn step_;
  std::mutex mu_;
  std::shared_ptr<detail::Opening> latest_;  // guarded by mu_: the most recent helper's state
};

}  // namespace zelvora::sqlpool

/*
 * Runs, sets and clears the target under one non-recursive mutex, so ending a connection waits out
 * a running target, which must not itself re-enter the trigger.
 */
#include "internal/agent/reload_trigger.h"

#include <utility>

namespace zelvora::agent {

void ReloadTrigger::Request() {
  std::lock_guard lock(mu_);
  if (target_) target_();
}

ReloadTrigger::Connection ReloadTrigger::Connect(std::function<void()> target) {
  std::lock_guard lock(mu_);
  target_ = std::move(target);
  return Connection(this);
}

ReloadTrigger::Connection::~Connection() {
  if (trigger_ == nullptr) return;
  std::lock_guard lock(trigger_->mu_);
  trigger_->target_ = nullptr;
}

}  // namespace zelvora::agent

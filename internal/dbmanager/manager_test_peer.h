// Test-only access to a Manager's reload and swap, which the watcher thread
// otherwise drives on its own schedule: tests call them step by step.
#pragma once

#include <utility>
#include <vector>

#include "internal/dbmanager/manager.h"

namespace zelvora::dbmanager {

class ManagerTestPeer {
 public:
  explicit ManagerTestPeer(Manager& manager) : manager_(manager) {}

  void Reload(const cancel::Token& token = cancel::Token::Root()) { manager_.Reload(token); }
  void Swap(std::vector<CollectorPtr> list) { manager_.Swap(std::move(list)); }

 private:
  Manager& manager_;
};

}  // namespace zelvora::dbmanager

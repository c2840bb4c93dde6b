// Where the agent's status goes once a tick: the status file, rewritten
// whole when something in it changed, and the service manager's status line,
// sent when the summary changed. Neither is touched on a tick where nothing
// changed.
#pragma once

#include <string>

#include "internal/platform/notify/notify.h"
#include "internal/status/status.h"

namespace zelvora::agent {

class StatusOutlet {
 public:
  // `path` empty: no file. `notifier` null: no status line. The notifier
  // must outlive the outlet.
  StatusOutlet(std::string path, const notify::Notifier* notifier);
  StatusOutlet(const StatusOutlet&) = delete;
  StatusOutlet& operator=(const StatusOutlet&) = delete;

  // Writes out what changed in `tracker` since the last call, then marks it
  // written. A file that cannot be written is said once per distinct reason
  // on the log; the agent goes on without it.
  void Publish(status::Tracker& tracker);

 private:
  std::string path_;
  const notify::Notifier* notifier_;
  std::string lastSummary_;  // the last one sent to the service manager
  std::string lastFailure_;  // the last reason the file could not be written
};

}  // namespace zelvora::agent

// The zelvora executable: the db command when the first argument is "db",
// the one-shot check when it is "check", the running agent's status when it
// is "status", the version report for "version" or "--version", the
// monitoring agent otherwise.
#include <malloc.h>
#include <sys/prctl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/agent/check_command.h"
#include "cmd/agent/db_command.h"
#include "cmd/agent/signals.h"
#include "cmd/agent/status_command.h"
#include "cmd/agent/version_command.h"
#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/dbmanager/registry.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/http/client.h"
#include "internal/platform/log/log.h"
#include "internal/platform/notify/notify.h"
#include "internal/platform/text/errno_text.h"

namespace {

// A command's status once its output is flushed. With SIGPIPE ignored, a
// reader that went away (`zelvora db list | head -c1`) shows as a failed
// write: that is said and the command fails, rather than ending 0 with its
// output lost.
int FlushedStatus(int status) {
  // errno is the failed write's, whether it failed here or in the command's
  // own flush just before it returned.
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  const int err = errno != 0 ? errno : EIO;
  zelvora::log::Printf("write standard output: {}", zelvora::text::LowerReason(err));
  return status == 0 ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelvora;
  // The process comes to hold the API token and monitors' passwords: no core
  // dump may carry them to disk, and no other process of the same user may
  // read them through ptrace or /proc/PID/mem.
  ::prctl(PR_SET_DUMPABLE, 0);
  // Passes, builds and closes run on threads of their own; glibc gives each
  // new thread that finds the arenas busy an arena of its own (up to eight
  // per processor), and memory freed into one is rarely reused by another, so
  // under a churning monitor list RSS crept by megabytes an hour. Two arenas
  // hold it flat; the agent allocates little, so the contention costs nothing
  // measurable. Set before any thread exists.
  ::mallopt(M_ARENA_MAX, 2);
  IgnoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "db") {
    return FlushedStatus(RunDBCommand(std::vector<std::string>(args.begin() + 1, args.end())));
  }
  if (!args.empty() && (args[0] == "version" || args[0] == "--version")) {
    return FlushedStatus(versioncmd::RunCommand());
  }
  if (!args.empty() && args[0] == "check") {
    return FlushedStatus(
        check::RunCommand(argc > 0 ? argv[0] : "zelvora", std::vector<std::string>(args.begin() + 1, args.end())));
  }
  if (!args.empty() && args[0] == "status") {
    return FlushedStatus(statuscmd::RunCommand(argc > 0 ? argv[0] : "zelvora",
                                               std::vector<std::string>(args.begin() + 1, args.end())));
  }

  // From here on a shutdown or reload signal is held for the watcher instead
  // of killing the process, however early it arrives; this mask (and the
  // ignored signals) are inherited by every thread started later.
  IgnoreUnusedSignals();
  BlockWatchedSignals();

  // The environment is checked before the options: even -h needs a valid one.
  auto loaded = config::Load();
  if (!loaded) log::Fatalf("configuration error: {}", loaded.error().message);
  config::Config cfg = std::move(*loaded);

  flags::FlagSet options(argc > 0 ? argv[0] : "zelvora");
  options.String("db-config", &cfg.dbConfigPath, cfg.dbConfigPath,
                 "path to databases.json (default /etc/zelvora/databases.json, or $ZELVORA_DB_CONFIG)");
  options.Epilogue(
      "\nOther commands:\n"
      "  zelvora db add|remove|list ...   edit the monitor list\n"
      "  zelvora check [-json] [-deliver] [-env-file PATH] [-db-config PATH]\n"
      "                                   one pass of the host and every monitor, printed with the reasons\n"
      "                                   of failures and the payload, instead of delivered\n"
      "  zelvora status [--json] [--status-file PATH]\n"
      "                                   how the running agent is doing, from its status file; exits\n"
      "                                   0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN\n"
      "  zelvora version                  the version, the build id and which engines can load here\n");
  if (auto status = flags::ParseCommandLine(options, args)) return *status;

  // Process-wide library set-up must come before any thread starts.
  dbmanager::TakeEnvironments();
  http::GlobalInit();

  // Opened before any thread starts; inert outside a service that asked for it.
  const notify::Notifier notifier = notify::Notifier::FromEnvironment();
  cancel::Token root = cancel::Token::Root();
  // Made before the watcher and dropped after it: SIGHUP may come at any
  // time, and reaches the manager only while Run has it connected.
  agent::ReloadTrigger reloads;
  {
    SignalWatcher signals(root, [&reloads] { reloads.Request(); });
#ifdef ZELVORA_SOAK
    // bench/soak's build: every period shortened, and each step's duration
    // logged so the script can hold it against its bound.
    agent::Options soak;
    soak.tick = std::chrono::seconds(1);
    soak.window = std::chrono::seconds(10);
    soak.reload = std::chrono::seconds(2);
    soak.observe = [](std::string_view step, std::chrono::steady_clock::duration took) {
      log::Printf("soak: {} took {} ms", step, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    };
    soak.reloads = &reloads;
    soak.notifier = &notifier;
    agent::Run(root, cfg, std::move(soak));
#else
    agent::Options options;
    options.reloads = &reloads;
    options.notifier = &notifier;
    agent::Run(root, cfg, std::move(options));
#endif
    root.Cancel();
  }
  return 0;
}

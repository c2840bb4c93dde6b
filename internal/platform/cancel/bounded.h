// Work that must not hold its caller past a deadline but cannot be
// interrupted (a call into a library with no limit of its own): it runs on a
// thread of its own, and a caller that stops waiting leaves it to finish
// alone.
#pragma once

#include <functional>

#include "internal/platform/cancel/cancel.h"
#include "internal/platform/result/result.h"

namespace zelvora::cancel {

// Runs `work` on a new thread and waits for it until `until` ends (its
// deadline, or a cancellation, which ends the wait at once). True when it
// finished in time. Otherwise the thread carries on alone, so `work` must own
// everything it touches (capture shared state by shared_ptr, never a
// caller's reference). When no thread can be started (a pids or thread
// limit), `work` is not run and the error holds the system's words, kind
// kUnavailable.
//
// A thread left running may still be inside a library whose process-wide
// state is freed when the process ends, so the end of the process (the
// destruction of statics after main returns or exit) waits for every such
// thread, up to 1 s, and detaches those still running then.
[[nodiscard]] Result<bool> RunBounded(std::function<void()> work, const Token& until);
// The same, waiting until `deadline` only.
[[nodiscard]] Result<bool> RunBounded(std::function<void()> work, Clock::time_point deadline);

}  // namespace zelvora::cancel

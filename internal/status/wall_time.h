// Texts of wall-clock times for the status document and its readers: the
// file carries UTC to the second, operators read their local time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/status/status.h"

namespace zelvora::status {

// "2027-01-02T22:01:54Z": UTC, the fraction of the second dropped.
[[nodiscard]] std::string FormatRFC3339(WallTime t);
// The form above, and only it (a "Z", no fraction, no offset); none for any
// other text or a date that does not exist.
[[nodiscard]] std::optional<WallTime> ParseRFC3339(std::string_view s);

// "13:07:42" in the process's local time zone.
[[nodiscard]] std::string LocalClock(WallTime t);
// "2027-01-02 13:07:42" in the process's local time zone.
[[nodiscard]] std::string LocalDateTime(WallTime t);

}  // namespace zelvora::status

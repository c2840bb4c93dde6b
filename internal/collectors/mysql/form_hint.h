// What to write instead, for a MySQL connection string that did not parse
// because it is in another form: a URL ("mysql://user:pw@host:3306/db"),
// another engine's key=value settings ("host=db user=app"), or a bare
// address where tcp() is wanted ("user:pw@db:3306/app"). The parser's own
// error stays as it is (the log shows it alone); the hint goes beside it
// where an operator reads reasons. A hint never quotes the string, so it
// holds no password.
#pragma once

#include <string>
#include <string_view>

namespace zelvora::collectors::mysql {

// The form every hint shows.
inline constexpr std::string_view kExpectedForm = "user:password@tcp(host:port)/db";

// The hint for `dsn`, or empty when it is in no other form we know of.
[[nodiscard]] std::string FormHint(std::string_view dsn);

}  // namespace zelvora::collectors::mysql

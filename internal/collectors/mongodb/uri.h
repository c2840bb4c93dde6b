// The agent's own reading of MongoDB connection strings, ahead of the client
// library. The library accepts some strings the agent must refuse (a second
// "@"), refuses some it must accept (";" separators, empty option items) and
// words its complaints its own way, so the string is checked here first and
// the library is handed what passed.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/result/result.h"

namespace zelvora::collectors::mongodb {

// The checks the agent applies before the client library sees the string,
// with the agent's own error texts: its syntax ("error parsing uri: ..."),
// the credentials and host count ("error validating uri: ..."), and a few
// settings the library would only trip over once connected (read preference
// mode, authentication mechanism, pool sizes, readable TLS files). On success
// returns the string as the library should read it: empty host and option
// items left out and the options rejoined by "&" (the library knows neither
// ";" separators nor empty items).
[[nodiscard]] Result<std::string> CheckConnectionString(std::string_view url);

// "error parsing uri: <what>": the text of every failure to read the string,
// the agent's own and the library's (a seed-list lookup included).
[[nodiscard]] tl::unexpected<Error> ParseError(std::string_view what);

}  // namespace zelvora::collectors::mongodb

// The connection strings operators write for Redis monitors: redis://,
// rediss:// and unix: URLs with user information, host and port, the database
// number in the path and the client's options in the query. Parsing only:
// nothing is contacted. Error texts are the ones the agent logs; none of them
// shows the password.
#pragma once

#include <string_view>

#include "internal/collectors/redis/resp/client.h"
#include "internal/platform/result/result.h"

namespace zelvora::collectors::redis {

// The client options `url` asks for, with every option it does not give at
// its default. The three step limits come back as given (or defaulted); the
// collector replaces them.
[[nodiscard]] Result<resp::Options> ParseURL(std::string_view url);

}  // namespace zelvora::collectors::redis

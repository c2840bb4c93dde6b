// Delivery costs: encoding one full payload, and one PUT of it over a reused
// connection to a local server (the floor under every delivery).
#include <benchmark/benchmark.h>

#include <chrono>

#include "internal/platform/cancel/cancel.h"
#include "internal/platform/http/client.h"
#include "internal/sender/sender.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/sample_snapshot.h"

namespace zelvora {
namespace {

// Every key of the body written, the database's too.
aggregate::Snapshot FullSnapshot() {
  // threadsRunning has 17 significant digits and sizeBytes (10 * 1024^3) does not fit in 32 bits,
  // so the encoder is given long numbers as well as short ones.
  return testsupport::WithDBFields(testsupport::SampleSnapshot(std::chrono::system_clock::now()),
                                   {.driver = 2,
                                    .connPct = 12.5,
                                    .threadsRunning = 3.6666666666666665,
                                    .slowQueries = 17,
                                    .sizeBytes = 10737418240});
}

void BM_EncodePayload(benchmark::State& state) {
  // Built once, ahead of the loop, so that the timing covers the encoding alone.
  const auto snapshot = FullSnapshot();
  for (auto _ : state) {
    auto body = sender::EncodePayload(snapshot, "web-01.example.com", "production");
    if (!body) {
      state.SkipWithError(body.error().message.c_str());
      // SkipWithError does not leave a range-for loop by itself; without the break the body would
      // go on running.
      break;
    }
    // Keeps the compiler from dropping an encoding whose result is otherwise unused.
    benchmark::DoNotOptimize(body->data());
  }
}
BENCHMARK(BM_EncodePayload);

void BM_PutReusedConnection(benchmark::State& state) {
  // Declared before the client, hence destroyed after it: the server outlives the client that
  // talks to it.
  testsupport::FakeHttpServer server;
  http::Client client(bounds::kDeliveryLimit, http::ProxyEnv{});
  const auto body = sender::EncodePayload(FullSnapshot(), "web-01.example.com", "production");
  const std::string url = server.URL() + "/api/v1/agents/bench";
  const http::Headers headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer bench-token"}};
  const auto token = cancel::Token::Root();
  for (auto _ : state) {
    auto status = client.Put(token, url, headers, *body);
    if (!status) {
      state.SkipWithError(status.error().message.c_str());
      break;
    }
  }
  // A plain total, not divided by the iterations: 1 means that all the PUTs of the run shared one
  // connection.
  state.counters["connections"] = static_cast<double>(server.Connections());
}
BENCHMARK(BM_PutReusedConnection)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelvora

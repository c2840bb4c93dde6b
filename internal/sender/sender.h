// Delivery of snapshots to the collection server. The run loop calls Send once
// per closed window and once at shutdown, from its own thread only. There is
// no retry and no log line; the outcome goes only to the agent's status.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/aggregate/window.h"
#include "internal/platform/cancel/cancel.h"
#include "internal/platform/result/result.h"

namespace zelvora::sender {

class Sender {
 public:
  virtual ~Sender() = default;
  // The server's HTTP status once any response arrived, whatever it is (the
  // snapshot counts as delivered); otherwise why none came, in words safe to
  // show: no password of the address and never the token.
  [[nodiscard]] virtual Result<long> Send(const cancel::Token& token, const aggregate::Snapshot& snapshot) = 0;
};

// The JSON body for one snapshot: compact, keys in their fixed order, host_id
// and environment only when not empty, the five database keys only when the
// snapshot carries them. Fails on a non-finite number.
[[nodiscard]] Result<std::string> EncodePayload(const aggregate::Snapshot& snapshot, std::string_view hostID,
                                                std::string_view env);

// The delivery address: endpoint + "/api/v1/agents/" + agentID, joined verbatim.
[[nodiscard]] std::string DeliveryAddress(std::string_view endpoint, std::string_view agentID);

// One PUT of an encoded payload to `address` with the headers every delivery
// carries, bounded as a delivery is (5 s, or `token`'s deadline if earlier);
// the server's HTTP status, whatever it is. For a one-shot check, which shows
// the status the run loop's sender drops. Error texts never hold `apiToken`.
[[nodiscard]] Result<long> PutPayload(const cancel::Token& token, const std::string& address,
                                      const std::string& apiToken, std::string_view body);

// `text` (a delivery's error, or the address itself) as it may be shown: the
// password of `address` and the token itself masked wherever they appear (an
// endpoint may carry the token in a path segment or a query parameter).
[[nodiscard]] std::string MaskDeliveryText(std::string_view text, const std::string& address,
                                           std::string_view apiToken);

// The proxy a delivery to `address` goes through, as the process's proxy
// variables choose it, with its password masked; "" when the delivery
// connects directly. For showing the route, not for taking it.
[[nodiscard]] std::string DeliveryProxy(const std::string& address);

// Delivers to DeliveryAddress(endpoint, agentID).
std::unique_ptr<Sender> NewHTTPSender(std::string endpoint, std::string_view agentID, std::string token,
                                      std::string hostID, std::string env);

}  // namespace zelvora::sender

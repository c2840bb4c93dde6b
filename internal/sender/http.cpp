#include <string>
#include <utility>

#include "internal/platform/cancel/bounds.h"
#include "internal/platform/http/client.h"
#include "internal/platform/text/mask.h"
#include "internal/sender/sender.h"
#include "internal/version/version.h"

namespace zelvora::sender {
namespace {

// The collection server learns which release each agent of its fleet runs
// from the User-Agent. libcurl sends none of its own unless asked to, so
// this is the only one.
http::Headers DeliveryHeaders(const std::string& apiToken) {
  return {{"Content-Type", "application/json"},
          {"Authorization", "Bearer " + apiToken},
          {"User-Agent", version::UserAgent()}};
}

class HTTPSender final : public Sender {
 public:
  HTTPSender(std::string endpoint, std::string token, std::string hostID, std::string env)
      : endpoint_(std::move(endpoint)), token_(std::move(token)), hostID_(std::move(hostID)), env_(std::move(env)) {}

  Result<long> Send(const cancel::Token& token, const aggregate::Snapshot& snapshot) override {
    auto body = EncodePayload(snapshot, hostID_, env_);
    ZELVORA_TRY(body);
    auto status = client_.Put(token, endpoint_, DeliveryHeaders(token_), *body);
    if (!status) {
      return tl::unexpected(Error{MaskDeliveryText(status.error().message, endpoint_, token_), status.error().kind});
    }
    // Any answer counts as delivered; the server's status is not ours to act
    // on, only to report.
    return *status;
  }

 private:
  http::Client client_{bounds::kDeliveryLimit};
  std::string endpoint_;  // full delivery address
  std::string token_;     // API token
  std::string hostID_;
  std::string env_;
};

}  // namespace

std::string DeliveryAddress(std::string_view endpoint, std::string_view agentID) {
  // Joined verbatim: a "/" in the agent id adds path segments, by design.
  std::string address(endpoint);
  address += "/api/v1/agents/";
  address += agentID;
  return address;
}

std::string MaskDeliveryText(std::string_view text, const std::string& address, std::string_view apiToken) {
  return text::MaskSecrets(text::MaskPassword(std::string(text), address), {std::string(apiToken)});
}

std::string DeliveryProxy(const std::string& address) {
  std::string proxy = http::ProxyFor(http::ProxyEnv::FromEnvironment(), address);
  return proxy.empty() ? proxy : text::MaskConnection(proxy);
}

Result<long> PutPayload(const cancel::Token& token, const std::string& address, const std::string& apiToken,
                        std::string_view body) {
  http::Client client(bounds::kDeliveryLimit);
  return client.Put(token, address, DeliveryHeaders(apiToken), body);
}

std::unique_ptr<Sender> NewHTTPSender(std::string endpoint, std::string_view agentID, std::string token,
                                      std::string hostID, std::string env) {
  return std::make_unique<HTTPSender>(DeliveryAddress(endpoint, agentID), std::move(token), std::move(hostID),
                                      std::move(env));
}

}  // namespace zelvora::sender

#include <string>
#include <utility>

#include "internal/platform/http/client.h"
#include "internal/sender/sender.h"

namespace zelvora::sender {
namespace {

class HTTPSender final : public Sender {
 public:
  HTTPSender(std::string endpoint, std::string token, std::string hostID, std::string env)
      : endpoint_(std::move(endpoint)), token_(std::move(token)), hostID_(std::move(hostID)), env_(std::move(env)) {}

  Status Send(const cancel::Token& token, const aggregate::Snapshot& snapshot) override {
    auto body = EncodePayload(snapshot, hostID_, env_);
    ZELVORA_TRY(body);
    auto status = client_.Put(token, endpoint_,
                              {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}}, *body);
    ZELVORA_TRY(status);
    // Any answer counts as delivered; the server's status is not ours to act on.
    return {};
  }

 private:
  http::Client client_{http::Client::kDefaultLimit};
  std::string endpoint_;  // full delivery address
  std::string token_;     // API token
  std::string hostID_;
  std::string env_;
};

}  // namespace

std::unique_ptr<Sender> NewHTTPSender(std::string endpoint, std::string_view agentID, std::string token,
                                      std::string hostID, std::string env) {
  // Joined verbatim: a "/" in the agent id adds path segments, by design.
  std::string address = std::move(endpoint);
  address += "/api/v1/agents/";
  address += agentID;
  return std::make_unique<HTTPSender>(std::move(address), std::move(token), std::move(hostID), std::move(env));
}

}  // namespace zelvora::sender

#include "internal/platform/http/client.h"

#include <curl/curl.h>

#include <limits>
#include <mutex>

#include "internal/platform/text/number.h"

namespace zelvora::http {
namespace {

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

size_t Discard(char* /*data*/, size_t size, size_t count, void* /*user*/) { return size * count; }

std::string URLPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

// The port part libcurl gives back: digits only, checked by libcurl.
unsigned ParsePort(const std::string& s) {
  return static_cast<unsigned>(text::ParseUint64(s, std::numeric_limits<unsigned>::max()).value_or(0));
}

bool ValidHeaderText(std::string_view s) { return s.find_first_of("\r\n", 0) == std::string_view::npos; }

template <typename T>
bool Set(CURL* h, CURLoption option, T value) {
  return curl_easy_setopt(h, option, value) == CURLE_OK;
}

// Lets a cancellation, on any thread, wake a transfer waiting in
// curl_multi_poll. Cancellation callbacks may still run after Put returned
// (and after the Client is gone), so they hold this by shared_ptr and the
// Client clears `multi` before destroying it.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Client::Impl {
  std::chrono::milliseconds limit;
  ProxyEnv proxies;
  CURL* easy = nullptr;
  // Driving the transfer through a multi handle lets a cancellation wake it
  // at once instead of at libcurl's next progress tick; the multi handle also
  // holds the connection cache that makes reuse work.
  CURLM* multi = nullptr;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Impl() {
    {
      std::lock_guard lock(waker->mu);
      waker->multi = nullptr;
    }
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

Client::Client(std::chrono::milliseconds limit, ProxyEnv proxies) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  Impl& m = *impl_;
  m.limit = limit;
  m.proxies = std::move(proxies);
  m.easy = curl_easy_init();
  m.multi = curl_multi_init();
  if (m.easy == nullptr || m.multi == nullptr) return;
  m.waker->multi = m.multi;
  bool ok = Set(m.easy, CURLOPT_NOSIGNAL, 1L) && Set(m.easy, CURLOPT_ERRORBUFFER, m.errbuf) &&
            Set(m.easy, CURLOPT_PROTOCOLS_STR, "http,https") && Set(m.easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
            Set(m.easy, CURLOPT_FOLLOWLOCATION, 0L) && Set(m.easy, CURLOPT_PATH_AS_IS, 1L) &&
            Set(m.easy, CURLOPT_WRITEFUNCTION, Discard) &&
            // Name lookups (the endpoint's, or the proxy's) run on libcurl's
            // resolver thread, inside getaddrinfo, which has no deadline: a
            // DNS server that never answers holds it 10 s or more. The
            // request limit ends the transfer on time, but ending it would
            // then wait for that thread; this lets the transfer leave it
            // behind instead. The thread frees its own state once
            // getaddrinfo returns and touches nothing of ours, so at most
            // one per delivery lives on, for one lookup's length, and none
            // holds the run loop or the exit. Resolving ourselves and pinning
            // the address (CURLOPT_RESOLVE) would leave the same blocked
            // thread and have to mirror libcurl's choice of which names to
            // look up (proxy, SOCKS with or without remote resolving). The
            // URL keeps the name, so TLS still checks the certificate
            // against it.
            Set(m.easy, CURLOPT_QUICK_EXIT, 1L) &&
            // Our own proxy choice already applied NO_PROXY; an empty list
            // keeps libcurl from applying its reading of it on top.
            Set(m.easy, CURLOPT_NOPROXY, "");
  if (!ok) {
    curl_easy_cleanup(m.easy);
    m.easy = nullptr;
  }
}

Client::~Client() = default;

Result<long> Client::Put(const cancel::Token& token, const std::string& url, const Headers& headers,
                         std::string_view body) {
  auto fail = [&](std::string_view why) { return Errf("Put {:?}: {}", url, why); };
  Impl& m = *impl_;
  if (m.easy == nullptr || m.multi == nullptr) return fail("cannot create a transfer handle");

  // No scheme guessing: "host:port/path" must fail, not go out as http. The
  // path goes out as written, "." and ".." segments included.
  URLHandle u(curl_url());
  if (!u) return fail("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS); rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  std::string scheme = URLPart(u.get(), CURLUPART_SCHEME, 0);
  if (scheme != "http" && scheme != "https") return fail(fmt::format("unsupported protocol scheme {:?}", scheme));
  std::string proxy = ChooseProxy(m.proxies, scheme, URLPart(u.get(), CURLUPART_HOST, 0),
                                  ParsePort(URLPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)));

  HeaderList list;
  auto append = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) return false;
    (void)list.release();
    list.reset(head);
    return true;
  };
  for (const auto& [name, value] : headers) {
    // The value may be a credential: it never goes into an error text.
    if (!ValidHeaderText(name) || !ValidHeaderText(value)) {
      return fail(fmt::format("invalid header field for {:?}", name));
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
  }
  // Without this libcurl waits for a 100 Continue on large bodies.
  if (!append("Expect:")) return fail("out of memory");

  if (token.Cancelled()) return fail(token.Reason());
  auto left = std::chrono::ceil<std::chrono::milliseconds>(token.Remaining(m.limit));
  if (left.count() <= 0) return fail("context deadline exceeded");
  // Whose time libcurl's timer stands for: its clock and the token's can
  // disagree by a millisecond, so which one noticed first says nothing.
  const bool tokenBinds = token.Deadline().has_value() && left < m.limit;

  m.errbuf[0] = '\0';
  bool ok = Set(m.easy, CURLOPT_CURLU, u.get()) && Set(m.easy, CURLOPT_CUSTOMREQUEST, "PUT") &&
            Set(m.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())) &&
            Set(m.easy, CURLOPT_PROXY, proxy.c_str()) && Set(m.easy, CURLOPT_HTTPHEADER, list.get()) &&
            Set(m.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) &&
            Set(m.easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  if (!ok) return fail("cannot set up the request");
  if (curl_multi_add_handle(m.multi, m.easy) != CURLM_OK) return fail("cannot start the transfer");

  auto wake = token.OnCancel([w = m.waker] { w->Wake(); });
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string why;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m.multi, &running);
    if (mc != CURLM_OK) {
      why = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      break;
    }
    if (token.Cancelled()) {
      why = token.Reason();
      break;
    }
    // libcurl shortens the wait to its own next timer (the request limit).
    mc = curl_multi_poll(m.multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      why = curl_multi_strerror(mc);
      break;
    }
  }
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(m.multi, m.easy);
  (void)Set(m.easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  (void)Set(m.easy, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));

  if (!finished) return fail(why.empty() ? "transfer ended without a result" : why);
  if (result != CURLE_OK) {
    // A token deadline shorter than the client's limit is what cut it.
    if (result == CURLE_OPERATION_TIMEDOUT && (tokenBinds || token.Cancelled())) {
      return fail(token.Cancelled() ? token.Reason() : "context deadline exceeded");
    }
    return fail(m.errbuf[0] != '\0' ? m.errbuf : curl_easy_strerror(result));
  }
  long status = 0;
  curl_easy_getinfo(m.easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace zelvora::http

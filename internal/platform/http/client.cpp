#include "internal/platform/http/client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <limits>
#include <mutex>

#include "internal/platform/http/failure.h"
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

// The scheme and the proxy of a URL Put would send, or nothing when it
// would refuse the URL.
struct Route {
  std::string scheme;
  std::string proxy;  // "" when direct
};
Route RouteOf(CURLU* u, const ProxyEnv& proxies) {
  Route r{.scheme = URLPart(u, CURLUPART_SCHEME, 0), .proxy = {}};
  if (r.scheme != "http" && r.scheme != "https") return r;
  r.proxy = ChooseProxy(proxies, r.scheme, URLPart(u, CURLUPART_HOST, 0),
                        ParsePort(URLPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT)));
  return r;
}

// The server's certificate when its chain failed verification. OpenSSL
// aborts the handshake at that point, before libcurl could hand over the
// chain (CURLOPT_CERTINFO), so the verify callback keeps the names.
struct PeerCertificate {
  std::string subject;
  std::string issuer;
};

// Certificate names come from the peer: escaped as RFC 2253 does, and cut
// where no real name reaches.
constexpr size_t kCertNameLimit = 256;

std::string NameText(const X509_NAME* name) {
  if (name == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  std::string out;
  if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    if (n > 0 && data != nullptr) out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  if (out.size() > kCertNameLimit) out = out.substr(0, kCertNameLimit) + "...";
  return out;
}

// Where an SSL_CTX keeps the PeerCertificate of the transfer it serves.
int PeerSlot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// OpenSSL's verify callback: leaves every verdict as it is and, on the first
// failure, notes the names of the certificate being verified (the server's).
// Runs only during a handshake, and returns at once when the chain is good.
int OnVerify(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return ok;
  auto* peer = static_cast<PeerCertificate*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), PeerSlot()));
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (peer == nullptr || cert == nullptr || !peer->subject.empty()) return ok;
  peer->subject = NameText(X509_get_subject_name(cert));
  peer->issuer = NameText(X509_get_issuer_name(cert));
  return ok;
}

// libcurl calls this for each new TLS connection, after setting its own
// verification mode (without a callback), so the mode stays libcurl's.
CURLcode OnSSLContext(CURL* /*easy*/, void* sslctx, void* peer) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (PeerSlot() < 0 || SSL_CTX_set_ex_data(ctx, PeerSlot(), peer) != 1) return CURLE_OK;
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), OnVerify);
  return CURLE_OK;
}

// Points libcurl at the operator's store in place of its own bundle and
// directory; the one left unset is turned off (NULL), not kept.
bool SetTrust(CURL* h, const TrustStore& trust) {
  if (trust.System()) return true;
  const char* file = trust.certFile.empty() ? nullptr : trust.certFile.c_str();
  const char* dir = trust.certDir.empty() ? nullptr : trust.certDir.c_str();
  return Set(h, CURLOPT_CAINFO, file) && Set(h, CURLOPT_CAPATH, dir) && Set(h, CURLOPT_PROXY_CAINFO, file) &&
         Set(h, CURLOPT_PROXY_CAPATH, dir);
}

}  // namespace

std::string ProxyFor(const ProxyEnv& proxies, const std::string& url) {
  URLHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) return {};
  return RouteOf(u.get(), proxies).proxy;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Client::Impl {
  std::chrono::milliseconds limit;
  ProxyEnv proxies;
  TrustStore trust;
  PeerCertificate peer;  // of the request in flight; filled only when its chain failed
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

Client::Client(std::chrono::milliseconds limit, ProxyEnv proxies, TrustStore trust)
    : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  Impl& m = *impl_;
  m.limit = limit;
  m.proxies = std::move(proxies);
  m.trust = std::move(trust);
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
            Set(m.easy, CURLOPT_NOPROXY, "") && SetTrust(m.easy, m.trust) &&
            Set(m.easy, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext) &&
            Set(m.easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&m.peer));
  if (!ok) {
    curl_easy_cleanup(m.easy);
    m.easy = nullptr;
  }
}

Client::~Client() = default;

Result<long> Client::Put(const cancel::Token& token, const std::string& url, const Headers& headers,
                         std::string_view body) {
  Impl& m = *impl_;
  TransferFailure failure{.url = url, .proxy = {}, .code = CURLE_OK, .detail = {}, .osErrno = 0};
  auto fail = [&](std::string_view why) {
    failure.detail = why;
    return Err(Describe(failure));
  };
  if (m.easy == nullptr || m.multi == nullptr) return fail("cannot create a transfer handle");

  // No scheme guessing: "host:port/path" must fail, not go out as http. The
  // path goes out as written, "." and ".." segments included.
  URLHandle u(curl_url());
  if (!u) return fail("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS); rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  Route route = RouteOf(u.get(), m.proxies);
  if (route.scheme != "http" && route.scheme != "https") {
    return fail(fmt::format("unsupported protocol scheme {:?}", route.scheme));
  }
  // From here on every failure names the proxy: its address in libcurl's
  // texts must not read as the collection server's.
  failure.proxy = route.proxy;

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
  if (left.count() <= 0) return fail(cancel::EndText(cancel::End::kDeadline));
  // Whose time libcurl's timer stands for: its clock and the token's can
  // disagree by a millisecond, so which one noticed first says nothing.
  const bool tokenBinds = token.Deadline().has_value() && left < m.limit;

  m.errbuf[0] = '\0';
  m.peer = {};
  bool ok = Set(m.easy, CURLOPT_CURLU, u.get()) && Set(m.easy, CURLOPT_CUSTOMREQUEST, "PUT") &&
            Set(m.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())) &&
            Set(m.easy, CURLOPT_PROXY, route.proxy.c_str()) && Set(m.easy, CURLOPT_HTTPHEADER, list.get()) &&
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
      return fail(token.Cancelled() ? token.Reason() : std::string(cancel::EndText(cancel::End::kDeadline)));
    }
    failure.code = result;
    failure.detail = m.errbuf[0] != '\0' ? m.errbuf : curl_easy_strerror(result);
    (void)curl_easy_getinfo(m.easy, CURLINFO_OS_ERRNO, &failure.osErrno);
    failure.certSubject = std::move(m.peer.subject);
    failure.certIssuer = std::move(m.peer.issuer);
    failure.trust = m.trust;
    return Err(Describe(failure));
  }
  long status = 0;
  curl_easy_getinfo(m.easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace zelvora::http

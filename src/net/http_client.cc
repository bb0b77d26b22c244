#include "net/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ovel::net {

namespace {

void ensureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct easyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct multiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using easyPtr = std::unique_ptr<CURL, easyDeleter>;
using multiPtr = std::unique_ptr<CURLM, multiDeleter>;
using slistPtr = std::unique_ptr<curl_slist, slistDeleter>;

// Appends one line to a curl list; false when curl could not allocate it.
bool append(slistPtr& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  list.release();
  list.reset(next);
  return true;
}

bool validHeader(const Header& h) {
  return !h.Name.empty() && !HasLineBreak(h.Name) && !HasLineBreak(h.Value) &&
         h.Name.find(':') == std::string::npos;
}

struct replySink {
  std::string body;
  size_t limit = 0;
  bool truncate = false;  // keep the first limit bytes and stop reading, rather than fail
  bool overflow = false;  // stopped at the limit
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<replySink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    if (sink->truncate) sink->body.append(data, sink->limit - sink->body.size());
    sink->overflow = true;
    return 0;  // makes curl end the transfer
  }
  sink->body.append(data, n);
  return n;
}

bool hasBody(const std::string& method) { return method != "GET" && method != "HEAD"; }

// Idle handles kept for later requests; more would only hold idle connections open.
constexpr size_t kMaxIdleTransfers = 4;

}  // namespace

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

// One easy handle in a multi handle of its own. The multi handle keeps the connection cache, so a
// reused pair reuses a connection to the same host.
struct Client::transfer {
  multiPtr multi{curl_multi_init()};
  easyPtr easy{curl_easy_init()};
};

Client::Client(ClientOptions options) : options_(std::move(options)) { ensureCurlInitialised(); }

Client::~Client() = default;

std::unique_ptr<Client::transfer> Client::take() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<transfer> t = std::move(idle_.back());
      idle_.pop_back();
      return t;
    }
  }
  auto t = std::make_unique<transfer>();
  if (!t->multi || !t->easy) return nullptr;
  return t;
}

void Client::giveBack(std::unique_ptr<transfer> t) const {
  // Forgets every option (and so every pointer into this request) but keeps the connections.
  curl_easy_reset(t->easy.get());
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleTransfers) idle_.push_back(std::move(t));
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& request) const {
  // Go-style prefix: the method and the address, never a header value.
  const std::string what =
      request.What.empty() ? request.Method + " \"" + request.Url + "\"" : request.What;
  auto fail = [&](std::string_view cause) {
    return base::Error::New(what + ": " + std::string(cause));
  };
  auto cancelled = [&] { return base::Error::WithCause(what + ": " + ctx.Err().Message(), ctx.Err()); };
  if (ctx.Done()) return cancelled();

  slistPtr headers;
  for (const Header& h : request.Headers) {
    if (!validHeader(h)) {
      // The name only when it is one: a malformed name may carry what it was meant to add.
      const bool plainName = !HasLineBreak(h.Name) && h.Name.find(':') == std::string::npos;
      return fail("invalid header" + (plainName ? " " + h.Name : std::string()));
    }
    if (!append(headers, h.Name + ": " + h.Value)) return fail("out of memory");
  }
  // No "Expect: 100-continue" round trip before a body.
  if (!append(headers, "Expect:")) return fail("out of memory");
  slistPtr resolve;
  for (const std::string& entry : options_.Resolve) {
    if (!append(resolve, entry)) return fail("out of memory");
  }

  std::unique_ptr<transfer> t = take();
  if (!t) return fail("failed to allocate transfer");

  replySink sink;
  switch (request.Reply) {
    case ReplyBody::kWhole: sink.limit = options_.MaxResponseBytes; break;
    case ReplyBody::kPrefix: sink.limit = request.PrefixBytes; sink.truncate = true; break;
    case ReplyBody::kNone: sink.limit = 0; sink.truncate = true; break;
  }
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = t->easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.Url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An abandoned transfer does not wait for its name lookup to end: the lookup thread is left to
  // finish on its own, so a cancelled request (the agent quitting) returns at once.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (options_.Timeout.count() > 0) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(options_.Timeout).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  if (!options_.CaFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.CaFile.c_str());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  if (!options_.UseEnvironmentProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");

  if (request.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.Method != "GET" && request.Method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }
  if (hasBody(request.Method)) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  }

  CURLM* m = t->multi.get();
  if (curl_multi_add_handle(m, h) != CURLM_OK) return fail("failed to start transfer");
  // Cancellation wakes the poll below at once instead of at its next time-out.
  uint64_t wake_id = ctx.OnDone([m] { curl_multi_wakeup(m); });
  CURLMcode mc = CURLM_OK;
  int running = 1;
  while (!ctx.Done()) {
    mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK || running == 0) break;
    mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) break;
  }
  ctx.RemoveOnDone(wake_id);

  CURLcode result = CURLE_OK;
  bool finished = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
      result = msg->data.result;
      finished = true;
    }
  }
  curl_multi_remove_handle(m, h);
  Response response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.Status);
  curl_off_t sent = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
  // The handle goes back to the pool only after a transfer that ran its course, so a later
  // request never meets the state of an abandoned one.
  if (finished) giveBack(std::move(t));

  if (!finished && ctx.Done()) return cancelled();
  if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
  if (!finished) return fail("transfer did not complete");
  // Stopping on purpose at the read limit leaves a complete status and a truncated body.
  const bool stoppedAtLimit = result == CURLE_WRITE_ERROR && sink.overflow && sink.truncate;
  if (result != CURLE_OK && !stoppedAtLimit) {
    if (sink.overflow) return fail("reply larger than " + std::to_string(sink.limit) + " bytes");
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return fail("request exceeded its time limit (" +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     options_.Timeout).count()) +
                  " ms)");
    }
    return fail(error_text[0] ? error_text : curl_easy_strerror(result));
  }
  // A service that says yes before it has the whole body cannot have stored it.
  const auto size = static_cast<curl_off_t>(request.Body.size());
  if (hasBody(request.Method) && response.Status >= 200 && response.Status <= 299 && sent < size) {
    return fail("status " + std::to_string(response.Status) + " came after " +
                std::to_string(sent) + " of " + std::to_string(size) + " body bytes were sent");
  }
  response.Body = std::move(sink.body);
  return response;
}

}  // namespace ovel::net

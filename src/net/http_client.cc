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

// What one request's transfer points into: it stays in place until the transfer is over.
struct exchange {
  slistPtr headers;
  slistPtr resolve;
  replySink sink;
  char errorText[CURL_ERROR_SIZE] = {};
};

// How the transfer ended, for classify.
struct outcome {
  bool started = false;  // the multi handle took the transfer
  CURLMcode multi = CURLM_OK;
  CURLcode result = CURLE_OK;
  bool finished = false;  // ran its course (well or not); else abandoned
  long status = 0;
  curl_off_t sent = 0;
};

// libcurl's own name of an option ("PROTOCOLS_STR"), for error texts and the fault seam.
std::string_view optionName(CURLoption option) {
  const curl_easyoption* o = curl_easy_option_by_id(option);
  return o && o->name ? std::string_view(o->name) : std::string_view("unknown option");
}

// Sets options one after another. An option that libcurl (or the fault seam) refuses ends the
// sequence: nothing more is set, and Err names it.
class optionSetter {
 public:
  optionSetter(CURL* h, const ClientOptions& options) : h_(h), options_(options) {}

  template <typename T>
  void operator()(CURLoption option, T value) {
    if (err_) return;
    const std::string_view name = optionName(option);
    const CURLcode code = options_.RefuseOption && options_.RefuseOption(name)
                              ? CURLE_UNKNOWN_OPTION
                              : curl_easy_setopt(h_, option, value);
    if (code != CURLE_OK) {
      err_ = base::Error::New("libcurl refused option " + std::string(name) + ": " +
                              curl_easy_strerror(code));
    }
  }
  const base::Error& Err() const { return err_; }

 private:
  CURL* h_;
  const ClientOptions& options_;
  base::Error err_;
};

// The header and resolver lists of the request, checked before anything is sent.
base::Error prepare(const Request& request, const ClientOptions& options, exchange& x) {
  for (const Header& h : request.Headers) {
    if (!validHeader(h)) {
      // The name only when it is one: a malformed name may carry what it was meant to add.
      const bool plainName = !HasLineBreak(h.Name) && h.Name.find(':') == std::string::npos;
      return base::Error::New("invalid header" + (plainName ? " " + h.Name : std::string()));
    }
    if (!append(x.headers, h.Name + ": " + h.Value)) return base::Error::New("out of memory");
  }
  // No "Expect: 100-continue" round trip before a body.
  if (!append(x.headers, "Expect:")) return base::Error::New("out of memory");
  for (const std::string& entry : options.Resolve) {
    if (!append(x.resolve, entry)) return base::Error::New("out of memory");
  }
  switch (request.Reply) {
    case ReplyBody::kWhole: x.sink.limit = options.MaxResponseBytes; break;
    case ReplyBody::kPrefix: x.sink.limit = request.PrefixBytes; x.sink.truncate = true; break;
    case ReplyBody::kNone: x.sink.limit = 0; x.sink.truncate = true; break;
  }
  return {};
}

// Every option of the transfer, each checked: HTTPS only, no redirects, certificates verified
// against the trusted authorities, the time limit, the read limit, and a lookup that never holds
// up a cancelled request.
base::Error configure(CURL* h, const Request& request, const ClientOptions& options, exchange& x) {
  optionSetter set(h, options);
  set(CURLOPT_URL, request.Url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  // An abandoned transfer does not wait for its name lookup to end: the lookup thread is left to
  // finish on its own, so a cancelled request (the agent quitting) returns at once.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_ERRORBUFFER, x.errorText);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_HTTPHEADER, x.headers.get());
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, &x.sink);
  if (options.Timeout.count() > 0) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(options.Timeout).count();
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  if (!options.CaFile.empty()) set(CURLOPT_CAINFO, options.CaFile.c_str());
  if (x.resolve) set(CURLOPT_RESOLVE, x.resolve.get());
  if (!options.UseEnvironmentProxy) set(CURLOPT_PROXY, "");

  if (request.Method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.Method != "GET" && request.Method != "POST") {
    set(CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }
  if (hasBody(request.Method)) {
    set(CURLOPT_POSTFIELDS, request.Body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  }
  return set.Err();
}

// Runs the transfer until it ends or ctx is cancelled; the easy handle leaves the multi handle
// either way.
outcome perform(const base::Context& ctx, CURLM* m, CURL* h) {
  outcome done;
  if (curl_multi_add_handle(m, h) != CURLM_OK) return done;
  done.started = true;
  // Cancellation wakes the poll below at once instead of at its next time-out.
  uint64_t wake_id = ctx.OnDone([m] { curl_multi_wakeup(m); });
  int running = 1;
  while (!ctx.Done()) {
    done.multi = curl_multi_perform(m, &running);
    if (done.multi != CURLM_OK || running == 0) break;
    done.multi = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (done.multi != CURLM_OK) break;
  }
  ctx.RemoveOnDone(wake_id);

  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
      done.result = msg->data.result;
      done.finished = true;
    }
  }
  curl_multi_remove_handle(m, h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &done.status);
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &done.sent);
  return done;
}

// The transfer's end as the caller sees it: a response, or why there is none.
base::Result<Response> classify(const base::Context& ctx, const Request& request,
                                const ClientOptions& options, const outcome& done, exchange& x) {
  if (!done.finished && ctx.Done()) return ctx.Err();
  if (!done.started) return base::Error::New("failed to start transfer");
  if (done.multi != CURLM_OK) return base::Error::New(curl_multi_strerror(done.multi));
  if (!done.finished) return base::Error::New("transfer did not complete");
  // Stopping on purpose at the read limit leaves a complete status and a truncated body.
  const bool stoppedAtLimit =
      done.result == CURLE_WRITE_ERROR && x.sink.overflow && x.sink.truncate;
  if (done.result != CURLE_OK && !stoppedAtLimit) {
    if (x.sink.overflow) {
      return base::Error::New("reply larger than " + std::to_string(x.sink.limit) + " bytes");
    }
    if (done.result == CURLE_OPERATION_TIMEDOUT) {
      return base::Error::New(
          "request exceeded its time limit (" +
          std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(options.Timeout).count()) +
          " ms)");
    }
    return base::Error::New(x.errorText[0] ? x.errorText : curl_easy_strerror(done.result));
  }
  // A service that says yes before it has the whole body cannot have stored it.
  const auto size = static_cast<curl_off_t>(request.Body.size());
  if (hasBody(request.Method) && done.status >= 200 && done.status <= 299 && done.sent < size) {
    return base::Error::New("status " + std::to_string(done.status) + " came after " +
                            std::to_string(done.sent) + " of " + std::to_string(size) +
                            " body bytes were sent");
  }
  return Response{done.status, std::move(x.sink.body)};
}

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

size_t Client::IdleTransfers() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::string RequestName(const Request& request) {
  // Go-style: the method and the address, never a header value.
  return request.What.empty() ? request.Method + " \"" + request.Url + "\"" : request.What;
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& request) const {
  const std::string what = RequestName(request);
  auto named = [&](const base::Error& cause) { return cause.Wrap(what); };
  if (ctx.Done()) return named(ctx.Err());

  exchange x;
  if (base::Error err = prepare(request, options_, x)) return named(err);
  std::unique_ptr<transfer> t = take();
  if (!t) return named(base::Error::New("failed to allocate transfer"));
  if (base::Error err = configure(t->easy.get(), request, options_, x)) {
    giveBack(std::move(t));  // never started: the reset leaves nothing of this request
    return named(err);
  }
  const outcome done = perform(ctx, t->multi.get(), t->easy.get());
  // The handle goes back to the pool only after a transfer that ran its course, so a later
  // request never meets the state of an abandoned one.
  if (done.finished) giveBack(std::move(t));
  base::Result<Response> response = classify(ctx, request, options_, done, x);
  if (!response) return named(response.error());
  return response;
}

}  // namespace ovel::net

#include "sync/upload_client.h"

#include <cstdio>
#include <random>
#include <string>

#include "base/strings.h"
#include "ovel/build_config.h"
#include "sync/apps_json.h"

namespace ovel::sync {

namespace {

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// The domain comes from a claim of the identity token, so it must name a host (and optionally a
// port) and nothing else: no user part, path, query or fragment that would send the token and the
// proxy key somewhere other than the service's own hosts.
bool validDomain(std::string_view domain) {
  if (domain.empty()) return false;
  std::string_view host = domain;
  size_t colon = domain.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = domain.substr(colon + 1);
    host = domain.substr(0, colon);
    if (port.empty() || port.size() > 5) return false;
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  if (host.empty() || host.front() == '.' || host.front() == '-' || host.back() == '-') {
    return false;
  }
  char previous = 0;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok || (c == '.' && previous == '.')) return false;
    previous = c;
  }
  return true;
}

base::Result<std::string> serviceUrl(std::string_view host_prefix, std::string_view domain,
                                     std::string_view path) {
  std::string url = "https://" + std::string(host_prefix) + std::string(domain) + std::string(path);
  if (!validDomain(domain)) {
    return base::Error::New("parse \"" + url + "\": invalid service domain");
  }
  return url;
}

std::string randomBoundary() {
  std::random_device rd;
  std::uniform_int_distribution<int> digit(0, 15);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b(60, '0');
  for (char& c : b) c = kHex[digit(rd)];
  return b;
}

std::string escapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

base::Result<MultipartBody> BuildFileForm(std::string_view file_name, std::string_view content) {
  // A line break in the name would end the part's headers early.
  if (file_name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Error::New("invalid file name").Wrap("failed to create form file");
  }
  std::string boundary = randomBoundary();
  MultipartBody body;
  body.ContentType = "multipart/form-data; boundary=" + boundary;
  std::string& b = body.Bytes;
  b.reserve(content.size() + 256 + file_name.size());
  b += "--" + boundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"file\"; filename=\"" + escapeQuotes(file_name) +
       "\"\r\n";
  b += "Content-Type: application/octet-stream\r\n\r\n";
  b.append(content);
  b += "\r\n--" + boundary + "--\r\n";
  return body;
}

client::client(base::Logger logger, std::shared_ptr<HttpClient> http, std::string proxy_api_key)
    : logger_(std::move(logger)), http_(std::move(http)), proxy_api_key_(std::move(proxy_api_key)) {}

std::shared_ptr<client> NewClient(base::Logger logger, std::shared_ptr<HttpClient> http) {
  return std::make_shared<client>(std::move(logger), std::move(http), build::kProxyApiKey);
}

base::Result<bool> client::HealthCheck(const base::Context& ctx, std::string_view domain) const {
  base::Result<std::string> url = serviceUrl("proxy.", domain, "/v1/status");
  if (!url) return url.error();
  // Only the status counts; the body is never read.
  const net::Request request{.Method = "GET",
                             .Url = *url,
                             .Headers = {{"X-Api-Key", proxy_api_key_}},
                             .Reply = net::ReplyBody::kNone};
  base::Result<HttpResponse> response = http_->Do(ctx, request);
  if (!response) return response.error();
  logger_.Info("Health check response", {{"status", response->Status}});
  if (!isSuccess(response->Status)) {
    return base::Error::New("health check failed with status " + std::to_string(response->Status));
  }
  return true;
}

base::Error client::UploadFile(const base::Context& ctx, std::string_view domain,
                               std::string_view file_name, std::string_view content) const {
  base::Result<MultipartBody> form = BuildFileForm(file_name, content);
  if (!form) return form.error();
  base::Result<std::string> url = serviceUrl("proxy.", domain, "/v1/files");
  if (!url) return url.error().Wrap("failed to create request");
  const net::Request request{
      .Method = "PUT",
      .Url = *url,
      .Headers = {{"Content-Type", form->ContentType}, {"X-Api-Key", proxy_api_key_}},
      .Body = form->Bytes,
      .Reply = net::ReplyBody::kPrefix,
      .PrefixBytes = kReplyExcerptReadBytes};
  base::Result<HttpResponse> response = http_->Do(ctx, request);
  if (!response) return response.error().Wrap("failed to upload file");
  logger_.Debug("Upload file response", {{"status", response->Status}});
  if (!isSuccess(response->Status)) {
    // Only an excerpt: the body is the server's text, bound for the console and the log.
    return base::Error::New("upload failed with status " + std::to_string(response->Status) + ": " +
                            response->Excerpt);
  }
  return {};
}

base::Result<std::vector<TeamApplication>> client::GetTeamApplications(
    const base::Context& ctx, std::string_view domain) const {
  base::Result<std::string> url = serviceUrl("api.", domain, "/v1/team_applications");
  if (!url) return url.error();
  base::Result<HttpResponse> response = http_->Do(ctx, net::Request{.Method = "GET", .Url = *url});
  if (!response) return response.error();
  logger_.Debug("Get team applications response", {{"status", response->Status}});
  if (!isSuccess(response->Status)) {
    return base::Error::New("failed to get team apps: status " + std::to_string(response->Status));
  }
  return DecodeTeamApplications(response->Body);
}

}  // namespace ovel::sync

// The upload client: the uploader's only way to the cloud service. A health check and file uploads
// on the upload proxy ("proxy." + domain) and the team's application list on the service API
// ("api." + domain), all over HTTPS through the bearer-token HTTP client.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "sync/http_client.h"
#include "sync/team_application.h"

namespace ovel::sync {

// Holds no mutable state: any thread, several at once. Every request is bound to ctx.
class client {
 public:
  // Prefer NewClient. proxy_api_key goes into "X-Api-Key" on the proxy requests only.
  client(base::Logger logger, std::shared_ptr<HttpClient> http, std::string proxy_api_key);

  // The team's application list in the order the service sent it (JSON null: empty list).
  base::Result<std::vector<TeamApplication>> GetTeamApplications(const base::Context& ctx,
                                                                 std::string_view domain) const;
  // True when the proxy answers 2xx; otherwise an error (which names a non-2xx status).
  base::Result<bool> HealthCheck(const base::Context& ctx, std::string_view domain) const;
  // Sends content as the one "file" part of a multipart form, named file_name.
  base::Error UploadFile(const base::Context& ctx, std::string_view domain,
                         std::string_view file_name, std::string_view content) const;

 private:
  base::Logger logger_;
  std::shared_ptr<HttpClient> http_;
  std::string proxy_api_key_;
};

// The client with the build's upload proxy key.
std::shared_ptr<client> NewClient(base::Logger logger, std::shared_ptr<HttpClient> http);

// A multipart/form-data body with one part "file" (application/octet-stream); exposed for tests.
struct MultipartBody {
  std::string ContentType;  // "multipart/form-data; boundary=..."
  std::string Bytes;
};
base::Result<MultipartBody> BuildFileForm(std::string_view file_name, std::string_view content);

// Adapts the client to the narrow interface the uploader declares for itself (the three operations
// with these signatures). Shares ownership of c; a null client gives a null view.
template <typename Interface>
std::shared_ptr<Interface> ClientViewOf(std::shared_ptr<client> c) {
  class view final : public Interface {
   public:
    explicit view(std::shared_ptr<client> c) : c_(std::move(c)) {}
    base::Result<std::vector<TeamApplication>> GetTeamApplications(
        const base::Context& ctx, std::string_view domain) override {
      return c_->GetTeamApplications(ctx, domain);
    }
    base::Result<bool> HealthCheck(const base::Context& ctx, std::string_view domain) override {
      return c_->HealthCheck(ctx, domain);
    }
    base::Error UploadFile(const base::Context& ctx, std::string_view domain,
                           std::string_view file_name, std::string_view content) override {
      return c_->UploadFile(ctx, domain, file_name, content);
    }

   private:
    std::shared_ptr<client> c_;
  };
  if (!c) return nullptr;
  return std::make_shared<view>(std::move(c));
}

}  // namespace ovel::sync

// A cpp-httplib HTTPS server on 127.0.0.1 with a certificate made at start (self-signed, valid for
// proxy.ovel.test, api.ovel.test and 127.0.0.1, or the names given), recording every request it
// receives. Also used by the end-to-end tests as a stand-in of the cloud service.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ovel::sync::testing {

inline constexpr const char* kTestHosts =
    "DNS:proxy.ovel.test,DNS:api.ovel.test,IP:127.0.0.1";

// Writes a fresh EC key and a self-signed certificate for the test hosts as PEM files.
inline void WriteTestCertificate(const std::string& cert_path, const std::string& key_path,
                                 const std::string& subject_alt_names = kTestHosts) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) throw std::runtime_error("openssl allocation failed");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ovel test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_alt_name, subject_alt_names.c_str()},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("openssl extension failed");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) throw std::runtime_error("sign failed");
  FILE* c = std::fopen(cert_path.c_str(), "w");
  FILE* k = std::fopen(key_path.c_str(), "w");
  bool ok = c && k && PEM_write_X509(c, cert.get()) &&
            PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  if (c) std::fclose(c);
  if (k) std::fclose(k);
  if (!ok) throw std::runtime_error("writing PEM files failed");
}

struct RecordedRequest {
  std::string Method;
  std::string Path;
  std::string Host;
  std::string Authorization;
  std::string ApiKey;  // "X-Api-Key"; "<absent>" when not sent
  std::string ContentType;
  std::string Body;  // the raw body; for a multipart form, the parts below instead
  struct Part {
    std::string Name, FileName, ContentType, Content;
  };
  std::vector<Part> Parts;
  int RemotePort = 0;  // the client's port: equal ports mean one connection
};

// What the server answers: status, body and its content type.
struct Reply {
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers = {};
};

// Where a server's certificate and key are (PEM); a server may use another's to share its trust.
struct ServerCertificate {
  std::string Cert, Key;
};

class LoopbackHttpsServer {
 public:
  explicit LoopbackHttpsServer(const std::string& dir)
      : LoopbackHttpsServer(MakeCertificate(dir, kTestHosts)) {}

  // A certificate for the given names in dir, for servers made with the next constructor.
  static ServerCertificate MakeCertificate(const std::string& dir, const std::string& alt_names) {
    ServerCertificate c{dir + "/cert.pem", dir + "/key.pem"};
    WriteTestCertificate(c.Cert, c.Key, alt_names);
    return c;
  }

  // Serves with an existing certificate; on the given port (0: any free one).
  explicit LoopbackHttpsServer(const ServerCertificate& certificate, int port = 0)
      : cert_(certificate.Cert), key_(certificate.Key) {
    http_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    http_->new_task_queue = [] { return new httplib::ThreadPool(4); };
    auto any = [this](const httplib::Request& req, httplib::Response& res, std::string body,
                      std::vector<RecordedRequest::Part> parts) {
      RecordedRequest r{req.method,
                        req.path,
                        req.get_header_value("Host"),
                        req.get_header_value("Authorization"),
                        req.has_header("X-Api-Key") ? req.get_header_value("X-Api-Key")
                                                    : "<absent>",
                        req.get_header_value("Content-Type"),
                        std::move(body),
                        std::move(parts)};
      r.RemotePort = req.remote_port;
      std::function<Reply(const RecordedRequest&)> responder;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        responder = responder_;
      }
      Reply reply = responder ? responder(r) : Reply{};
      res.status = reply.Status;
      for (const auto& [name, value] : reply.Headers) res.set_header(name, value);
      res.set_content(reply.Body, reply.ContentType);
    };
    http_->Get(".*", [any](const httplib::Request& req, httplib::Response& res) {
      any(req, res, "", {});
    });
    http_->Put(".*", [any](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
      std::string body;
      std::vector<RecordedRequest::Part> parts;
      if (req.is_multipart_form_data()) {
        reader(
            [&parts](const httplib::MultipartFormData& f) {
              parts.push_back({f.name, f.filename, f.content_type, ""});
              return true;
            },
            [&parts](const char* data, size_t n) {
              parts.back().Content.append(data, n);
              return true;
            });
      } else {
        reader([&body](const char* data, size_t n) {
          body.append(data, n);
          return true;
        });
      }
      any(req, res, std::move(body), std::move(parts));
    });
    if (port == 0) {
      port_ = http_->bind_to_any_port("127.0.0.1");
    } else if (http_->bind_to_port("127.0.0.1", port)) {
      port_ = port;
    }
    if (port_ <= 0) throw std::runtime_error("cannot bind test server");
    serve_ = std::jthread([this] {
      http_->listen_after_bind();
      served_ = true;
    });
  }

  ~LoopbackHttpsServer() {
    // stop() is a no-op until the serve loop runs, so repeat it until the loop has ended.
    while (!served_) {
      http_->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  // Replaces how requests are answered (any thread; runs on the server's workers).
  void SetResponder(std::function<Reply(const RecordedRequest&)> responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }
  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Port() const { return port_; }
  const std::string& CaFile() const { return cert_; }
  ServerCertificate Certificate() const { return {cert_, key_}; }
  // The service domain that reaches this server once Resolve() is handed to the client.
  std::string Domain() const { return "ovel.test:" + std::to_string(port_); }
  std::vector<std::string> Resolve() const {
    std::string p = std::to_string(port_);
    return {"proxy.ovel.test:" + p + ":127.0.0.1", "api.ovel.test:" + p + ":127.0.0.1"};
  }

 private:
  std::string cert_, key_;
  std::unique_ptr<httplib::SSLServer> http_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  std::function<Reply(const RecordedRequest&)> responder_;  // guarded by mu_
  std::atomic<bool> served_{false};
  std::jthread serve_;
};

// A plain-HTTP server on 127.0.0.1 that would accept any request, counting those that reach it.
class LoopbackHttpServer {
 public:
  LoopbackHttpServer() {
    http_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.status = 200;
    });
    http_.Put(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.status = 201;
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind test server");
    serve_ = std::jthread([this] {
      http_.listen_after_bind();
      served_ = true;
    });
  }
  ~LoopbackHttpServer() {
    while (!served_) {
      http_.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int Port() const { return port_; }
  int Requests() const { return requests_; }

 private:
  httplib::Server http_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> served_{false};
  std::jthread serve_;
};

}  // namespace ovel::sync::testing

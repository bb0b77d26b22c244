// One upload pass of 200 screenshot-sized files (1 MiB each, distinct content) to a loopback
// HTTPS server, against a bare libcurl loop sending the same files to the same server, both in
// the same run. The pass is the uploader's own: health check, the team's rules, listing, reading,
// hashing, the multipart upload of each file and its deletion. The bare loop reads each file and
// PUTs it on one reused curl handle.
//
// Counters: pass_ms and bare_ms per pass; ratio = pass / bare wall time (target <= 1.25);
// bare_with_digest_ms and bare_fresh_connection_ms: the bare loop with a SHA-256 digest of each
// file, and with a new connection for each file (what every request cost before connections were
// kept).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <curl/curl.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/log.h"
#include "sync/http_client.h"
#include "sync/loopback_https_server.h"
#include "sync/upload_client.h"
#include "sync/uploader.h"

namespace {

using namespace ovel;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 200;
constexpr size_t kFileBytes = size_t{1} << 20;

// A lean HTTPS server: answers the health check and the rules with 200 and reads every upload
// body to the end without keeping it.
class sinkServer {
 public:
  explicit sinkServer(const std::string& dir) : cert_(dir + "/cert.pem"), key_(dir + "/key.pem") {
    sync::testing::WriteTestCertificate(cert_, key_);
    http_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    http_->new_task_queue = [] { return new httplib::ThreadPool(4); };
    http_->set_keep_alive_max_count(100000);
    http_->set_tcp_nodelay(true);  // no Nagle delay between the reply's header and body writes
    http_->Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("[]", "application/json");
    });
    http_->Put(".*", [](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
      const auto drop = [](const char*, size_t) { return true; };
      if (req.is_multipart_form_data()) {
        reader([](const httplib::MultipartFormData&) { return true; }, drop);
      } else {
        reader(drop);
      }
      res.set_content("{}", "application/json");
    });
    port_ = http_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) std::abort();
    serve_ = std::thread([this] { http_->listen_after_bind(); });
    while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~sinkServer() {
    http_->stop();
    serve_.join();
  }
  int Port() const { return port_; }
  const std::string& CaFile() const { return cert_; }
  std::string Domain() const { return "ovel.test:" + std::to_string(port_); }
  std::vector<std::string> Resolve() const {
    const std::string p = std::to_string(port_);
    return {"proxy.ovel.test:" + p + ":127.0.0.1", "api.ovel.test:" + p + ":127.0.0.1"};
  }

 private:
  std::string cert_, key_;
  std::unique_ptr<httplib::SSLServer> http_;
  int port_ = 0;
  std::thread serve_;
};

class dropLines final : public base::LogWriter {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

class fixedToken final : public sync::TokenSource {
 public:
  base::Result<std::string> Token(const base::Context&) override {
    return std::string("bench-token");
  }
};

// kFiles screenshots, each with its own capture time in the name and its own content.
std::vector<std::string> writeScreenshots(const std::string& folder, std::string content) {
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "RedactedScreenshot_20240305T09%02d%02d%03dZ.jpeg", i / 60,
                  i % 60, i);
    std::memcpy(content.data(), &i, sizeof i);
    const std::string path = folder + "/" + name;
    if (base::WriteFileAtomic(path, content, {.mode = 0600, .sync = false})) std::abort();
    paths.push_back(path);
  }
  return paths;
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// What the bare loop does besides reading and sending; the variants show what the pass's own
// steps cost.
enum class bareVariant {
  kPlain,            // the reference
  kWithDigest,       // plus the SHA-256 digest of each file, as the pass computes
  kFreshConnection,  // a new handle (connection and TLS handshake) for each file
};

// The bare loop: one curl handle (so one connection) for every file, each sent as the one part
// "file" of a multipart form (what the server gets from the pass too).
double bareLoopSeconds(const sinkServer& server, const std::vector<std::string>& paths,
                       bareVariant variant) {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const char* line : {"Expect:",
                           "Authorization: Bearer bench-token", "X-Api-Key: bench-key"}) {
    headers = curl_slist_append(headers, line);
  }
  curl_slist* resolve = nullptr;
  for (const std::string& r : server.Resolve()) resolve = curl_slist_append(resolve, r.c_str());
  const std::string url = "https://proxy." + server.Domain() + "/v1/files";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(h, CURLOPT_CAINFO, server.CaFile().c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  const auto start = Clock::now();
  for (const std::string& path : paths) {
    base::Result<std::string> content = base::ReadFile(path);
    if (!content) std::abort();
    if (variant == bareVariant::kWithDigest) {
      benchmark::DoNotOptimize(sync::NewFileStats(*content));
    }
    if (variant == bareVariant::kFreshConnection) {
      CURL* n = curl_easy_duphandle(h);
      curl_easy_cleanup(h);
      h = n;
    }
    curl_mime* form = curl_mime_init(h);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "file");
    curl_mime_filename(part, std::filesystem::path(path).filename().c_str());
    curl_mime_type(part, "application/octet-stream");
    curl_mime_data(part, content->data(), content->size());
    curl_easy_setopt(h, CURLOPT_MIMEPOST, form);
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK) std::abort();
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) std::abort();
    curl_mime_free(form);
  }
  const double took = since(start);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  return took;
}

void BM_UploadPass(benchmark::State& state) {
  // Of this process alone: runs side by side must not share (and delete) each other's files.
  const std::string dir = (std::filesystem::temp_directory_path() /
                           ("ovel-upload-bench-" + std::to_string(::getpid())))
                              .string();
  std::filesystem::remove_all(dir);
  const std::string screenshots = dir + "/Screenshots";
  for (const char* folder : {"/Screenshots", "/ScreenshotMetadata", "/UserActions", "/Logs/Archive"}) {
    if (base::MakeDirs(dir + folder, 0700)) std::abort();
  }
  sinkServer server(dir);

  sync::HttpClientOptions options;
  options.CaFile = server.CaFile();
  options.Resolve = server.Resolve();
  options.UseEnvironmentProxy = false;
  auto http = std::make_shared<sync::HttpClient>(std::make_shared<fixedToken>(), options);
  // Every line is formatted as the agent's log file gets it, then dropped.
  const base::Logger quiet({base::LogOutput{base::LogFormat::kJson, std::make_shared<dropLines>()}});
  auto client = sync::ClientViewOf<sync::Client>(
      std::make_shared<sync::client>(quiet, http, "bench-key"));
  sync::CloudSyncOptions syncOptions;
  syncOptions.DefaultDomain = server.Domain();
  sync::cloudSync uploader(quiet, nullptr, nullptr, client, dir, std::chrono::minutes(1),
                           syncOptions);

  std::string content(kFileBytes, '\0');
  std::mt19937 rng(7);
  for (char& c : content) c = static_cast<char>(rng());

  double pass = 0, bare = 0, withDigest = 0, freshConnection = 0;
  for (auto _ : state) {
    state.PauseTiming();
    writeScreenshots(screenshots, content);
    state.ResumeTiming();
    const auto start = Clock::now();
    uploader.performUpload(base::Context::Background());
    const double took = since(start);
    pass += took;
    state.SetIterationTime(took);

    state.PauseTiming();
    if (!std::filesystem::is_empty(screenshots)) {
      state.SkipWithError("the pass left files behind");
      break;
    }
    const std::vector<std::string> paths = writeScreenshots(screenshots, content);
    bare += bareLoopSeconds(server, paths, bareVariant::kPlain);
    writeScreenshots(screenshots, content);
    withDigest += bareLoopSeconds(server, paths, bareVariant::kWithDigest);
    writeScreenshots(screenshots, content);
    freshConnection += bareLoopSeconds(server, paths, bareVariant::kFreshConnection);
    for (const std::string& p : paths) std::filesystem::remove(p);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pass_ms"] = pass * 1000 / n;
  state.counters["bare_ms"] = bare * 1000 / n;
  state.counters["ratio"] = pass / bare;
  state.counters["bare_with_digest_ms"] = withDigest * 1000 / n;
  state.counters["bare_fresh_connection_ms"] = freshConnection * 1000 / n;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UploadPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

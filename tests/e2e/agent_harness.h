// The agent binary run as a user runs it: a child process in a fresh base directory, with helpers
// to read what it leaves behind. Shared by every end-to-end test program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"

namespace ovel::e2e {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Polls cond every 10 ms for up to `limit` of real time.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

inline std::string readAll(const std::string& path) {
  auto got = ovel::base::ReadFile(path);
  return got.ok() ? *got : std::string();
}

inline std::string base64Url(const std::string& in) {
  static const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (unsigned char c : in) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out.push_back(kAlphabet[(value >> (bits - 6)) & 0x3f]);
      bits -= 6;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(value << (6 - bits)) & 0x3f]);
  return out;
}

// An identity token as the services hand it out: header, claims and signature, each base64url.
// Nothing in the agent checks the signature.
inline std::string identityToken(const json& claims, const std::string& signature) {
  return base64Url(R"({"alg":"none","typ":"JWT"})") + "." + base64Url(claims.dump()) + "." +
         base64Url(signature);
}

inline std::vector<json> jsonLines(const std::string& path) {
  std::vector<json> out;
  std::istringstream in(readAll(path));
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

class Agent {
 public:
  // Starts the agent with exactly this environment; its standard error goes to stderrPath.
  Agent(const std::vector<std::string>& env, const std::string& stderrPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string path = agentPath();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const int err = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) pid_ = -1;
  }
  ~Agent() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The binary under test: OVEL_E2E_AGENT when set (to run the tests against another build),
  // else the agent built with the tests.
  static std::string agentPath() {
    const char* other = std::getenv("OVEL_E2E_AGENT");
    return other != nullptr && *other != '\0' ? other : OVEL_AGENT_PATH;
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }

  // The wait status once the agent has ended.
  std::optional<int> poll() {
    if (status_) return status_;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent_e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    base_ = root_ + "/out";
    ASSERT_TRUE(fs::create_directory(base_));
    stderr_ = root_ + "/stderr.txt";
  }
  // OVEL_E2E_KEEP_FAILED set: a failed case leaves its folder (scene, output, console) to read.
  void TearDown() override {
    const char* keep = std::getenv("OVEL_E2E_KEEP_FAILED");
    if (keep != nullptr && *keep != '\0' && HasFailure()) {
      std::fprintf(stderr, "kept %s\n", root_.c_str());
      return;
    }
    fs::remove_all(root_);
  }

  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + root_, "OVEL_OUTPUT_BASE_DIR=" + base_};
  }
  // Writes a scene file into the test's folder (scenePath()) and answers env() naming it.
  std::vector<std::string> sceneEnv(const std::string& sceneJson) const {
    std::ofstream(scenePath()) << sceneJson;
    std::vector<std::string> e = env();
    e.push_back("OVEL_SIM_SCENARIO=" + scenePath());
    return e;
  }
  std::string scenePath() const { return root_ + "/scene.json"; }
  // No text of what the team refused (a title, an address) in the console or in any file the
  // agent wrote but its JPEGs; a failure quotes the line that holds it.
  void expectNoSecrets(const std::vector<std::string>& secrets) const {
    std::vector<std::string> files = {stderr_};
    for (const auto& entry : fs::recursive_directory_iterator(base_)) {
      if (entry.is_regular_file() && entry.path().extension() != ".jpeg") {
        files.push_back(entry.path().string());
      }
    }
    for (const std::string& file : files) {
      const std::string text = readAll(file);
      for (const std::string& secret : secrets) {
        const size_t at = text.find(secret);
        EXPECT_EQ(at, std::string::npos)
            << file << " holds '" << secret << "': " << text.substr(text.rfind('\n', at) + 1, 300);
      }
    }
  }
  std::string current() const { return base_ + "/Logs/AppLog_Current.txt"; }
  std::vector<std::string> archives() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base_ + "/Logs/Archive", ec)) {
      out.push_back(e.path().string());
    }
    return out;
  }
  // The capture decisions that a sound agent could have ended in a saved frame, however few a
  // loaded machine allowed: each saved frame's "Focus" line and every "Dropped capture" line but
  // those whose message or reason `unavoidable` names. Read in the current log and any archived.
  int savableTicks(const std::set<std::string>& unavoidable) const {
    std::vector<std::string> logs = archives();
    logs.push_back(current());
    int n = 0;
    for (const std::string& log : logs) {
      for (const json& line : jsonLines(log)) {
        const std::string message = line.value("msg", line.value("message", ""));
        n += message == "Focus" || (message.starts_with("Dropped capture") &&
                                    !unavoidable.contains(message) &&
                                    !unavoidable.contains(line.value("reason", "")));
      }
    }
    return n;
  }
  // Running once the first rotation has written the header of the new current file.
  bool rotated() const {
    return archives().size() == 1 &&
           readAll(current()).find("\"Process memory usage\"") != std::string::npos;
  }
  // SIGTERM, then the agent must end by itself, cleanly, within five seconds.
  void quitWithin5s(Agent& agent) const {
    const auto began = std::chrono::steady_clock::now();
    agent.signal(SIGTERM);
    ASSERT_TRUE(eventually([&] { return agent.poll().has_value(); }, 5s))
        << "still running 5 s after SIGTERM\n" << readAll(stderr_);
    EXPECT_LE(std::chrono::steady_clock::now() - began, 5s);
    const int st = *agent.poll();
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }

  std::string root_, base_, stderr_;
};

// Waits for the agent to end and answers its exit status (-1 when a signal ended it).
inline int exitStatus(Agent& agent) {
  if (!eventually([&] { return agent.poll().has_value(); })) return -2;
  const int st = *agent.poll();
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

}  // namespace ovel::e2e

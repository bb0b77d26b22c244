// Quitting never waits on a person: with a dialog left open (the scene holds it, as a user who
// does not answer), "Quit Ovel" and SIGTERM each end the agent within seconds, the dialog is
// closed, and nothing is started once the exit has begun.
#include <fstream>

#include "agent_harness.h"

namespace {

using namespace ovel::e2e;

// How the exit is asked for.
enum class Exit { kQuitMenu, kSigterm, kSighup };

struct QuitCase {
  const char* name;
  const char* extra;   // more scene members: permissions and the held dialog's answers
  const char* action;  // a timeline action that opens the dialog, or "" when start-up does
  const char* dialog;  // the title of the dialog that is held
  Exit exit;
  std::vector<std::string> started;  // lines logged before the exit, in order
  const char* closed;                // the info line of the dialog the exit closed
};

class QuitWithHeldDialogTest : public AgentTest, public ::testing::WithParamInterface<QuitCase> {};

// Index of needle in text at or after from; npos when absent.
size_t at(const std::string& text, const std::string& needle, size_t from = 0) {
  return text.find(needle, from);
}

TEST_P(QuitWithHeldDialogTest, EndsWithinSecondsAndStartsNothingMore) {
  const QuitCase& c = GetParam();
  // The held dialog takes the first answer; a further dialog would get the second and show up.
  Agent agent(sceneEnv(std::string(R"({
    "apps": [{"pid": 501, "bundle_id": "com.apple.TextEdit", "name": "TextEdit"}],
    "windows": [{"id": 101, "pid": 501, "title": "Notes.txt", "frame": [100, 80, 800, 600]}],
    "dialogs": [{"hold": true}, {"button": "OK", "text": "user@example.com"}],
    )") + c.extra + R"(
    "timeline": [)" + c.action + R"(]
  })"),
              stderr_);
  ASSERT_TRUE(agent.started());

  // The dialog is up and stays up (the permission reminder comes a minute into the request).
  const std::string shown = std::string("Dialog shown: ") + c.dialog;
  ASSERT_TRUE(eventually([&] { return at(readAll(stderr_), shown) != std::string::npos; }, 20s))
      << readAll(stderr_);
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(agent.poll().has_value()) << readAll(stderr_);
  ASSERT_EQ(at(readAll(stderr_), "Dialog closed"), std::string::npos);

  const std::string begun =
      c.exit == Exit::kSigterm  ? "Signal received, shutting down signal=SIGTERM"
      : c.exit == Exit::kSighup ? "Signal received, shutting down signal=SIGHUP"
                                : "Quit clicked";
  if (c.exit == Exit::kSigterm) {
    agent.signal(SIGTERM);
  } else if (c.exit == Exit::kSighup) {
    agent.signal(SIGHUP);
  } else {
    // The menu click is the next timeline action; the test only waits for it to land.
    ASSERT_TRUE(eventually([&] { return at(readAll(stderr_), begun) != std::string::npos; }, 60s))
        << readAll(stderr_);
  }
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return agent.poll().has_value(); }, 5s))
      << "still running 5 s after the exit was asked for\n" << readAll(stderr_);
  const auto took = std::chrono::steady_clock::now() - asked;
  const int status = *agent.poll();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(took, 5s);

  const std::string console = readAll(stderr_);
  // What ran before the exit, in order.
  size_t next = 0;
  for (const auto& line : c.started) {
    next = at(console, line, next);
    ASSERT_NE(next, std::string::npos) << "missing in order: " << line << "\n" << console;
  }
  // The exit order, after the exit was asked for.
  const size_t exitAt = at(console, begun);
  ASSERT_NE(exitAt, std::string::npos) << console;
  EXPECT_LT(at(console, shown), exitAt);
  next = exitAt;
  for (const std::string line : {"System tray exiting", "Update checker stopped",
                                 "Cloud uploader stopped", "System tray exit complete"}) {
    next = at(console, line, next);
    ASSERT_NE(next, std::string::npos) << "exit line missing in order: " << line << "\n"
                                       << console;
  }
  // The held dialog was closed by the exit, and nothing came after it: no second dialog, no
  // callback server, no capture.
  EXPECT_NE(at(console, std::string("Dialog closed: ") + c.dialog, exitAt), std::string::npos)
      << console;
  EXPECT_EQ(at(console, "Dialog shown", at(console, shown) + 1), std::string::npos) << console;
  EXPECT_EQ(at(console, "Starting auth server"), std::string::npos) << console;
  // A dialog closed by the exit is no error.
  EXPECT_EQ(at(console, "Failed to show"), std::string::npos) << console;
  EXPECT_NE(at(console, c.closed, exitAt), std::string::npos) << console;
  EXPECT_EQ(at(console, "Starting capture loop", exitAt), std::string::npos) << console;
}

// The login dialog opens 1.5 s in; "Quit Ovel" comes 2 s later, while it is still held.
constexpr const char* kLogin = R"({"at_ms": 1500, "do": "menu", "item": "Login"})";
constexpr const char* kLoginThenQuit = R"({"at_ms": 1500, "do": "menu", "item": "Login"},
                 {"at_ms": 3500, "do": "menu", "item": "Quit Ovel"})";
// The scene shortens the reminder to 3 s after Screen Recording is requested; "Quit Ovel" comes
// well after it.
constexpr const char* kQuitAfterReminder = R"({"at_ms": 9000, "do": "menu", "item": "Quit Ovel"})";
constexpr const char* kNoScreenRecording =
    R"("permissions": {"screen_recording": false}, "permission_reminder_ms": 3000,)";
constexpr const char* kLoginClosed = "Login dialog closed, the agent is quitting";
constexpr const char* kReminderClosed = "Error dialog closed, the agent is quitting";

INSTANTIATE_TEST_SUITE_P(
    Cases, QuitWithHeldDialogTest,
    ::testing::Values(
        QuitCase{"LoginDialogThenQuitMenu", "", kLoginThenQuit, "Ovel Login", Exit::kQuitMenu,
                 {"Login requested"}, kLoginClosed},
        QuitCase{"LoginDialogThenSigterm", "", kLogin, "Ovel Login", Exit::kSigterm,
                 {"Login requested"}, kLoginClosed},
        QuitCase{"LoginDialogThenSighup", "", kLogin, "Ovel Login", Exit::kSighup,
                 {"Login requested"}, kLoginClosed},
        QuitCase{"PermissionReminderThenQuitMenu", kNoScreenRecording, kQuitAfterReminder,
                 "Ovel Error", Exit::kQuitMenu,
                 {"Permission dialog shown", "Notifying user to grant permission"},
                 kReminderClosed},
        QuitCase{"PermissionReminderThenSigterm", kNoScreenRecording, "", "Ovel Error",
                 Exit::kSigterm, {"Permission dialog shown", "Notifying user to grant permission"},
                 kReminderClosed}),
    [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

// Runs the agent on a scene whose timeline asks for the exit and clicks Login in the same
// millisecond; answers the console once the agent has ended (within 5 s of the exit).
class ExitRaceTest : public AgentTest {
 protected:
  std::string runRace(const std::string& timeline) {
    Agent agent(sceneEnv(R"({
      "dialogs": [{"button": "Continue", "text": "user@example.com"}, {"button": "OK"}],
      "timeline": [)" + timeline + R"(]
    })"),
                stderr_);
    EXPECT_TRUE(agent.started());
    const bool asked = eventually([&] {
      const std::string console = readAll(stderr_);
      return at(console, "Quit clicked") != std::string::npos ||
             at(console, "Signal received") != std::string::npos;
    }, 15s);
    EXPECT_TRUE(asked) << readAll(stderr_);
    const bool ended = eventually([&] { return agent.poll().has_value(); }, 5s);
    EXPECT_TRUE(ended) << "still running 5 s after the exit began\n" << readAll(stderr_);
    if (!ended) return readAll(stderr_);
    const int status = *agent.poll();
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    return readAll(stderr_);
  }
};

// A Login click right after SIGTERM shows no dialog and starts no callback server.
TEST_F(ExitRaceTest, LoginAfterSigtermStartsNothing) {
  const std::string console = runRace(R"({"at_ms": 1500, "do": "quit"},
                                          {"at_ms": 1500, "do": "menu", "item": "Login"})");
  ASSERT_NE(at(console, "System tray exit complete"), std::string::npos) << console;
  EXPECT_EQ(at(console, "Dialog shown"), std::string::npos) << console;
  EXPECT_EQ(at(console, "Login requested"), std::string::npos) << console;
  EXPECT_EQ(at(console, "Starting auth server"), std::string::npos) << console;
}

// "Quit Ovel" and Login in the same millisecond: whichever runs first, the agent ends with status
// 0 within 5 s and whatever the login started is closed again before it ends.
TEST_F(ExitRaceTest, QuitAndLoginInTheSameMillisecond) {
  for (const char* order : {R"({"at_ms": 1500, "do": "menu", "item": "Quit Ovel"},
                               {"at_ms": 1500, "do": "menu", "item": "Login"})",
                            R"({"at_ms": 1500, "do": "menu", "item": "Login"},
                               {"at_ms": 1500, "do": "menu", "item": "Quit Ovel"})"}) {
    SCOPED_TRACE(order);
    const std::string console = runRace(order);
    ASSERT_NE(at(console, "System tray exit complete"), std::string::npos) << console;
    const size_t started = at(console, "Auth server started");
    if (started != std::string::npos) {
      EXPECT_NE(at(console, "Auth server stopped", started), std::string::npos) << console;
    }
    EXPECT_EQ(at(console, "Failed to show"), std::string::npos) << console;
  }
}

}  // namespace

/*
 * Tests for the apps manager, which keeps a list of team application rules in apps.json inside a
 * settings folder and answers lookups by bundle, process, window and URL. Each test opens a
 * manager on a fresh temporary folder, with a logger whose JSON lines it can count; With installs
 * a list through Refresh so later lookups use it. The tests cover the built-in list used when no
 * file exists, URL matching by host, port and path prefix, how Refresh decides that a list changed
 * and how it writes it, and how bad or unreadable files are reported. Injected AppsFileIO
 * functions replace the disk calls to force read and write failures.
 */
#include "sync/apps_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "sync/apps_json.h"
#include "sync_test_support.h"

namespace ovel::sync {
namespace {

using ::testing::ElementsAre;
using testing::App;
using testing::LogLines;
using testing::TempDir;
using L = std::vector<std::string>;

// Writes bytes exactly as given, with no newline translation, so malformed contents reach the
// decoder unchanged.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Keeps only the app ids in list order, so gmock can compare both order and duplicates.
std::vector<int64_t> ids(const std::vector<TeamApplication>& apps) {
  std::vector<int64_t> out;
  for (const auto& a : apps) out.push_back(a.AppId);
  return out;
}

class AppsManagerTest : public ::testing::Test {
 protected:
  // Each call builds a new manager on the same folder, so a second Open shows what a restart would
  // load from apps.json.
  std::shared_ptr<appsManager> Open() { return NewAppsManager(log_.Logger(), dir_.Path()); }
  // A manager whose list in effect is apps (installed through a refresh).
  std::shared_ptr<appsManager> With(const std::vector<TeamApplication>& apps) {
    auto m = Open();
    // EXPECT, not ASSERT, because a fatal assertion cannot be used in a helper that returns a
    // value; a failed refresh still fails the test.
    EXPECT_TRUE(m->Refresh(apps).ok());
    return m;
  }

  TempDir dir_;
  LogLines log_;
};

TEST_F(AppsManagerTest, WithoutFileTheBuiltInListAppliesLongestMetadataFirst) {
  auto m = Open();
  // With no apps.json the manager uses the built-in list, in this order. It neither creates the
  // file nor logs anything.
  EXPECT_THAT(ids(m->GetAllowedApps()),
              ElementsAre(219, 218, 233, 212, 213, 214, 216, 2780, 217, 220, 2782, 221, 222, 236,
                          2781));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("apps.json")));
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(AppsManagerTest, AnUnfinishedAppsFileOfAnEarlierRunIsRemovedAtStart) {
  // The leftover follows the pattern apps.json.<random>.tmp. A temporary file with another base
  // name must survive, so start-up cleanup touches only its own leftovers.
  std::ofstream(dir_.File("apps.json.Ab12Cd.tmp")) << "[{\"half";
  std::ofstream(dir_.File("notes.json.Ab12Cd.tmp")) << "not ours";
  Open();
  EXPECT_FALSE(std::filesystem::exists(dir_.File("apps.json.Ab12Cd.tmp")));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("notes.json.Ab12Cd.tmp")));
}

TEST_F(AppsManagerTest, BuiltInEntriesAreAllowedWithTeamZero) {
  // Every built-in entry has team 0, ALLOW access and no description. Its metadata contains no
  // slash.
  for (const TeamApplication& a : defaultApps()) {
    EXPECT_EQ(a.TeamId, 0);
    EXPECT_EQ(a.Access, "ALLOW");
    EXPECT_EQ(a.Description, "");
    // Web entries name a bare host: no scheme, no path.
    EXPECT_EQ(a.Metadata.find('/'), std::string::npos);
  }
  EXPECT_EQ(defaultApps().size(), 15u);
}

TEST_F(AppsManagerTest, BuiltInLookupsMatchIgnoringCase) {
  auto m = Open();
  std::optional<Rule> chrome = m->FindRuleForBundle("COM.GOOGLE.CHROME");
  ASSERT_TRUE(chrome);
  // The returned rule holds the entry's stored lower-case bundle list, not the caller's capitals.
  EXPECT_EQ(*chrome, (Rule{212, "ALLOW", L{"com.google.chrome"}}));

  // The window lookup matches on either argument: an empty bundle with a matching name finds 2782,
  // and a matching bundle with any name finds 2781.
  std::optional<Rule> textedit = m->FindRuleForWindow("", "textedit");
  ASSERT_TRUE(textedit);
  EXPECT_EQ(textedit->Id, 2782);

  EXPECT_EQ(m->FindRuleForWindow("com.apple.preview", "whatever")->Id, 2781);
  EXPECT_EQ(m->FindRuleForProcess("winword.exe")->Id, 222);
  EXPECT_FALSE(m->FindRuleForBundle(""));
  EXPECT_FALSE(m->FindRuleForWindow("com.unknown", "unknown"));
  EXPECT_EQ(m->FindRuleForUrl("https://docs.google.com/document/d/1")->Id, 218);
  // Input without a scheme whose host is a subdomain still matches the built-in entry 233.
  EXPECT_EQ(m->FindRuleForUrl("acme.my.salesforce.com/home")->Id, 233);
}

TEST_F(AppsManagerTest, IdentifierLookupsUseUnicodeSimpleFolding) {
  auto m = With({App(1, 10, "ALLOW", "", L{"kelvin.app"}, L{"Safari Helper"})});
  // The escaped bytes are non-ASCII characters whose simple case fold is the ASCII letter. These
  // lookups succeed only if folding handles Unicode, not just ASCII.
  EXPECT_EQ(m->FindRuleForBundle("\xE2\x84\xAA" "ELVIN.APP")->Id, 10);
  EXPECT_EQ(m->FindRuleForProcess("\xC5\xBF" "afari helper")->Id, 10);
}

struct UrlCase {
  const char* name;
  const char* url;
  // Expected rule id. 0 means no rule may match.
  int64_t want;  // 0: none
};

class FindRuleForUrlTest : public AppsManagerTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(FindRuleForUrlTest, MatchesHostThenPathPrefix) {
  // Entries 5–8 pair off with equal-length metadata to test ties. Entry 9 cannot be parsed, so it
  // must never match anything.
  auto m = With({
      App(1, 1, "ALLOW", "example.com"),
      App(1, 2, "DENY", "https://corp.example.org/Admin"),
      App(1, 3, "ALLOW", "corp.example.org"),
      App(1, 4, "ALLOW", "ported.net:8443"),
      App(1, 5, "ALLOW", "tie-a.io/x"),
      App(1, 6, "DENY", "tie-a.io/y"),
      App(1, 7, "DENY", "tie-b.io/x"),
      App(1, 8, "ALLOW", "tie-b.io/x"),
      App(1, 9, "ALLOW", "bad-%zz.com"),
  });
  std::optional<Rule> got = m->FindRuleForUrl(GetParam().url);
  if (GetParam().want == 0) {
    // gtest builds the streamed message only when the expectation fails, so got->Id is read only
    // when got holds a rule.
    EXPECT_FALSE(got) << "matched " << got->Id;
  } else {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Id, GetParam().want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindRuleForUrlTest,
    ::testing::Values(
        UrlCase{"BareHost", "example.com", 1}, UrlCase{"WithScheme", "https://example.com/a/b", 1},
        UrlCase{"Subdomain", "http://www.example.com/", 1},
        UrlCase{"CapitalsInInput", "WWW.EXAMPLE.COM/Path", 1},
        UrlCase{"SubdomainNeedsTheDot", "notexample.com", 0},
        UrlCase{"WrittenPortIsPartOfHost", "example.com:443/", 0},
        UrlCase{"PortMatchesWhenEntryHasIt", "https://ported.net:8443/x", 4},
        UrlCase{"PortedEntryNeedsThePort", "ported.net/x", 0},
        UrlCase{"CapitalSchemeBecomesHost", "HTTPS://example.com/", 0},
        UrlCase{"PathPrefix", "corp.example.org/admin/users", 2},
        UrlCase{"PathPrefixWithoutSlash", "corp.example.org/administrator", 2},
        UrlCase{"PathCompareIgnoresCase", "corp.example.org/ADMIN", 2},
        UrlCase{"BareHostFallsToShorterEntry", "corp.example.org/", 3},
        UrlCase{"EscapedPathDecoded", "corp.example.org/%61dmin", 2},
        UrlCase{"UserInfoIgnored", "example.com@corp.example.org/admin", 2},
        UrlCase{"EqualLengthTieEarlierWins", "tie-b.io/x/1", 7},
        UrlCase{"EqualLengthOtherPath", "tie-a.io/y", 6}, UrlCase{"Empty", "", 0},
        UrlCase{"MalformedInput", "example.com/%zz", 0},
        UrlCase{"UnparsableEntrySkipped", "bad-%zz.com", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppsManagerTest, LongerMetadataIsTriedFirstWhateverTheServerOrder) {
  // The server sends the shorter entry first. The longer one still wins for site.com/private/x
  // because entries are tried longest metadata first.
  auto m = With({App(1, 1, "ALLOW", "site.com"), App(1, 2, "DENY", "site.com/private")});
  EXPECT_EQ(m->FindRuleForUrl("site.com/private/x")->Id, 2);
  EXPECT_EQ(m->FindRuleForUrl("site.com/public")->Id, 1);
}

TEST_F(AppsManagerTest, GetAllowedAppsListsOnlyExactAllow) {
  // Only the exact upper-case "ALLOW" counts as allowed. None of these entries has URL metadata,
  // and the built-in list is replaced, so x.com finds no rule.
  auto m = With({App(1, 1, "allow"), App(1, 2, "DENY"), App(1, 3, "ALLOW"), App(1, 4, "")});
  EXPECT_THAT(ids(m->GetAllowedApps()), ElementsAre(3));
  EXPECT_EQ(m->FindRuleForUrl("x.com"), std::nullopt);
}

TEST_F(AppsManagerTest, RefreshWritesServerOrderAndInstallsSortedList) {
  auto m = Open();
  // Entry 1 has a bundle list and a null process list. Entry 2 has an empty process list and a
  // null bundle. The file must keep null and [] apart.
  std::vector<TeamApplication> server = {
      App(7, 1, "ALLOW", "", L{"com.a"}, std::nullopt),
      App(7, 2, "DENY", "docs.x.com/private", std::nullopt, L{}),
  };
  server[0].Description = "say \"hi\"";
  ASSERT_TRUE(m->Refresh(server).ok());

  // The file keeps the server's order, uses two-space indentation and escapes quotes. Lookups
  // still use the longest-first list installed in memory.
  EXPECT_EQ(readFile(dir_.File("apps.json")),
            "[\n"
            "  {\n"
            "    \"team_id\": 7,\n"
            "    \"app_id\": 1,\n"
            "    \"name\": \"app 1\",\n"
            "    \"description\": \"say \\\"hi\\\"\",\n"
            "    \"process\": null,\n"
            "    \"bundle\": [\n"
            "      \"com.a\"\n"
            "    ],\n"
            "    \"metadata\": \"\",\n"
            "    \"access\": \"ALLOW\"\n"
            "  },\n"
            "  {\n"
            "    \"team_id\": 7,\n"
            "    \"app_id\": 2,\n"
            "    \"name\": \"app 2\",\n"
            "    \"description\": \"\",\n"
            "    \"process\": [],\n"
            "    \"bundle\": null,\n"
            "    \"metadata\": \"docs.x.com/private\",\n"
            "    \"access\": \"DENY\"\n"
            "  }\n"
            "]");
  // A change is logged once, with the count of entries received.
  EXPECT_EQ(log_.Count("Apps list is different, updating apps data"), 1);
  EXPECT_EQ(log_.Count("\"apps_count\":2"), 1);
  EXPECT_EQ(m->FindRuleForUrl("docs.x.com/private/1")->Id, 2);
  EXPECT_EQ(m->FindRuleForBundle("COM.A")->Id, 1);

  // What was written reads back to the same entries, null and empty lists kept apart.
  auto reopened = Open();
  EXPECT_EQ(reopened->FindRuleForBundle("com.a")->Id, 1);
  base::Result<std::vector<TeamApplication>> back =
      DecodeTeamApplications(readFile(dir_.File("apps.json")));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, server);
}

// Checks the file after the first write and again after a replacing write.
TEST_F(AppsManagerTest, RefreshReplacesTheFileAtomicallyWithMode0644) {
  auto m = Open();
  ASSERT_TRUE(m->Refresh({App(1, 1)}).ok());
  struct stat before{};
  ASSERT_EQ(::stat(dir_.File("apps.json").c_str(), &before), 0);
  // Only the permission and special bits are compared, so file-type bits in st_mode do not affect
  // the check.
  EXPECT_EQ(before.st_mode & 07777, 0644u);

  ASSERT_TRUE(m->Refresh({App(1, 1), App(1, 2)}).ok());
  struct stat after{};
  ASSERT_EQ(::stat(dir_.File("apps.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  // A new file took the old one's name: readers never see it half written.
  EXPECT_NE(before.st_ino, after.st_ino);
  // After the replacement the folder holds only apps.json, so no temporary file from the write is
  // left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(AppsManagerTest, RefreshIgnoresOrderButNotContent) {
  auto m = With({App(1, 1, "ALLOW", "a.com"), App(1, 2, "ALLOW", "b.com")});
  const std::string written = readFile(dir_.File("apps.json"));

  // The same entries in another order: nothing to do.
  ASSERT_TRUE(m->Refresh({App(1, 2, "ALLOW", "b.com"), App(1, 1, "ALLOW", "a.com")}).ok());
  EXPECT_EQ(readFile(dir_.File("apps.json")), written);
  EXPECT_EQ(log_.Count("Apps list is different"), 1);

  // The same (team, app) pairs with a changed access: the change takes effect and is stored.
  ASSERT_TRUE(m->Refresh({App(1, 1, "DENY", "a.com"), App(1, 2, "ALLOW", "b.com")}).ok());
  EXPECT_EQ(m->FindRuleForUrl("a.com")->Access, "DENY");
  EXPECT_EQ(log_.Count("Apps list is different"), 2);
  // A new manager reads the stored file, which shows that the change was written and not only kept
  // in memory.
  EXPECT_EQ(Open()->FindRuleForUrl("a.com")->Access, "DENY");
}

TEST_F(AppsManagerTest, RefreshSeesChangedPatternsAndLists) {
  // Each of the next three refreshes changes only one of metadata, bundle list or process list.
  // Each one must replace the rules in effect.
  auto m = With({App(1, 1, "ALLOW", "a.com", L{"com.a"}, L{"a"})});
  ASSERT_TRUE(m->Refresh({App(1, 1, "ALLOW", "b.com", L{"com.a"}, L{"a"})}).ok());
  EXPECT_FALSE(m->FindRuleForUrl("a.com"));
  ASSERT_TRUE(m->Refresh({App(1, 1, "ALLOW", "b.com", L{"com.b"}, L{"a"})}).ok());
  EXPECT_FALSE(m->FindRuleForBundle("com.a"));
  ASSERT_TRUE(m->Refresh({App(1, 1, "ALLOW", "b.com", L{"com.b"}, L{"b"})}).ok());
  EXPECT_FALSE(m->FindRuleForProcess("a"));
  EXPECT_EQ(m->FindRuleForProcess("b")->Id, 1);
}

TEST_F(AppsManagerTest, PairsCountWithTheirMultiplicity) {
  auto m = With({App(0, 212), App(0, 213)});
  // {212, 213} and {212, 212} hold the same distinct ids but differ as multisets, so this counts
  // as a change. Both duplicate entries are then kept.
  ASSERT_TRUE(m->Refresh({App(0, 212), App(0, 212)}).ok());
  EXPECT_EQ(log_.Count("Apps list is different"), 2);
  // The helper's entries carry no bundle, so no bundle lookup matches after the refresh.
  EXPECT_FALSE(m->FindRuleForBundle("x"));
  EXPECT_THAT(ids(m->GetAllowedApps()), ElementsAre(212, 212));
}

TEST_F(AppsManagerTest, EmptyServerListChangesNothing) {
  auto m = With({App(1, 1, "ALLOW", "a.com")});
  const std::string written = readFile(dir_.File("apps.json"));
  // An empty server list is ignored: the file, the rules and the log stay as they were.
  ASSERT_TRUE(m->Refresh({}).ok());
  EXPECT_EQ(readFile(dir_.File("apps.json")), written);
  EXPECT_EQ(m->FindRuleForUrl("a.com")->Id, 1);
  EXPECT_EQ(log_.Count("Apps list is different"), 1);
  // So the rules after a restart are the rules before it.
  EXPECT_EQ(Open()->FindRuleForUrl("a.com")->Id, 1);
}

TEST_F(AppsManagerTest, FailedWriteKeepsTheListInEffect) {
  AppsFileIO io = DefaultAppsFileIO();
  int writes = 0;
  // The write hook checks the requested mode and always fails. It replaces only the write, so
  // reads still use the real folder.
  io.Write = [&](const std::string&, std::string_view, mode_t mode) {
    ++writes;
    EXPECT_EQ(mode, 0644u);
    return base::Error::New("disk on fire");
  };
  auto m = NewAppsManager(log_.Logger(), dir_.Path(), io);
  base::Error err = m->Refresh({App(1, 1, "DENY", "", L{"com.google.chrome"})});
  ASSERT_TRUE(err);
  // The write error is wrapped with a prefix that names the settings folder.
  EXPECT_EQ(err.Message(), "failed to write apps list to settings folder: disk on fire");
  // 212 is the built-in ALLOW rule for Chrome. Getting it back shows that the refused DENY list
  // was never installed.
  EXPECT_EQ(m->FindRuleForBundle("com.google.chrome")->Id, 212);
  // The next pass tries again.
  EXPECT_TRUE(m->Refresh({App(1, 1, "DENY", "", L{"com.google.chrome"})}));
  EXPECT_EQ(writes, 2);
}

struct FileCase {
  const char* name;
  const char* content;
  // When true, the load must log "Failed to sync apps" and leave no rules at all, not even the
  // built-in list.
  bool fails;  // "Failed to sync apps" and an empty list
  std::vector<int64_t> ids;
};

class AppsFileTest : public AppsManagerTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(AppsFileTest, LoadsOrFailsWithoutCrashing) {
  // The bad contents are placed before Open because the manager reads apps.json while it is being
  // built.
  writeFile(dir_.File("apps.json"), GetParam().content);
  auto m = Open();
  // Each failing case logs exactly one failure line, and each passing case logs none.
  EXPECT_EQ(log_.Count("Failed to sync apps"), GetParam().fails ? 1 : 0);
  if (GetParam().fails) {
    EXPECT_EQ(log_.Count("failed to unmarshal apps: "), 1);
  }
  std::vector<int64_t> got;
  for (const auto& a : m->GetAllowedApps()) got.push_back(a.AppId);
  EXPECT_EQ(got, GetParam().ids);
}

INSTANTIATE_TEST_SUITE_P(
    Files, AppsFileTest,
    ::testing::Values(
        FileCase{"ZeroBytes", "", true, {}}, FileCase{"EmptyArray", "[]", false, {}},
        FileCase{"Null", "null", false, {}}, FileCase{"Object", "{}", true, {}},
        FileCase{"Garbage", "[{", true, {}},
        FileCase{"FloatId", R"([{"app_id": 1.0, "access": "ALLOW"}])", true, {}},
        FileCase{"ExponentId", R"([{"app_id": 1e3, "access": "ALLOW"}])", true, {}},
        FileCase{"StringId", R"([{"app_id": "5", "access": "ALLOW"}])", true, {}},
        FileCase{"IdTooLarge", R"([{"app_id": 9223372036854775808}])", true, {}},
        FileCase{"NameNotString", R"([{"app_id": 1, "name": 3}])", true, {}},
        FileCase{"BundleNotList", R"([{"app_id": 1, "bundle": "com.a"}])", true, {}},
        FileCase{"BundleItemNotString", R"([{"app_id": 1, "bundle": [1]}])", true, {}},
        FileCase{"EntryNotObject", R"([{"app_id": 1, "access": "ALLOW"}, 5])", true, {}},
        FileCase{"KeysIgnoreCase", R"([{"APP_ID": 4, "Access": "ALLOW"}])", false, {4}},
        FileCase{"UnknownKeysIgnored", R"([{"app_id": 4, "x": [1], "access": "ALLOW"}])",
                 false, {4}},
        FileCase{"NullsLeaveZeroValues", R"([{"app_id": 4, "name": null, "team_id": null,
                  "bundle": null, "access": "ALLOW"}])", false, {4}},
        FileCase{"LastOfTwoSpellingsWins", R"([{"app_id": 1, "App_Id": 2, "access": "ALLOW"}])",
                 false, {2}},
        FileCase{"LastDuplicateWins", R"([{"app_id": 1, "app_id": 3, "access": "ALLOW"}])",
                 false, {3}},
        FileCase{"NegativeIdAccepted", R"([{"app_id": -4, "access": "ALLOW"}])", false, {-4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppsManagerTest, NullAndEmptyListsStayApartWhenRead) {
  // Here the file itself has a null bundle and an empty process list. After decoding, the first
  // must have no value and the second an empty list.
  writeFile(dir_.File("apps.json"),
            R"([{"app_id": 1, "bundle": null, "process": [], "access": "ALLOW"}])");
  auto apps = Open()->GetAllowedApps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_FALSE(apps[0].Bundle.has_value());
  ASSERT_TRUE(apps[0].Process.has_value());
  EXPECT_TRUE(apps[0].Process->empty());
}

TEST_F(AppsManagerTest, UnreadableFileLeavesNoRuleUntilARefreshInstallsOne) {
  // An empty file fails to decode. The manager is then left with no rules, and it does not fall
  // back to the built-in Chrome rule.
  writeFile(dir_.File("apps.json"), "");
  auto m = Open();
  EXPECT_FALSE(m->FindRuleForBundle("com.google.chrome"));
  // A successful refresh installs a list even after the failed load.
  ASSERT_TRUE(m->Refresh({App(1, 1, "ALLOW", "", L{"com.google.chrome"})}).ok());
  EXPECT_EQ(m->FindRuleForBundle("com.google.chrome")->Id, 1);
}

TEST_F(AppsManagerTest, ReadFailureIsReportedAsSuch) {
  AppsFileIO io = DefaultAppsFileIO();
  // NotExist is set to report that the file exists, so the manager goes on to read it and the read
  // hook's error is what gets logged.
  io.NotExist = [](const std::string&) { return false; };
  io.Read = [](const std::string&) -> base::Result<std::string> {
    return base::Error::New("permission denied");
  };
  auto m = NewAppsManager(log_.Logger(), dir_.Path(), io);
  EXPECT_EQ(log_.Count("failed to read apps file: permission denied"), 1);
  // After a read failure the list is empty, as it is after a decode failure.
  EXPECT_TRUE(m->GetAllowedApps().empty());
}

TEST(DecodeTeamApplications, MalformedTextIsNamedByPositionNotQuoted) {
  // The marker text stands for reply content. Error messages must give the byte position and never
  // quote the input, whether the input is plain garbage or garbage inside otherwise valid JSON.
  for (const std::string bad : {"secret-reply-text", "[{\"team_id\": 1, secret-reply-text}]"}) {
    auto got = DecodeTeamApplications(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Message().find("secret"), std::string::npos) << got.error().Message();
    EXPECT_NE(got.error().Message().find("invalid JSON at byte"), std::string::npos);
  }
}

}  // namespace
}  // namespace ovel::sync

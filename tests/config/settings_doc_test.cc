// The README's settings and output tables and the code agree: the settings table names exactly
// the OVEL_ variables the agent's sources read, the default it gives a numeric setting is the one
// the settings record takes, the ranges and words it gives are the ones the record applies, and
// the output table names the files the code writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/app_config.h"

namespace ovel::config {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The README section that starts with heading (up to the next "## " heading).
std::string readmeSection(const std::string& heading) {
  const std::string readme = readFile(fs::path(OVEL_SOURCE_DIR) / "README.md");
  const size_t start = readme.find("\n" + heading + "\n");
  if (start == std::string::npos) return {};
  const size_t end = readme.find("\n## ", start + 1);
  return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct settingRow {
  std::string def;      // the default column
  std::string meaning;  // the meaning column
};

// The rows of the table under "## Settings", by variable.
std::map<std::string, settingRow> documentedRows() {
  std::map<std::string, settingRow> out;
  std::istringstream section(readmeSection("## Settings"));
  static const std::regex row(R"(^\| `(OVEL_[A-Z0-9_]+)` \| ([^|]*) \| (.*) \|$)");
  for (std::string line; std::getline(section, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) out[m[1]] = {m[2], m[3]};
  }
  return out;
}

// The rows of the table under "## Settings": variable -> default column.
std::map<std::string, std::string> documentedSettings() {
  std::map<std::string, std::string> out;
  for (const auto& [name, row] : documentedRows()) out[name] = row.def;
  return out;
}

// The text of every source file of the agent, by path.
std::map<std::string, std::string> agentSources() {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(OVEL_SOURCE_DIR) / "src")) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h" && ext != ".cpp")) continue;
    out[entry.path().string()] = readFile(entry.path());
  }
  return out;
}

AppConfig loadWith(const std::string& key, const std::string& value) {
  return LoadAppConfig([&](const std::string& k) {
    if (k == "HOME") return std::string("/home/someone");
    return k == key ? value : std::string();
  });
}

// Every "OVEL_..." string literal in the agent's sources.
std::set<std::string> variablesInCode() {
  std::set<std::string> out;
  static const std::regex literal(R"re("(OVEL_[A-Z0-9_]+)")re");
  for (const auto& [path, text] : agentSources()) {
    for (std::sregex_iterator it(text.begin(), text.end(), literal), e; it != e; ++it) {
      out.insert((*it)[1]);
    }
  }
  return out;
}

TEST(SettingsDocTest, TheReadmeNamesExactlyTheVariablesTheCodeReads) {
  const std::map<std::string, std::string> documented = documentedSettings();
  const std::set<std::string> read = variablesInCode();
  ASSERT_FALSE(documented.empty()) << "no settings table under \"## Settings\" in README.md";
  ASSERT_FALSE(read.empty());
  for (const std::string& name : read) {
    EXPECT_TRUE(documented.contains(name)) << name << " is read but not in the README's table";
  }
  for (const auto& [name, def] : documented) {
    EXPECT_TRUE(read.contains(name)) << name << " is in the README's table but read nowhere";
  }
}

// Setting a numeric variable to its documented default changes nothing; one more changes the
// record, so the row names a variable the record is built from and the default is its own.
TEST(SettingsDocTest, NumericDefaultsAreTheRecordsDefaults) {
  const std::map<std::string, std::string> documented = documentedSettings();
  auto load = [](std::map<std::string, std::string> vars) {
    vars.emplace("HOME", "/home/someone");
    return LoadAppConfig([vars](const std::string& key) {
      auto it = vars.find(key);
      return it == vars.end() ? std::string() : it->second;
    });
  };
  const AppConfig defaults = load({});
  int checked = 0;
  for (const auto& [name, def] : documented) {
    const std::string value(def.begin(), def.begin() + def.find_last_not_of(' ') + 1);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) continue;
    SCOPED_TRACE(name + " = " + value);
    EXPECT_TRUE(load({{name, value}}) == defaults) << "the documented default is not the default";
    EXPECT_FALSE(load({{name, std::to_string(std::stoll(value) + 1)}}) == defaults)
        << "the variable changes nothing in the settings record";
    ++checked;
  }
  EXPECT_GE(checked, 15);
}

// The raw switch turns on for exactly the words its row names, in any case; every other value,
// "false" included, leaves it off.
TEST(SettingsDocTest, TheRawSwitchTakesExactlyTheWordsTheReadmeNames) {
  const std::string meaning = documentedRows()["OVEL_TEST_OUTPUT_BOTH"].meaning;
  const std::string words = meaning.substr(0, meaning.find(':'));
  std::set<std::string> on;
  static const std::regex word("`([^`]+)`");
  for (std::sregex_iterator it(words.begin(), words.end(), word), e; it != e; ++it) {
    on.insert((*it)[1]);
  }
  ASSERT_FALSE(on.empty()) << "no words in the row of OVEL_TEST_OUTPUT_BOTH: " << meaning;
  EXPECT_NE(meaning.find("`false` too"), std::string::npos) << meaning;
  std::set<std::string> candidates = on;
  for (const char* other : {"false", "0", "off", "no", "enabled", "y", "2", "set"}) {
    candidates.insert(other);
  }
  for (const std::string& value : candidates) {
    SCOPED_TRACE(value);
    EXPECT_EQ(loadWith("OVEL_TEST_OUTPUT_BOTH", value).EnableRawAlongsideRedacted, on.contains(value));
    std::string upper = value;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(loadWith("OVEL_TEST_OUTPUT_BOTH", upper).EnableRawAlongsideRedacted, on.contains(value));
  }
}

// Whether loading value for key replaces it, and with what.
std::optional<std::string> replacement(const std::string& key, int64_t value) {
  const AppConfig cfg = loadWith(key, std::to_string(value));
  if (cfg.Warnings.empty()) return std::nullopt;
  return cfg.Warnings.front().Using;
}

// A row that gives a range ("1 to 64", "at least 1", "0 takes the default") states what the record
// keeps and what it replaces, and by what: the nearer end where the row says so, else the default.
TEST(SettingsDocTest, TheRangesTheReadmeGivesAreTheOnesApplied) {
  static const std::regex between(R"((-?\d+) to (-?\d+))");
  static const std::regex atLeast(R"(at least (-?\d+))");
  int checked = 0;
  for (const auto& [name, row] : documentedRows()) {
    SCOPED_TRACE(name + ": " + row.meaning);
    const std::string def = row.def.substr(0, row.def.find_last_not_of(' ') + 1);
    const bool nearerEnd = row.meaning.find("takes the nearer end") != std::string::npos;
    std::smatch m;
    if (std::regex_search(row.meaning, m, between)) {
      const int64_t lo = std::stoll(m[1]), hi = std::stoll(m[2]);
      EXPECT_EQ(replacement(name, lo), std::nullopt);
      EXPECT_EQ(replacement(name, hi), std::nullopt);
      EXPECT_EQ(replacement(name, lo - 1), nearerEnd ? std::to_string(lo) : def);
      EXPECT_EQ(replacement(name, hi + 1), nearerEnd ? std::to_string(hi) : def);
      ++checked;
    } else if (std::regex_search(row.meaning, m, atLeast)) {
      const int64_t lo = std::stoll(m[1]);
      EXPECT_EQ(replacement(name, lo), std::nullopt);
      EXPECT_EQ(replacement(name, lo - 1), def);
      ++checked;
    }
    if (row.meaning.find("0 takes the default") != std::string::npos) {
      EXPECT_EQ(replacement(name, 0), def);
      ++checked;
    }
  }
  EXPECT_GE(checked, 9);
}

// The saver workers' row: its range is the one applied (above), and frames reach the workers
// encoded: the capture side encodes them, and the saver never does.
TEST(SettingsDocTest, SaverWorkersOnlyWriteTheFramesTheCaptureLoopEncoded) {
  const std::string meaning = documentedRows()["OVEL_SAVER_WORKERS"].meaning;
  ASSERT_NE(meaning.find("write the encoded frames"), std::string::npos) << meaning;
  ASSERT_NE(meaning.find("Frames are encoded on the capture loop"), std::string::npos) << meaning;
  bool encodedByCapture = false;
  for (const auto& [path, text] : agentSources()) {
    const fs::path p(path);
    if (p.parent_path().filename() != "capture" || p.extension() != ".cc") continue;
    const bool encodes = text.find("->EncodeRows(") != std::string::npos;
    if (p.filename() == "saver.cc") {
      EXPECT_FALSE(encodes) << "the saver encodes frames";
    } else {
      encodedByCapture |= encodes;
    }
  }
  EXPECT_TRUE(encodedByCapture) << "no capture step encodes the frames";
}

// The paths of the table under "## Output".
std::vector<std::string> documentedOutputs() {
  std::vector<std::string> out;
  std::istringstream section(readmeSection("## Output"));
  static const std::regex row(R"(^\| `([^`]+)` \|)");
  for (std::string line; std::getline(section, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) out.push_back(m[1]);
  }
  return out;
}

// Each file the output table names is a name the code writes, and each file name the code keeps
// as a constant (kSomethingName = "...") is in the table.
TEST(SettingsDocTest, TheOutputTableNamesTheFilesTheCodeWrites) {
  const std::vector<std::string> documented = documentedOutputs();
  ASSERT_FALSE(documented.empty()) << "no table under \"## Output\" in README.md";
  const std::map<std::string, std::string> sources = agentSources();
  auto literalStartsWith = [&](const std::string& prefix) {
    const std::string quoted = "\"" + prefix;
    return std::any_of(sources.begin(), sources.end(),
                       [&](const auto& file) { return file.second.find(quoted) != std::string::npos; });
  };
  for (const std::string& path : documented) {
    SCOPED_TRACE(path);
    std::string name = path.substr(path.rfind('/') + 1);
    name = name.substr(0, name.find('<'));
    if (name.ends_with('_')) name.pop_back();
    EXPECT_TRUE(literalStartsWith(name)) << "no file name \"" << name << "...\" in the code";
  }
  static const std::regex constant(R"re(k[A-Za-z]+Name = "([^"]+)")re");
  int constants = 0;
  for (const auto& [file, text] : sources) {
    for (std::sregex_iterator it(text.begin(), text.end(), constant), e; it != e; ++it) {
      const std::string name = (*it)[1];
      ++constants;
      EXPECT_TRUE(std::any_of(documented.begin(), documented.end(),
                              [&](const std::string& p) { return p.ends_with("/" + name); }))
          << name << " (" << file << ") is not in the README's output table";
    }
  }
  EXPECT_GE(constants, 2);
}

}  // namespace
}  // namespace ovel::config

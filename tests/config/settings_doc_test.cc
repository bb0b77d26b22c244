// The README's settings table and the code agree: it names exactly the OVEL_ variables the
// agent's sources read, and the default it gives a numeric setting is the one the settings
// record takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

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

// The rows of the table under "## Settings": variable -> default column.
std::map<std::string, std::string> documentedSettings() {
  const std::string readme = readFile(fs::path(OVEL_SOURCE_DIR) / "README.md");
  std::map<std::string, std::string> out;
  const size_t start = readme.find("\n## Settings\n");
  if (start == std::string::npos) return out;
  const size_t end = readme.find("\n## ", start + 1);
  std::istringstream section(readme.substr(start, end - start));
  static const std::regex row(R"(^\| `(OVEL_[A-Z0-9_]+)` \| ([^|]*) \|)");
  for (std::string line; std::getline(section, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) out[m[1]] = m[2];
  }
  return out;
}

// Every "OVEL_..." string literal in the agent's sources.
std::set<std::string> variablesInCode() {
  std::set<std::string> out;
  static const std::regex literal(R"re("(OVEL_[A-Z0-9_]+)")re");
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(OVEL_SOURCE_DIR) / "src")) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h" && ext != ".cpp")) continue;
    const std::string text = readFile(entry.path());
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

}  // namespace
}  // namespace ovel::config

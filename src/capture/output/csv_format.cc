#include "capture/output/csv_format.h"

namespace ovel::capture::output {

std::string CSVField(std::string_view value) {
  if (value.empty()) return "\"\"";
  std::string out;
  out.reserve(value.size() + 3);
  const char first = value.front();
  if (first == '+' || first == '-' || first == '=' || first == '@') out.push_back('\'');
  out.append(value);
  if (out.find_first_of(",\"\r\n") == std::string::npos) return out;

  std::string quoted;
  quoted.reserve(out.size() + 8);
  quoted.push_back('"');
  for (char c : out) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string SegmentName(std::string_view kind, base::WallTime first, base::WallTime last) {
  std::string name(kind);
  name += '_';
  name += Timestamp(first);
  name += '-';
  name += Timestamp(last);
  name += ".csv";
  return name;
}

}  // namespace ovel::capture::output

/*
 * Converts between a JSON array and a list of TeamApplication. On decode, keys are matched with
 * EqualFold, unknown keys are ignored, and a null leaves a scalar field unchanged but resets a
 * string list to absent. A wrong type fails with a "cannot unmarshal … into field … of type …"
 * error. Decoding stops at the first bad entry and returns no partial list. Encoding writes all
 * eight fields under lowercase keys in a fixed order, which the ordered JSON type keeps.
 */
#include "sync/apps_json.h"

#include <nlohmann/json.hpp>

#include "sync/case_fold.h"

namespace ovel::sync {

namespace {

using Json = nlohmann::ordered_json;

// Integer and floating kinds both read "number" in error text.
const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float: return "number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

// For example, {"team_id":"x"} gives: cannot unmarshal string into field "team_id" of type int64.
base::Error typeError(const Json& v, std::string_view key, std::string_view want) {
  return base::Error::New("cannot unmarshal " + std::string(kindName(v)) + " into field \"" +
                          std::string(key) + "\" of type " + std::string(want));
}

// null leaves a field as it was: zero, empty or absent.
base::Error decodeInt(const Json& v, std::string_view key, int64_t* out) {
  if (v.is_null()) return {};
  // The parser stores non-negative integers as unsigned, so this branch takes the negative ones. A
  // float such as 1.0 matches neither branch and is a type error.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // An unsigned value above INT64_MAX, such as 18446744073709551615, falls through to the type
    // error.
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      *out = static_cast<int64_t>(u);
      return {};
    }
  }
  return typeError(v, key, "int64");
}

base::Error decodeString(const Json& v, std::string_view key, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, key, "string");
  *out = v.get<std::string>();
  return {};
}

base::Error decodeStrings(const Json& v, std::string_view key, OptionalStrings* out) {
  // A null list is absent, unlike [], which gives a present empty list; encodeStrings keeps the
  // same distinction.
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_array()) return typeError(v, key, "[]string");
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const Json& item : v) {
    std::string s;
    // A non-string element is reported under the list's key. A null element becomes an empty
    // string, because decodeString leaves s untouched.
    if (base::Error e = decodeString(item, key, &s)) return e;
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return {};
}

base::Error decodeEntry(const Json& obj, TeamApplication* app) {
  // A null array entry decodes to a default TeamApplication.
  if (obj.is_null()) return {};
  if (!obj.is_object()) return typeError(obj, "", "TeamApplication");
  // Keys are handled in document order, so when both "Name" and "name" appear, the later non-null
  // one sets the field.
  for (const auto& [key, value] : obj.items()) {
    base::Error e;
    if (EqualFold(key, "team_id")) {
      e = decodeInt(value, "team_id", &app->TeamId);
    } else if (EqualFold(key, "app_id")) {
      e = decodeInt(value, "app_id", &app->AppId);
    } else if (EqualFold(key, "name")) {
      e = decodeString(value, "name", &app->Name);
    } else if (EqualFold(key, "description")) {
      e = decodeString(value, "description", &app->Description);
    } else if (EqualFold(key, "process")) {
      e = decodeStrings(value, "process", &app->Process);
    } else if (EqualFold(key, "bundle")) {
      e = decodeStrings(value, "bundle", &app->Bundle);
    } else if (EqualFold(key, "metadata")) {
      e = decodeString(value, "metadata", &app->Metadata);
    } else if (EqualFold(key, "access")) {
      e = decodeString(value, "access", &app->Access);
    }
    if (e) return e;
  }
  return {};
}

Json encodeStrings(const OptionalStrings& list) {
  if (!list) return Json(nullptr);
  Json arr = Json::array();
  for (const std::string& s : *list) arr.push_back(s);
  return arr;
}

}  // namespace

base::Result<std::vector<TeamApplication>> DecodeTeamApplications(std::string_view bytes) {
  Json doc;
  try {
    // Parse errors and other library exceptions are both turned into errors, so no exception
    // leaves this function.
    doc = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::parse_error& e) {
    // The parser's own message quotes the text it stopped at, which may be a server's reply.
    return base::Error::New("invalid JSON at byte " + std::to_string(e.byte));
  } catch (const Json::exception& e) {
    return base::Error::New(e.what());
  }
  std::vector<TeamApplication> apps;
  // A document of just null gives an empty list rather than an error.
  if (doc.is_null()) return apps;
  if (!doc.is_array()) return typeError(doc, "", "[]TeamApplication");
  apps.reserve(doc.size());
  for (const Json& item : doc) {
    TeamApplication app;
    if (base::Error e = decodeEntry(item, &app)) return e;
    apps.push_back(std::move(app));
  }
  return apps;
}

base::Result<std::string> EncodeTeamApplications(const std::vector<TeamApplication>& apps) {
  try {
    Json arr = Json::array();
    for (const TeamApplication& a : apps) {
      Json obj = Json::object();
      obj["team_id"] = a.TeamId;
      obj["app_id"] = a.AppId;
      obj["name"] = a.Name;
      obj["description"] = a.Description;
      obj["process"] = encodeStrings(a.Process);
      obj["bundle"] = encodeStrings(a.Bundle);
      obj["metadata"] = a.Metadata;
      obj["access"] = a.Access;
      arr.push_back(std::move(obj));
    }
    // Text that is not valid UTF-8 is written with replacement characters so the file stays
    // readable.
    return arr.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return base::Error::New(e.what());
  }
}

}  // namespace ovel::sync

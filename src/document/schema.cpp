#include "document_internal.h"

namespace {

json words_of(const wchar_t *const *words) {
  json list = json::array();
  for (const wchar_t *const *word = words; *word; ++word) list.push_back(utf8_of(*word));
  return list;
}

json exit_action_words() {
  json list = json::array();
  for (const wchar_t *action : exit_action_names) list.push_back(utf8_of(action));
  return list;
}

// A pattern that takes the word in any letter case, as kovi does.
std::string any_case(const std::wstring &word) {
  static const std::string special = "\\^$.|?*+()[]{}/-";
  std::string pattern;
  for (wchar_t c : word) {
    char ascii = static_cast<char>(c);
    if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z')) {
      pattern.push_back('[');
      pattern.push_back(static_cast<char>(ascii & ~0x20));
      pattern.push_back(static_cast<char>(ascii | 0x20));
      pattern.push_back(']');
    } else if (c < 0x80 && special.find(ascii) != std::string::npos) {
      pattern.push_back('\\');
      pattern.push_back(ascii);
    } else {
      pattern.append(utf8_of(std::wstring(1, c)));
    }
  }
  return pattern;
}

// The whole key in any letter case.
std::string any_case_key(const std::wstring &key) {
  std::string pattern = "^";
  pattern.append(any_case(key));
  pattern.push_back('$');
  return pattern;
}

std::string any_case_words(const json &words) {
  std::string pattern = "^(";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) pattern.push_back('|');
    pattern.append(any_case(wide_of(words[i].get<std::string>())));
  }
  pattern.append(")$");
  return pattern;
}

// One of the words, in any letter case; the words themselves are listed for editors.
json word_schema(const json &words) {
  return json::object(
      {{"anyOf", json::array({json::object({{"enum", words}}), json::object({{"pattern", any_case_words(words)}})})}});
}

// A processor 0 to 63, a range of two, a list of both, or All.
constexpr char AFFINITY_PATTERN[] =
    "^([Aa][Ll][Ll]|(0*([0-9]|[1-5][0-9]|6[0-3])(-0*([0-9]|[1-5][0-9]|6[0-3]))?"
    "(,0*([0-9]|[1-5][0-9]|6[0-3])(-0*([0-9]|[1-5][0-9]|6[0-3]))?)*)?)$";
// An exit code as the service looks it up: decimal, at most ten digits, at most 4294967295.
constexpr char EXIT_CODE_PATTERN[] =
    "^([Dd][Ee][Ff][Aa][Uu][Ll][Tt]|[0-9]{1,9}|[0-3][0-9]{9}|4[01][0-9]{8}|42[0-8][0-9]{7}|429[0-3][0-9]{6}|"
    "4294[0-8][0-9]{5}|42949[0-5][0-9]{4}|429496[0-6][0-9]{3}|4294967[01][0-9]{2}|42949672[0-8][0-9]|"
    "429496729[0-5])$";

// That the object has a key of this name in some letter case: not every key is another.
json has_key(const std::wstring &key) {
  return json::object({{"not", {{"propertyNames", {{"not", {{"pattern", any_case_key(key)}}}}}}}});
}

json setting_schema(const settings_t *row) {
  json property = json::object();
  // The defaults that depend on the service itself (its name, its application's folder) are left
  // to the description of the document: a schema default is one fixed value.
  setting_value fixed = default_value(row, L"", L"");
  switch (kind_of(row)) {
    case setting_kind::number:
      property["type"] = "integer";
      property["minimum"] = row->limits.minimum;
      property["maximum"] = row->limits.maximum;
      property["default"] = fixed.number;
      break;
    case setting_kind::text:
      property["type"] = "string";
      // A setting no service is without can't be empty.
      if (row->additional & SETTING_REQUIRED) property["minLength"] = 1;
      property["maxLength"] = text_limit(row);
      // A text holds no null character; the words and the affinity lists have their own forms.
      property["allOf"] = json::array({{{"pattern", "^[^\\u0000]*$"}}});
      if (const wchar_t *const *words = setting_words(row)) property["allOf"].push_back(word_schema(words_of(words)));
      if (is_row(row, setting_set_affinity)) property["allOf"].push_back({{"pattern", AFFINITY_PATTERN}});
      if (!fixed.text.empty()) property["default"] = utf8_of(fixed.text);
      break;
    case setting_kind::list:
      property["type"] = "array";
      // One entry a line: none is empty or holds a line break or a null; an environment entry is
      // NAME=value, whose name may begin with "=" and is never empty.
      property["items"] =
          json::object({{"type", "string"},
                        {"minLength", 1},
                        {"maxLength", TEXT_LIMIT},
                        {"pattern",
                         is_row(row, setting_set_environment) ? "^[^\\u0000\\r\\n][^\\u0000\\r\\n]*=[^\\u0000\\r\\n]*$"
                                                              : "^[^\\u0000\\r\\n]+$"}});
      property["default"] = json::array();
      break;
    case setting_kind::exit_actions:
      property["type"] = "object";
      property["propertyNames"] = json::object({{"pattern", EXIT_CODE_PATTERN}});
      property["additionalProperties"] = word_schema(exit_action_words());
      property["default"] = json::object({{"default", utf8_of(exit_action_names[EXIT_ACTION_RESTART])}});
      break;
    case setting_kind::name: break;
  }
  return property;
}

}  // namespace

int schema_command(schema_scope scope) {
  json properties = json::object();
  properties["name"] = json::object({{"type", "string"},
                                     {"minLength", 1},
                                     {"maxLength", NAME_LIMIT},
                                     {"pattern", "^[^/\\\\\\u0000-\\u001f\\u007f-\\u009f]+$"}});
  properties["_exist"] = json::object({{"type", "boolean"}, {"default", true}});
  properties["_inDesiredState"] = json::object({{"type", json::array({"boolean", "null"})}, {"readOnly", true}});
  for (const settings_t *row = settings; row->name; ++row)
    if (kind_of(row) != setting_kind::name) properties[utf8_of(row->name)] = setting_schema(row);
  properties["password"] =
      json::object({{"type", "string"}, {"maxLength", TEXT_LIMIT}, {"pattern", "^[^\\u0000]*$"}, {"writeOnly", true}});
  // Where the password is: a variable of kovi's environment, or the first line of a file.
  properties["passwordEnv"] = json::object({{"type", "string"}, {"minLength", 1}, {"writeOnly", true}});
  properties["passwordFile"] = json::object({{"type", "string"}, {"minLength", 1}, {"writeOnly", true}});
  // kovi takes every key in any letter case: each property also under a pattern of its name.
  json any_case_keys = json::object();
  for (const auto &[key, property] : properties.items()) any_case_keys[any_case_key(wide_of(key))] = property;
  json schema = json::object();
  schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  schema["title"] = "kovi service";
  schema["type"] = "object";
  // A configuration engine names a service by its name alone to ask for its state, and a service
  // that must not exist needs nothing else: only the name is required of every instance.
  schema["required"] = json::array({"name"});
  schema["properties"] = std::move(properties);
  schema["patternProperties"] = std::move(any_case_keys);
  schema["additionalProperties"] = false;
  // A password goes with its account.
  schema["dependentRequired"] = json::object({{"password", json::array({"ObjectName"})}});
  if (scope == schema_scope::service) {
    write_json_text(schema.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
    return 0;
  }
  // In a document the keys are taken in any letter case too, so what it must hold is said of
  // any key of that name: every service has its name, a password goes with its account, and a
  // service that is to exist gives its application.
  schema.erase("required");
  schema.erase("dependentRequired");
  json exist_false = json::object({{"patternProperties", {{any_case_key(L"_exist"), {{"const", false}}}}}});
  schema["allOf"] =
      json::array({has_key(L"name"), json::object({{"if", has_key(L"password")}, {"then", has_key(L"ObjectName")}}),
                   json::object({{"if", json::object({{"allOf", json::array({has_key(L"_exist"), exist_false})}})},
                                 {"else", has_key(L"Application")}})});
  schema.erase("$schema");
  schema["title"] = "one service of the document";
  json document = json::object();
  document["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  document["title"] = "kovi service document";
  document["$defs"] = json::object({{"service", std::move(schema)}});
  // The array kovi export writes, or a single service.
  document["oneOf"] = json::array({json::object({{"type", "array"}, {"items", {{"$ref", "#/$defs/service"}}}}),
                                   json::object({{"$ref", "#/$defs/service"}})});
  write_json_text(document.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
  return 0;
}

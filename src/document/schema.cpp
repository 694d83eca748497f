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
      if (const wchar_t *const *words = setting_words(row)) property["enum"] = words_of(words);
      if (!fixed.text.empty()) property["default"] = utf8_of(fixed.text);
      break;
    case setting_kind::list:
      property["type"] = "array";
      property["items"] = json::object({{"type", "string"}, {"minLength", 1}});
      property["default"] = json::array();
      break;
    case setting_kind::exit_actions:
      property["type"] = "object";
      property["propertyNames"] = json::object({{"pattern", "^(default|[0-9]{1,10})$"}});
      property["additionalProperties"] = json::object({{"enum", exit_action_words()}});
      property["default"] = json::object({{"default", utf8_of(exit_action_names[EXIT_ACTION_RESTART])}});
      break;
    case setting_kind::name: break;
  }
  return property;
}

}  // namespace

int schema_command() {
  json properties = json::object();
  properties["name"] =
      json::object({{"type", "string"}, {"minLength", 1}, {"maxLength", NAME_LIMIT}, {"pattern", "^[^/\\\\]+$"}});
  properties["_exist"] = json::object({{"type", "boolean"}, {"default", true}});
  properties["_inDesiredState"] = json::object({{"type", json::array({"boolean", "null"})}, {"readOnly", true}});
  for (const settings_t *row = settings; row->name; ++row)
    if (kind_of(row) != setting_kind::name) properties[utf8_of(row->name)] = setting_schema(row);
  properties["password"] = json::object({{"type", "string"}, {"writeOnly", true}});
  // Where the password is: a variable of kovi's environment, or the first line of a file.
  properties["passwordEnv"] = json::object({{"type", "string"}, {"minLength", 1}, {"writeOnly", true}});
  properties["passwordFile"] = json::object({{"type", "string"}, {"minLength", 1}, {"writeOnly", true}});
  json schema = json::object();
  schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  schema["title"] = "kovi service";
  schema["type"] = "object";
  // A configuration engine names a service by its name alone to ask for its state, and a service
  // that must not exist needs nothing else: only the name is required of every instance.
  schema["required"] = json::array({"name"});
  schema["properties"] = std::move(properties);
  // kovi also takes the setting names in any letter case; the schema gives them as get prints them.
  schema["additionalProperties"] = false;
  write_json_text(schema.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
  return 0;
}

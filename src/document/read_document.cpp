#include "document_internal.h"
#include "accounts.h"
#include "catalogue.h"

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <map>
#include <set>

namespace {

std::string folded(const std::string &key) {
  std::string out = key;
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Keys that occur twice in one object, letter for letter: the parser keeps one of them without a
// word, so its callback watches for them. Keys that differ only in letter case are both kept,
// and the reading of the service tells them apart.
struct duplicate_key {
  std::string key, service;
};
struct key_watch {
  std::vector<std::set<std::string>> keys;
  std::vector<std::string> first_duplicate;
  std::vector<duplicate_key> found;
};

// Where each value of a service object begins, so that a refusal can point at it: by entry of
// the document (counted from 1) and key. The parser gives no positions, so the bytes are handed
// to it through an iterator that remembers the last one read.
struct counted_byte {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = const char &;
  const char *at;
  const char **last_read;
  reference operator*() const {
    *last_read = at;
    return *at;
  }
  counted_byte &operator++() {
    ++at;
    return *this;
  }
  counted_byte operator++(int) {
    counted_byte before = *this;
    ++at;
    return before;
  }
  bool operator==(const counted_byte &other) const { return at == other.at; }
  bool operator!=(const counted_byte &other) const { return at != other.at; }
};

struct value_watch {
  const std::string *bytes = nullptr;
  const char *last_read = nullptr;
  // The depth of a service object's keys: 1 in a document of one object, 2 in an array.
  int service_depth = 0;
  int entry = 0;
  std::map<std::pair<int, std::string>, size_t> offsets;
};

void watch_values(value_watch *watch, int depth, json::parse_event_t event, const json &parsed) {
  if (depth == 0 && (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)) {
    watch->service_depth = event == json::parse_event_t::object_start ? 1 : 2;
    watch->entry = event == json::parse_event_t::object_start ? 1 : 0;
    return;
  }
  // Every element of the array is an entry, whatever it holds.
  bool element = watch->service_depth == 2 && depth == 1 &&
      (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start ||
       event == json::parse_event_t::value);
  if (element) ++watch->entry;
  if (event != json::parse_event_t::key || depth != watch->service_depth || !parsed.is_string()) return;
  // The key's closing quote was the last byte read; its value follows the colon.
  const std::string &bytes = *watch->bytes;
  size_t at = static_cast<size_t>(watch->last_read - bytes.data()) + 1;
  while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\r' || bytes[at] == '\n')) ++at;
  if (at < bytes.size() && bytes[at] == ':') ++at;
  while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\r' || bytes[at] == '\n')) ++at;
  watch->offsets.emplace(std::make_pair(watch->entry, parsed.get<std::string>()), at);
}

// The byte where the number that stopped the parser begins: the parser has read one byte beyond
// it, unless it ended the text.
size_t number_start(const std::string &bytes, const char *last_read) {
  auto in_number = [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  };
  size_t end = last_read ? static_cast<size_t>(last_read - bytes.data()) + 1 : 0;
  if (end > bytes.size()) end = bytes.size();
  if (end && !in_number(bytes[end - 1])) --end;
  while (end && in_number(bytes[end - 1])) --end;
  return end;
}

bool watch_keys(key_watch *watch, json::parse_event_t event, json &parsed) {
  switch (event) {
    case json::parse_event_t::object_start:
      watch->keys.emplace_back();
      watch->first_duplicate.emplace_back();
      break;
    case json::parse_event_t::key: {
      if (watch->keys.empty() || !parsed.is_string()) break;
      const std::string &key = parsed.get_ref<const std::string &>();
      if (watch->keys.back().insert(key).second) break;
      if (watch->first_duplicate.back().empty()) watch->first_duplicate.back() = key;
      break;
    }
    case json::parse_event_t::object_end: {
      if (watch->keys.empty()) break;
      std::string duplicate = watch->first_duplicate.back();
      watch->keys.pop_back();
      watch->first_duplicate.pop_back();
      if (duplicate.empty()) break;
      // A service object names its service; a duplicate inside an inner object (AppExit) is
      // told when its service's object ends.
      std::string service;
      if (parsed.is_object())
        for (auto &[key, value] : parsed.items())
          if (folded(key) == "name" && value.is_string()) service = value.get<std::string>();
      if (service.empty() && !watch->first_duplicate.empty()) {
        if (watch->first_duplicate.back().empty()) watch->first_duplicate.back() = duplicate;
      } else {
        watch->found.push_back({duplicate, service});
      }
      break;
    }
    default: break;
  }
  return true;
}

// Line and column (in characters) of a byte position counted from 1.
void position_of(const std::string &text, size_t byte, int *line, int *column) {
  *line = 1;
  *column = 1;
  for (size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++*line;
      *column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++*column;
    }
  }
}

// Line and column of each recorded value, in one pass over the text.
std::map<int, std::map<std::string, std::pair<int, int>>> value_lines(
    const std::string &text, const std::map<std::pair<int, std::string>, size_t> &offsets) {
  std::vector<std::pair<size_t, const std::pair<int, std::string> *>> order;
  for (const auto &[where, offset] : offsets) order.emplace_back(offset, &where);
  std::sort(order.begin(), order.end());
  std::map<int, std::map<std::string, std::pair<int, int>>> lines;
  int line = 1, column = 1;
  size_t at = 0;
  for (const auto &[offset, where] : order) {
    for (; at < offset && at < text.size(); ++at) {
      unsigned char c = static_cast<unsigned char>(text[at]);
      if (c == '\n') {
        ++line;
        column = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++column;
      }
    }
    lines[where->first][where->second] = {line, column};
  }
  return lines;
}

std::wstring joined_words(const wchar_t *const *words) {
  std::wstring text;
  for (const wchar_t *const *word = words; *word; ++word) {
    if (!text.empty()) text += L", ";
    text += *word;
  }
  return text;
}

// What one service object of the document is being read into, and where faults are counted.
// Line and column of each value of a service object, by key.
using value_positions = std::map<std::string, std::pair<int, int>>;

struct reading {
  described_service *service;
  std::wstring label;
  const value_positions *positions;
  bool refused = false;
};

std::pair<int, int> position_of_value(const reading *read, const settings_t *row) {
  for (const auto &[key, position] : *read->positions)
    if (names_equal(wide_of(key).c_str(), row->name)) return position;
  return {0, 0};
}

bool text_of(const json &value, size_t limit, std::wstring *text) {
  if (!value.is_string()) return false;
  *text = wide_of(value.get<std::string>());
  return text->size() <= limit && text->find(L'\0') == std::wstring::npos;
}

void wipe(std::string *text);

// The password that passwordEnv or passwordFile names, in place of the name (refused and
// reported when there is none): the variable of kovi's environment, or the file's first line in
// UTF-8 without its line break.
bool password_from_source(const std::wstring &label, const wchar_t *source, std::wstring *text) {
  std::wstring where;
  where.swap(*text);
  if (names_equal(source, L"passwordEnv")) {
    DWORD length = GetEnvironmentVariableW(where.c_str(), nullptr, 0);
    if (length > 1) {
      text->resize(length);
      length = GetEnvironmentVariableW(where.c_str(), text->data(), length);
      text->resize(length);
    }
    if (text->empty()) write_message(stderr, MSG_DOCUMENT_PASSWORD_ENV_UNSET, label.c_str(), where.c_str());
    return !text->empty();
  }
  owned_file file(CreateFileW(where.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  std::string bytes(static_cast<size_t>(TEXT_LIMIT) * 3 + 3, '\0');
  DWORD read = 0;
  if (!file || !ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) {
    DWORD error = GetLastError();
    write_message(stderr, MSG_DOCUMENT_PASSWORD_FILE_UNREADABLE, label.c_str(), where.c_str(), error_text(error));
    wipe(&bytes);
    return false;
  }
  std::string_view line(bytes.data(), read);
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  *text = wide_of(std::string(line));
  wipe(&bytes);
  if (text->empty()) write_message(stderr, MSG_DOCUMENT_PASSWORD_FILE_EMPTY, label.c_str(), where.c_str());
  return !text->empty();
}

bool word_in(const std::wstring &text, const wchar_t *const *words) {
  for (const wchar_t *const *word = words; *word; ++word)
    if (names_equal(text.c_str(), *word)) return true;
  return false;
}

void read_text(reading *read, const settings_t *row, const json &value, setting_value *out) {
  const wchar_t *name = read->label.c_str();
  size_t limit = text_limit(row);
  if (!text_of(value, limit, &out->text)) {
    write_message(stderr, MSG_DOCUMENT_WANTS_TEXT, name, row->name, static_cast<int>(limit));
    read->refused = true;
    return;
  }
  const wchar_t *const *words = setting_words(row);
  if (words && !word_in(out->text, words)) {
    write_message(stderr, MSG_DOCUMENT_WANTS_WORD, name, row->name, joined_words(words).c_str());
    read->refused = true;
  }
  ULONGLONG mask = 0;
  if (is_row(row, setting_set_affinity) && !names_equal(out->text.c_str(), L"All") &&
      list_to_mask(out->text.c_str(), &mask) != affinity_conversion::converted) {
    write_message(stderr, MSG_DOCUMENT_WANTS_AFFINITY, name, row->name);
    read->refused = true;
  }
}

void read_list(reading *read, const settings_t *row, const json &value, setting_value *out) {
  bool fits = value.is_array();
  bool environment = is_row(row, setting_set_environment);
  bool assignments = true;
  for (size_t i = 0; fits && i < value.size(); ++i) {
    std::wstring entry;
    fits =
        text_of(value[i], TEXT_LIMIT, &entry) && !entry.empty() && entry.find_first_of(L"\r\n") == std::wstring::npos;
    // NAME=value; a name may begin with "=" (the hidden per-drive folders), never be empty.
    assignments = assignments && entry.find(L'=', 1) != std::wstring::npos;
    out->list.push_back(entry);
  }
  if (!fits) {
    write_message(stderr, MSG_DOCUMENT_WANTS_LIST, read->label.c_str(), row->name);
    read->refused = true;
  } else if (environment && !assignments) {
    write_message(stderr, MSG_DOCUMENT_WANTS_ENVIRONMENT, read->label.c_str(), row->name);
    read->refused = true;
  }
}

// An exit code is written in decimal, as the service looks its action up.
bool exit_code_of(const std::wstring &key, DWORD *code) {
  if (key.empty() || key.size() > 10 || key.find_first_not_of(L"0123456789") != std::wstring::npos) return false;
  unsigned long long number = wcstoull(key.c_str(), nullptr, 10);
  if (number > 0xFFFFFFFFull) return false;
  *code = static_cast<DWORD>(number);
  return true;
}

void read_exit_action_map(reading *read, const settings_t *row, const json &value, setting_value *out) {
  bool fits = value.is_object();
  bool default_given = false;
  for (auto it = fits ? value.begin() : value.end(); fits && it != value.end(); ++it) {
    std::wstring key = wide_of(it.key()), action;
    DWORD index = 0;
    fits = text_of(it.value(), TEXT_LIMIT, &action);
    while (fits && index < std::size(exit_action_names) && !names_equal(action.c_str(), exit_action_names[index]))
      ++index;
    fits = fits && index < std::size(exit_action_names);
    DWORD code = 0;
    if (fits && names_equal(key.c_str(), L"default")) {
      fits = !default_given;
      default_given = true;
      out->actions.default_action = index;
    } else if (fits) {
      // "3" and "03" name one code.
      fits = exit_code_of(key, &code) && !out->actions.codes.contains(code);
      out->actions.codes[code] = index;
    }
  }
  if (!fits) {
    write_message(stderr, MSG_DOCUMENT_WANTS_EXIT_ACTIONS, read->label.c_str(), row->name);
    read->refused = true;
  }
}

void read_setting(reading *read, const settings_t *row, const json &value, setting_value *out) {
  switch (kind_of(row)) {
    case setting_kind::number:
      if (value.is_number_integer() && value.get<long long>() >= row->limits.minimum &&
          value.get<long long>() <= row->limits.maximum) {
        out->number = static_cast<DWORD>(value.get<long long>());
      } else {
        auto [line, column] = position_of_value(read, row);
        write_message(stderr, MSG_DOCUMENT_WANTS_NUMBER, read->label.c_str(), row->name,
                      static_cast<unsigned>(row->limits.minimum), static_cast<unsigned>(row->limits.maximum), line,
                      column);
        read->refused = true;
      }
      break;
    case setting_kind::text: read_text(read, row, value, out); break;
    case setting_kind::list: read_list(read, row, value, out); break;
    case setting_kind::exit_actions: read_exit_action_map(read, row, value, out); break;
    case setting_kind::name: break;
  }
}

bool has_control(const std::wstring &name) {
  for (wchar_t c : name)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return false;
}

// The service's name: a key name the service manager takes.
bool service_name_of(const json &object, std::wstring *name) {
  for (auto &[key, value] : object.items()) {
    if (folded(key) != "name") continue;
    return text_of(value, NAME_LIMIT, name) && !name->empty() && name->find_first_of(L"/\\") == std::wstring::npos;
  }
  return false;
}

void wipe(std::string *text) {
  if (!text->empty()) SecureZeroMemory(text->data(), text->size());
}
void wipe(std::wstring *text) {
  if (!text->empty()) SecureZeroMemory(text->data(), text->size() * sizeof(wchar_t));
}

// Results: false when the entry is refused (reported).
bool read_service(json &object, int entry, bool names_only, const value_positions &positions,
                  described_service *service) {
  reading read = {service, {}, &positions};
  if (!object.is_object()) {
    write_message(stderr, MSG_DOCUMENT_NOT_SERVICE, entry);
    return false;
  }
  if (!service_name_of(object, &service->name)) {
    write_message(stderr, MSG_DOCUMENT_NO_NAME, entry);
    read.refused = true;
    read.label = L"#" + std::to_wstring(entry);
  } else {
    read.label = service->name;
    // A tab or a line break in the name would break every line that lists or dumps the service.
    if (has_control(service->name)) {
      write_message(stderr, MSG_DOCUMENT_NAME_CONTROL, read.label.c_str());
      read.refused = true;
    }
  }
  size_t count = setting_count();
  service->given.assign(count, false);
  service->values.assign(count, setting_value{});
  bool exist_given = false;
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::wstring key = wide_of(it.key());
    json &value = it.value();
    if (names_equal(key.c_str(), L"_exist")) {
      if (!value.is_boolean()) {
        write_message(stderr, MSG_DOCUMENT_WANTS_BOOLEAN, read.label.c_str(), L"_exist");
        read.refused = true;
      } else if (exist_given) {
        write_message(stderr, MSG_DOCUMENT_DUPLICATE_KEY, read.label.c_str(), L"_exist");
        read.refused = true;
      }
      exist_given = true;
      service->exist = value.is_boolean() && value.get<bool>();
      continue;
    }
    // The password, or where to find it: kovi's environment or the first line of a file.
    const wchar_t *source = nullptr;
    for (const wchar_t *name : {L"password", L"passwordEnv", L"passwordFile"})
      if (names_equal(key.c_str(), name)) source = name;
    if (source) {
      if (service->has_password) {
        write_message(stderr, MSG_DOCUMENT_DUPLICATE_KEY, read.label.c_str(), source);
        read.refused = true;
      } else if (!text_of(value, TEXT_LIMIT, &service->password)) {
        write_message(stderr, MSG_DOCUMENT_WANTS_TEXT, read.label.c_str(), source, static_cast<int>(TEXT_LIMIT));
        read.refused = true;
      } else if (!names_equal(source, L"password") && !password_from_source(read.label, source, &service->password)) {
        read.refused = true;
      }
      service->has_password = true;
      if (value.is_string()) wipe(&value.get_ref<std::string &>());
      continue;
    }
    const settings_t *row = find_setting(key.c_str());
    if (!row) {
      write_message(stderr, MSG_DOCUMENT_UNKNOWN_KEY, read.label.c_str(), key.c_str());
      read.refused = true;
      continue;
    }
    if (kind_of(row) == setting_kind::name) continue;
    size_t index = static_cast<size_t>(row - settings);
    if (service->given[index]) {
      write_message(stderr, MSG_DOCUMENT_DUPLICATE_KEY, read.label.c_str(), row->name);
      read.refused = true;
      continue;
    }
    service->given[index] = true;
    read_setting(&read, row, value, &service->values[index]);
  }
  size_t account = row_with(native_set_objectname);
  if (service->has_password && !service->given[account]) {
    write_message(stderr, MSG_DOCUMENT_PASSWORD_ALONE, read.label.c_str());
    read.refused = true;
  }
  if (service->given[account] && service->values[account].text.empty()) {
    write_message(stderr, MSG_DOCUMENT_EMPTY_ACCOUNT, read.label.c_str());
    read.refused = true;
  }
  // The service manager runs an interactive service only as LocalSystem.
  size_t type = row_with(native_set_type);
  const wchar_t *interactive = service_type_name(SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS);
  if (service->given[type] && names_equal(service->values[type].text.c_str(), interactive) && service->given[account] &&
      !service->values[account].text.empty() && !is_local_system(service->values[account].text.c_str())) {
    write_message(stderr, MSG_DOCUMENT_INTERACTIVE_ACCOUNT, read.label.c_str(), interactive);
    read.refused = true;
  }
  // A required setting has no default to fall back on (without its application a service is not
  // kovi's): a document that left it out would take it away.
  for (size_t i = 0; service->exist && !names_only && !read.refused && settings[i].name; ++i) {
    if (!(settings[i].additional & SETTING_REQUIRED)) continue;
    if (service->given[i] && !service->values[i].text.empty()) continue;
    write_message(stderr, MSG_DOCUMENT_REQUIRED, read.label.c_str(), settings[i].name);
    read.refused = true;
  }
  return !read.refused;
}

}  // namespace

size_t text_limit(const settings_t *row) { return row->limits.capacity ? row->limits.capacity - 1 : TEXT_LIMIT; }

const wchar_t *const *setting_words(const settings_t *row) {
  static const wchar_t *const type_names[] = {
      service_type_name(SERVICE_WIN32_OWN_PROCESS),
      service_type_name(SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS), nullptr};
  if (is_row(row, setting_set_priority)) return priority_names;
  if (is_row(row, native_set_start)) return startup_names;
  if (is_row(row, native_set_type)) return type_names;
  return nullptr;
}

described_service::~described_service() { wipe(&password); }

setting_value described_service::wanted(size_t row) const {
  if (given[row]) return values[row];
  size_t application = row_named(VALUE_APPLICATION);
  return default_value(&settings[row], name, given[application] ? values[application].text : std::wstring());
}

bool read_document(const wchar_t *source, std::vector<described_service> *services, bool names_only) {
  std::string bytes;
  if (!read_source(source, &bytes)) return false;
  if (!decode_source(source, &bytes)) {
    wipe(&bytes);
    return false;
  }
  key_watch watch;
  value_watch values;
  values.bytes = &bytes;
  json document;
  try {
    counted_byte first = {bytes.data(), &values.last_read}, last = {bytes.data() + bytes.size(), &values.last_read};
    document = json::parse(first, last, [&watch, &values](int depth, json::parse_event_t event, json &parsed) {
      watch_values(&values, depth, event, parsed);
      return watch_keys(&watch, event, parsed);
    });
  } catch (const json::parse_error &error) {
    int line = 0, column = 0;
    position_of(bytes, error.byte, &line, &column);
    wipe(&bytes);
    write_message(stderr, MSG_DOCUMENT_SYNTAX, source_label(source).c_str(), line, column);
    return false;
  } catch (const json::out_of_range &) {
    // A number beyond what a double holds (1e400) stops the parser.
    int line = 0, column = 0;
    position_of(bytes, number_start(bytes, values.last_read) + 1, &line, &column);
    wipe(&bytes);
    write_message(stderr, MSG_DOCUMENT_NUMBER_TOO_LARGE, source_label(source).c_str(), line, column);
    return false;
  }
  std::map<int, value_positions> positions = value_lines(bytes, values.offsets);
  wipe(&bytes);
  bool refused = false;
  for (const duplicate_key &duplicate : watch.found) {
    write_message(stderr, MSG_DOCUMENT_DUPLICATE_KEY, wide_of(duplicate.service).c_str(),
                  wide_of(duplicate.key).c_str());
    refused = true;
  }
  if (!document.is_object() && !document.is_array()) {
    write_message(stderr, MSG_DOCUMENT_NOT_SERVICES, source_label(source).c_str());
    return false;
  }
  if (document.is_object()) {
    // Moved, not copied: a copy would keep the passwords that reading the entries wipes.
    json wrapped = json::array();
    wrapped.push_back(std::move(document));
    document = std::move(wrapped);
  }
  int entry = 0;
  for (json &object : document) {
    described_service service;
    ++entry;
    if (!read_service(object, entry, names_only, positions[entry], &service)) refused = true;
    for (const described_service &earlier : *services) {
      if (service.name.empty() || !names_equal(earlier.name.c_str(), service.name.c_str())) continue;
      write_message(stderr, MSG_DOCUMENT_DUPLICATE_SERVICE, service.name.c_str());
      refused = true;
      break;
    }
    services->push_back(std::move(service));
  }
  return !refused;
}

/*
 * Reads a UTF-8 file of NAME=value lines and sets each pair in the environment of the current
 * process. The file is read whole, parsed into entries and the numbers of unusable lines, and only
 * then applied, so a file that can't be read changes no variable. Unusable lines cost a warning
 * each, while a variable that can't be set ends the run. Buffers that held values are overwritten
 * along the way.
 */
#include "config.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>

namespace {

// Far more than any list of variables; a larger file is refused rather than read in part.
constexpr LONGLONG ENVIRONMENT_FILE_LIMIT = 1 << 20;

// SecureZeroMemory, because the compiler may drop a plain memset on memory that is about to be
// freed.
void wipe(std::wstring *text) { SecureZeroMemory(text->data(), text->size() * sizeof(wchar_t)); }

// The bytes of a file, wiped when they go: the file may hold the service's secrets.
struct file_bytes {
  std::string data;
  ~file_bytes() { SecureZeroMemory(data.data(), data.size()); }
};

// The first conversion call only measures, the second fills the text. An empty line is answered
// beforehand, since the API fails on a length of zero.
bool decode_line(std::string_view line, std::wstring *text) {
  text->clear();
  if (line.empty()) return true;
  int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line.data(), static_cast<int>(line.size()), nullptr, 0);
  if (length <= 0) return false;
  text->resize(static_cast<size_t>(length));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line.data(), static_cast<int>(line.size()), text->data(),
                             length) == length;
}

}  // namespace

environment_file_t::~environment_file_t() {
  for (environment_file_entry &entry : entries) wipe(&entry.value);
}

void parse_environment_file(std::string_view bytes, environment_file_t *file) {
  // A byte order mark would otherwise become part of the first variable's name.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  unsigned number = 0;
  std::wstring text;
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    // Blank and comment lines count too, so the number matches what an editor shows: in "# x", "",
    // "foo" the skipped line is 3.
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    size_t equals = line.find('=');
    // A line needs an equals sign that isn't its first character, and valid UTF-8. Blanks around
    // name and value are kept.
    if (equals == std::string_view::npos || equals == 0 || !decode_line(line, &text)) {
      file->skipped_lines.push_back(number);
      continue;
    }
    // Searched again because byte and character offsets differ: in "é=1" the sign is byte 2 but
    // character 1. Only the first one splits, so "A=b=c" gives A the value "b=c".
    size_t split = text.find(L'=');
    file->entries.push_back({text.substr(0, split), text.substr(split + 1)});
    wipe(&text);
  }
}

environment_file_result apply_environment_file(const wchar_t *service_name, const wchar_t *path) {
  owned_file file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_ENVIRONMENT_FILE_UNREADABLE, service_name, path, error_text(error),
                    nullptr);
    return environment_file_result::unreadable;
  }
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file.get(), &size)) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_ENVIRONMENT_FILE_UNREADABLE, service_name, path, error_text(error),
                    nullptr);
    return environment_file_result::unreadable;
  }
  // The limit also keeps the size within the DWORD and int casts used later.
  if (size.QuadPart > ENVIRONMENT_FILE_LIMIT) {
    number_text limit(static_cast<DWORD>(ENVIRONMENT_FILE_LIMIT));
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_ENVIRONMENT_FILE_TOO_LARGE, service_name, path, limit.text, nullptr);
    return environment_file_result::too_large;
  }
  file_bytes bytes;
  bytes.data.resize(static_cast<size_t>(size.QuadPart));
  DWORD read = 0;
  if (!bytes.data.empty() &&
      !ReadFile(file.get(), bytes.data.data(), static_cast<DWORD>(bytes.data.size()), &read, nullptr)) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_ENVIRONMENT_FILE_UNREADABLE, service_name, path, error_text(error),
                    nullptr);
    return environment_file_result::unreadable;
  }
  // The file may have shrunk since its size was taken; the unread tail of zeros must not be
  // parsed.
  bytes.data.resize(read);
  file.reset();

  environment_file_t parsed;
  parse_environment_file(bytes.data, &parsed);
  for (unsigned line : parsed.skipped_lines) {
    number_text number(line);
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_ENVIRONMENT_FILE_BAD_LINE, service_name, path, number.text, nullptr);
  }
  for (environment_file_entry &entry : parsed.entries) {
    heap_ptr<wchar_t> expanded(expand_environment_string(entry.value.c_str()));
    BOOL done = SetEnvironmentVariableW(entry.name.c_str(), expanded ? expanded.get() : entry.value.c_str());
    // Taken at once, before a later call can replace it.
    DWORD error = GetLastError();
    if (expanded) SecureZeroMemory(expanded.get(), wcslen(expanded.get()) * sizeof(wchar_t));
    if (!done) {
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_ENVIRONMENT_FILE_NOT_SET, service_name, path, entry.name.c_str(),
                      error_text(error), nullptr);
      // Variables set by earlier entries stay set.
      return environment_file_result::not_set;
    }
  }
  return environment_file_result::applied;
}

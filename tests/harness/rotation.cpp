#include "harness/rotation.h"
#include "harness/harness.h"

#include "owned.h"
#include "redirection.h"

#include <zlib.h>

#include <algorithm>
#include <iterator>

bool set_last_write_time(const std::wstring &path, const SYSTEMTIME &utc) {
  FILETIME written = {};
  if (!SystemTimeToFileTime(&utc, &written)) return false;
  owned_file file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                              nullptr));
  return file && SetFileTime(file.get(), nullptr, nullptr, &written);
}

namespace {

bool digits_at(const std::string &text, size_t at, size_t count, unsigned *value) {
  *value = 0;
  if (at + count > text.size()) return false;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    *value = *value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

// Reads a stamp at the start of `text` (8-bit characters). Results: its length, 0 when there is none.
size_t read_stamp(const std::string &text, stamped_line *line) {
  unsigned year, month, day, hour, minute, second, millisecond;
  static const char form[] = "dddd-dd-ddTdd:dd:dd.ddd";
  for (size_t i = 0; i + 1 < sizeof form; ++i)
    if (i >= text.size() || (form[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != form[i])) return 0;
  digits_at(text, 0, 4, &year);
  digits_at(text, 5, 2, &month);
  digits_at(text, 8, 2, &day);
  digits_at(text, 11, 2, &hour);
  digits_at(text, 14, 2, &minute);
  digits_at(text, 17, 2, &second);
  digits_at(text, 20, 3, &millisecond);
  size_t at = 23;
  int offset = 0;
  line->utc = at < text.size() && text[at] == 'Z';
  if (line->utc) {
    ++at;
  } else {
    unsigned hours, minutes;
    if (at >= text.size() || (text[at] != '+' && text[at] != '-') || !digits_at(text, at + 1, 2, &hours) ||
        text.size() <= at + 3 || text[at + 3] != ':' || !digits_at(text, at + 4, 2, &minutes) || minutes > 59)
      return 0;
    offset = static_cast<int>(hours * 60 + minutes) * (text[at] == '-' ? -1 : 1);
    at += 6;
  }
  if (at >= text.size() || text[at] != ' ') return 0;
  SYSTEMTIME time = {static_cast<WORD>(year),   static_cast<WORD>(month),      0,
                     static_cast<WORD>(day),    static_cast<WORD>(hour),       static_cast<WORD>(minute),
                     static_cast<WORD>(second), static_cast<WORD>(millisecond)};
  FILETIME shown = {};
  if (!SystemTimeToFileTime(&time, &shown)) return 0;
  uint64_t ms = ((static_cast<uint64_t>(shown.dwHighDateTime) << 32) | shown.dwLowDateTime) / 10000;
  line->offset_minutes = offset;
  line->utc_ms = ms - static_cast<uint64_t>(static_cast<int64_t>(offset) * 60000);
  return at + 1;
}

}  // namespace

bool parse_stamped_lines(const std::string &bytes, bool utf16, std::vector<stamped_line> *lines, std::string *why) {
  lines->clear();
  size_t unit = utf16 ? 2 : 1;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = start;
    while (end + unit <= bytes.size()) {
      bool line_feed = bytes[end] == '\n' && (!utf16 || bytes[end + 1] == 0);
      end += unit;
      if (line_feed) break;
    }
    if (end + unit > bytes.size()) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    // The stamp's characters, narrowed from UTF-16 when the output is.
    std::string head;
    for (size_t i = 0; i + unit <= line.size() && head.size() < 40; i += unit) {
      if (utf16 && line[i + 1] != 0) break;
      head += line[i];
    }
    stamped_line parsed;
    size_t stamp = read_stamp(head, &parsed);
    if (!stamp) {
      *why = "line " + std::to_string(lines->size()) + " at byte " + std::to_string(start) +
          " has no stamp: " + line.substr(0, 60);
      return false;
    }
    parsed.text = line.substr(stamp * unit);
    lines->push_back(parsed);
    start = end;
  }
  return true;
}

std::vector<stamped_line> stamped_files(const std::vector<output_file> &files, bool utf16, std::string *why) {
  static const std::string MARK = "\xFF\xFE";
  std::vector<stamped_line> all;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string bytes = files[i].bytes;
    if (utf16) {
      if (bytes.compare(0, MARK.size(), MARK) != 0) *why += utf8(files[i].name) + " has no mark; ";
      bytes = bytes.substr(MARK.size());
    }
    bool ends_line = bytes.size() >= (utf16 ? 2u : 1u) && bytes[bytes.size() - (utf16 ? 2 : 1)] == '\n';
    if (i + 1 < files.size() && !ends_line) *why += utf8(files[i].name) + " does not end with a line feed; ";
    std::vector<stamped_line> lines;
    std::string fault;
    if (!parse_stamped_lines(bytes, utf16, &lines, &fault)) *why += utf8(files[i].name) + ": " + fault + "; ";
    all.insert(all.end(), lines.begin(), lines.end());
  }
  return all;
}

int local_offset_minutes() {
  FILETIME utc = {}, local = {};
  GetSystemTimeAsFileTime(&utc);
  FileTimeToLocalFileTime(&utc, &local);
  auto ticks = [](const FILETIME &t) {
    return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  };
  return static_cast<int>((ticks(local) - ticks(utc)) / 600000000);
}

std::string unstamped(const std::vector<stamped_line> &lines) {
  std::string all;
  for (const stamped_line &line : lines) all += line.text;
  return all;
}

bool gunzip(const std::string &compressed, std::string *plain) {
  plain->clear();
  z_stream stream = {};
  // 15 bits of window, and 16 more: a gzip wrapper only.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::vector<char> out(1 << 16);
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    result = inflate(&stream, Z_NO_FLUSH);
    plain->append(out.data(), out.size() - stream.avail_out);
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole;
}

uint64_t milliseconds_now() {
  FILETIME now = {};
  GetSystemTimeAsFileTime(&now);
  // FILETIME counts steps of 100 ns, so 10000 of them make one millisecond.
  return ((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10000;
}

bool take_rotated_names(const std::wstring &path, uint64_t window_ms, uint64_t head_start_ms,
                        uint64_t max_head_start_ms, std::vector<std::wstring> *taken) {
  // Doubling needs a head start above 0. With 500 and a limit of 2000, the tries use 500, 1000 and
  // 2000.
  for (; head_start_ms <= max_head_start_ms; head_start_ms *= 2) {
    uint64_t first = milliseconds_now() + head_start_ms;
    for (uint64_t ms = first; ms < first + window_ms; ++ms) {
      uint64_t ticks = ms * 10000;
      FILETIME file_time = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
      SYSTEMTIME time = {};
      FileTimeToSystemTime(&file_time, &time);
      wchar_t name[ROTATED_NAME_CAPACITY];
      rotated_name(path.c_str(), name, std::size(name), &time);
      write_file_bytes(name, "");
      taken->push_back(name);
    }
    uint64_t now = milliseconds_now();
    // Creation finished before the window opened, so the subtraction below cannot wrap. The files
    // stay on disk and `taken` lists them for the caller.
    if (now <= first) {
      Sleep(static_cast<DWORD>(first - now));
      return true;
    }
    // The window opened too early; this try's files go before the next one.
    for (const std::wstring &name : *taken) DeleteFileW(name.c_str());
    taken->clear();
  }
  return false;
}

std::vector<output_file> files_in(const std::wstring &directory, const std::wstring &prefix) {
  std::vector<output_file> files;
  WIN32_FIND_DATAW found = {};
  owned_find search(FindFirstFileW((directory + L"\\" + prefix + L"*").c_str(), &found));
  if (!search) return files;
  do {
    // In a do-while loop, continue still evaluates the condition, so the search moves on.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    files.push_back({found.cFileName, read_file_bytes(directory + L"\\" + found.cFileName)});
  } while (FindNextFileW(search.get(), &found));
  std::sort(files.begin(), files.end(), [](const output_file &a, const output_file &b) { return a.name < b.name; });
  return files;
}

std::string noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed | 1;
  for (char &c : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  return bytes;
}

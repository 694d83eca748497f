#include "service_bench.h"

#include <cstdio>
#include <cstring>

namespace {

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

size_t line_length(uint64_t index) { return 40 + static_cast<size_t>(mix(index) % 121); }

}  // namespace

// Adds up lengths without building any text; the last line may carry the total past the minimum,
// and a minimum of 0 gives no lines.
line_stream::line_stream(uint64_t minimum) {
  while (length < minimum) length += line_length(lines++);
}

void line_stream::make(uint64_t index) {
  current.resize(line_length(index));
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%010llu ", static_cast<unsigned long long>(index));
  std::memcpy(current.data(), digits, static_cast<size_t>(n));
  uint64_t letters = mix(index + 0x9e3779b97f4a7c15ULL);
  for (size_t i = static_cast<size_t>(n); i + 1 < current.size(); ++i)
    current[i] = static_cast<char>('a' + (letters + i * 7) % 26);
  current.back() = '\n';
}

size_t line_stream::read(char *buffer, size_t capacity) {
  size_t done = 0;
  while (done < capacity) {
    if (offset == current.size()) {
      if (next == lines) break;
      make(next++);
      offset = 0;
    }
    size_t take = current.size() - offset;
    if (take > capacity - done) take = capacity - done;
    std::memcpy(buffer + done, current.data() + offset, take);
    offset += take;
    done += take;
  }
  return done;
}

bool line_stream::next_line(const char **line, size_t *line_bytes) {
  if (next == lines) return false;
  make(next++);
  // Marks the line as consumed, so a later read() starts with the following one. The returned
  // pointer holds only until the next line is built.
  offset = current.size();
  *line = current.data();
  *line_bytes = current.size();
  return true;
}

size_t first_line_length() { return line_length(0); }

int rotating_file::open(const std::wstring &file_path, uint64_t rotate_bytes) {
  path = file_path;
  threshold = rotate_bytes;
  size = 0;
  file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? 1 : 0;
}

void rotating_file::close() {
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  file = INVALID_HANDLE_VALUE;
}

int rotating_file::write(const char *data, size_t length) {
  while (length) {
    size_t take = length;
    bool rotate = false;
    // With threshold 100, size 90 and length 30, the search starts at data[9], file offset 99. A
    // line feed at data[14] ends this file at 105 bytes and leaves 15 for the next. Without one,
    // everything is written here and a later call searches from its first byte.
    if (threshold && size + length >= threshold) {
      // The byte at offset threshold - 1 of the file is the one that makes it reach the threshold.
      size_t from = size + 1 >= threshold ? 0 : static_cast<size_t>(threshold - 1 - size);
      if (const void *line_feed = std::memchr(data + from, '\n', length - from)) {
        take = static_cast<size_t>(static_cast<const char *>(line_feed) - data) + 1;
        rotate = true;
      }
    }
    for (size_t done = 0; done < take;) {
      DWORD written = 0;
      // Zero bytes written counts as a failure, since the loop would otherwise make no progress.
      if (!WriteFile(file, data + done, static_cast<DWORD>(take - done), &written, nullptr) || !written) return 1;
      done += written;
    }
    size += take;
    data += take;
    length -= take;
    if (!rotate) continue;
    // The handle does not share delete access, so the rename would fail while it is open.
    close();
    size_t dot = path.find_last_of(L'.');
    wchar_t number[16];
    std::swprintf(number, 16, L"-%06u", ++rotations);
    std::wstring moved = dot == std::wstring::npos ? path + number : path.substr(0, dot) + number + path.substr(dot);
    if (!MoveFileW(path.c_str(), moved.c_str())) return 1;
    if (open(path, threshold)) return 1;
  }
  return 0;
}

double seconds_now() {
  static LARGE_INTEGER frequency = {};
  if (!frequency.QuadPart) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER counter = {};
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

bool write_small_file(const std::wstring &path, const std::string &text) {
  std::wstring temporary = path + L".tmp";
  HANDLE file =
      CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  CloseHandle(file);
  return ok && MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

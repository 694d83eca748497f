#include "harness/rotation.h"
#include "harness/harness.h"

#include "owned.h"
#include "redirection.h"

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

uint64_t milliseconds_now() {
  FILETIME now = {};
  GetSystemTimeAsFileTime(&now);
  return ((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10000;
}

bool take_rotated_names(const std::wstring &path, uint64_t window_ms, uint64_t head_start_ms,
                        uint64_t max_head_start_ms, std::vector<std::wstring> *taken) {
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
    if (now <= first) {
      Sleep(static_cast<DWORD>(first - now));
      return true;
    }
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
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    files.push_back({found.cFileName, read_file_bytes(directory + L"\\" + found.cFileName)});
  } while (FindNextFileW(search.get(), &found));
  std::sort(files.begin(), files.end(), [](const output_file &a, const output_file &b) { return a.name < b.name; });
  return files;
}

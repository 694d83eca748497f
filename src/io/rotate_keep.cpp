#include "config.h"
#include "owned.h"
#include "redirection.h"
#include "catalogue.h"

#include <cstdlib>
#include <cwchar>

namespace {

// "-YYYYMMDDThhmmss.mmm": what rotated_name puts between a file's stem and its extension.
constexpr wchar_t STAMP_FORM[] =
    L"-dddddddd"
    L"T"
    L"dddddd"
    L"."
    L"ddd";
constexpr size_t STAMP_LENGTH = std::size(STAMP_FORM) - 1;

bool same_letters(const wchar_t *a, const wchar_t *b, size_t length) {
  return !length || CompareStringOrdinal(a, static_cast<int>(length), b, static_cast<int>(length), TRUE) == CSTR_EQUAL;
}

// The rotated copies found in a folder. Each entry points at the stamp inside a heap copy of the
// file name that begins `stem` characters before it, so that the entries sort by their stamps.
struct rotated_files {
  wchar_t **stamps = nullptr;
  size_t count = 0, capacity = 0;
  size_t stem = 0;

  rotated_files() = default;
  rotated_files(const rotated_files &) = delete;
  rotated_files &operator=(const rotated_files &) = delete;
  ~rotated_files() {
    for (size_t i = 0; i < count; ++i) heap_free(name(i));
    heap_free(stamps);
  }
  wchar_t *name(size_t i) const { return stamps[i] - stem; }
  bool add(const wchar_t *file_name) {
    if (count == capacity) {
      size_t grown = capacity ? capacity * 2 : 32;
      void *block = stamps ? HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, stamps, grown * sizeof *stamps)
                           : heap_alloc_zero(grown * sizeof *stamps);
      if (!block) return false;
      stamps = static_cast<wchar_t **>(block);
      capacity = grown;
    }
    wchar_t *copy = heap_copy_text(file_name);
    if (!copy) return false;
    stamps[count++] = copy + stem;
    return true;
  }
};

// The stamps have a fixed width, so their text order is their time order.
int compare_stamps(const void *a, const void *b) {
  return wcsncmp(*static_cast<wchar_t *const *>(a), *static_cast<wchar_t *const *>(b), STAMP_LENGTH);
}

}  // namespace

bool is_rotated_file_name(const wchar_t *path, const wchar_t *name) {
  const wchar_t *file = file_name_of(path);
  const wchar_t *extension = file_extension(file);
  size_t stem = static_cast<size_t>(extension - file);
  size_t extension_length = wcslen(extension);
  if (wcslen(name) != stem + STAMP_LENGTH + extension_length) return false;
  if (!same_letters(name, file, stem) || !same_letters(name + stem + STAMP_LENGTH, extension, extension_length))
    return false;
  for (size_t i = 0; i < STAMP_LENGTH; ++i) {
    wchar_t c = name[stem + i];
    if (STAMP_FORM[i] == L'd' ? !(c >= L'0' && c <= L'9') : c != STAMP_FORM[i]) return false;
  }
  return true;
}

void prune_rotated_files(const wchar_t *service_name, const wchar_t *path, DWORD keep, bool *reported) {
  if (!keep) return;
  const wchar_t *file = file_name_of(path);
  size_t folder = static_cast<size_t>(file - path);
  heap_ptr<wchar_t> full(static_cast<wchar_t *>(heap_alloc_zero(PATH_CAPACITY * sizeof(wchar_t))));
  if (!full || folder + 2 >= PATH_CAPACITY) return;
  // The folder as the path names it, separator included; a bare file name is in the current one.
  wmemcpy(full.get(), path, folder);
  full.get()[folder] = L'*';

  rotated_files found;
  found.stem = static_cast<size_t>(file_extension(file) - file);
  WIN32_FIND_DATAW data;
  // The basic information leaves out the short names, which might match the pattern by chance.
  owned_find search(FindFirstFileExW(full.get(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  if (!search) return;
  bool listed = true;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (is_rotated_file_name(path, data.cFileName) && !found.add(data.cFileName)) listed = false;
  } while (listed && FindNextFileW(search.get(), &data));
  search.reset();
  // With part of the list missing, the oldest files are not known: nothing is deleted.
  if (!listed) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"rotated files", L"prune_rotated_files()", nullptr);
    return;
  }
  if (found.count <= keep) return;
  qsort(found.stamps, found.count, sizeof *found.stamps, compare_stamps);
  for (size_t i = 0; i + keep < found.count; ++i) {
    if (!copy_text(full.get() + folder, PATH_CAPACITY - folder, found.name(i))) continue;
    if (DeleteFileW(full.get())) continue;
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || *reported) continue;
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_ROTATE_KEEP_DELETE_FAILED, service_name, full.get(), error_text(error),
                    nullptr);
    *reported = true;
  }
}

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
constexpr wchar_t COMPRESSED_SUFFIX[] = L".gz";
constexpr size_t COMPRESSED_SUFFIX_LENGTH = std::size(COMPRESSED_SUFFIX) - 1;

bool same_letters(const wchar_t *a, const wchar_t *b, size_t length) {
  return !length || CompareStringOrdinal(a, static_cast<int>(length), b, static_cast<int>(length), TRUE) == CSTR_EQUAL;
}

// The length of the file name part of `path` before its extension: where a rotated name's stamp
// begins.
size_t stem_length(const wchar_t *path) {
  const wchar_t *file = file_name_of(path);
  return static_cast<size_t>(file_extension(file) - file);
}

// The stamps have a fixed width, so their text order is their time order.
int compare_copies(const void *a, const void *b) {
  return wcsncmp(static_cast<const rotated_copy_entry *>(a)->stamp, static_cast<const rotated_copy_entry *>(b)->stamp,
                 STAMP_LENGTH);
}

bool same_stamp(const wchar_t *a, const wchar_t *b) { return wcsncmp(a, b, STAMP_LENGTH) == 0; }

// Results: 0 deleted (or already gone), else the error of DeleteFile.
DWORD delete_file(const wchar_t *name) {
  if (DeleteFileW(name)) return 0;
  DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND ? 0 : error;
}

}  // namespace

uint64_t rotated_copy_time(const wchar_t *stamp) {
  auto number = [&](size_t at, size_t digits) {
    WORD value = 0;
    for (size_t i = at; i < at + digits; ++i) value = static_cast<WORD>(value * 10 + (stamp[i] - L'0'));
    return value;
  };
  // "-YYYYMMDDThhmmss.mmm"
  SYSTEMTIME time = {number(1, 4),  number(5, 2), 0, number(7, 2), number(10, 2), number(12, 2),
                     number(14, 2), number(17, 3)};
  FILETIME converted = {};
  if (!is_calendar_time(time) || !SystemTimeToFileTime(&time, &converted)) return 0;
  return (static_cast<uint64_t>(converted.dwHighDateTime) << 32) | converted.dwLowDateTime;
}

rotated_copy rotated_copy_kind(const wchar_t *path, const wchar_t *name) {
  const wchar_t *file = file_name_of(path);
  const wchar_t *extension = file_extension(file);
  size_t stem = static_cast<size_t>(extension - file);
  size_t extension_length = wcslen(extension);
  size_t plain_length = stem + STAMP_LENGTH + extension_length;
  size_t length = wcslen(name);
  rotated_copy kind = rotated_copy::plain;
  if (length == plain_length + COMPRESSED_SUFFIX_LENGTH &&
      same_letters(name + plain_length, COMPRESSED_SUFFIX, COMPRESSED_SUFFIX_LENGTH))
    kind = rotated_copy::compressed;
  else if (length != plain_length)
    return rotated_copy::none;
  if (!same_letters(name, file, stem) || !same_letters(name + stem + STAMP_LENGTH, extension, extension_length))
    return rotated_copy::none;
  for (size_t i = 0; i < STAMP_LENGTH; ++i) {
    wchar_t c = name[stem + i];
    if (STAMP_FORM[i] == L'd' ? !(c >= L'0' && c <= L'9') : c != STAMP_FORM[i]) return rotated_copy::none;
  }
  // A rotation stamps a time the calendar has: a 13th month, a 30 February or a 25th hour come
  // from someone else, and neither the count nor the age may delete that file.
  if (!rotated_copy_time(name + stem)) return rotated_copy::none;
  return kind;
}

bool is_rotated_file_name(const wchar_t *path, const wchar_t *name) {
  return rotated_copy_kind(path, name) == rotated_copy::plain;
}

rotated_copies::~rotated_copies() {
  for (size_t i = 0; i < count; ++i) heap_free(entries[i].name);
  heap_free(entries);
  heap_free(folder);
}

list_result list_rotated_copies(const wchar_t *path, rotated_copies *found) {
  const wchar_t *file = file_name_of(path);
  size_t folder = static_cast<size_t>(file - path);
  if (folder + 2 >= PATH_CAPACITY) return list_result::no_folder;
  found->folder = static_cast<wchar_t *>(heap_alloc_zero(PATH_CAPACITY * sizeof(wchar_t)));
  if (!found->folder) return list_result::no_memory;
  // The folder as the path names it, separator included; a bare file name is in the current one.
  wmemcpy(found->folder, path, folder);
  found->folder[folder] = L'*';
  found->folder_length = folder;
  size_t stem = stem_length(path);

  WIN32_FIND_DATAW data;
  // The basic information leaves out the short names, which might match the pattern by chance.
  owned_find search(FindFirstFileExW(found->folder, FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  found->folder[folder] = L'\0';
  if (!search) return list_result::no_folder;
  size_t capacity = 0;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    rotated_copy kind = rotated_copy_kind(path, data.cFileName);
    if (kind == rotated_copy::none) continue;
    if (found->count == capacity) {
      size_t grown = capacity ? capacity * 2 : 32;
      void *block = found->entries
          ? HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, found->entries, grown * sizeof *found->entries)
          : heap_alloc_zero(grown * sizeof *found->entries);
      if (!block) return list_result::no_memory;
      found->entries = static_cast<rotated_copy_entry *>(block);
      capacity = grown;
    }
    // Every entry is named as its plain copy: a compressed one loses its suffix.
    wchar_t *name = heap_copy_text(data.cFileName);
    if (!name) return list_result::no_memory;
    if (kind == rotated_copy::compressed) name[wcslen(name) - COMPRESSED_SUFFIX_LENGTH] = L'\0';
    rotated_copy_entry &entry = found->entries[found->count++];
    entry.name = name;
    entry.stamp = name + stem;
    entry.plain = kind == rotated_copy::plain;
    entry.compressed = kind == rotated_copy::compressed;
  } while (FindNextFileW(search.get(), &data));
  search.reset();
  if (!found->count) return list_result::listed;

  // A copy and its compressed form are one copy; they sort side by side.
  qsort(found->entries, found->count, sizeof *found->entries, compare_copies);
  size_t merged = 0;
  for (size_t i = 0; i < found->count; ++i) {
    rotated_copy_entry &entry = found->entries[i];
    if (merged && same_stamp(found->entries[merged - 1].stamp, entry.stamp)) {
      rotated_copy_entry &kept = found->entries[merged - 1];
      kept.plain = kept.plain || entry.plain;
      kept.compressed = kept.compressed || entry.compressed;
      heap_free(entry.name);
      continue;
    }
    found->entries[merged++] = entry;
  }
  found->count = merged;
  return list_result::listed;
}

bool rotated_copy_path(const rotated_copies *found, size_t index, bool compressed, wchar_t *buffer, size_t capacity) {
  if (found->folder_length >= capacity) return false;
  wmemcpy(buffer, found->folder, found->folder_length);
  if (!copy_text(buffer + found->folder_length, capacity - found->folder_length, found->entries[index].name))
    return false;
  if (!compressed) return true;
  size_t length = wcslen(buffer);
  return copy_text(buffer + length, capacity - length, COMPRESSED_SUFFIX);
}

namespace {

constexpr uint64_t TICKS_PER_DAY = 864000000000ULL;

// Copies stamped before this are older than `days` days; 0 when none is (no limit, or more days
// than the calendar has had).
uint64_t age_limit(DWORD days) {
  if (!days) return 0;
  FILETIME now = {};
  GetSystemTimeAsFileTime(&now);
  uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return ticks / TICKS_PER_DAY > days ? ticks - days * TICKS_PER_DAY : 0;
}

}  // namespace

void prune_rotated_files(const wchar_t *service_name, const wchar_t *path, keep_rules rules, const wchar_t *newest,
                         bool *reported) {
  if (!rules.count && !rules.days) return;
  rotated_copies found;
  list_result listed = list_rotated_copies(path, &found);
  // With part of the list missing, the oldest files are not known: nothing is deleted.
  if (listed == list_result::no_memory)
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"rotated files", L"prune_rotated_files()", nullptr);
  if (listed != list_result::listed || !found.count) return;
  heap_ptr<wchar_t> full(static_cast<wchar_t *>(heap_alloc_zero(PATH_CAPACITY * sizeof(wchar_t))));
  if (!full) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"rotated name", L"prune_rotated_files()", nullptr);
    return;
  }

  // The copy the caller's rotation has just made stays whatever the other names say: copies
  // stamped in the future (a clock that once ran ahead, copies brought from another machine)
  // would otherwise sort after it and have it deleted the moment it is made. It takes one of the
  // places of the count, and its own age does not count either: a copy named after a last write
  // long ago is new all the same.
  size_t spared = 0;
  if (newest && is_rotated_file_name(path, file_name_of(newest))) {
    const wchar_t *stamp = file_name_of(newest) + stem_length(path);
    for (size_t i = 0; i < found.count; ++i) {
      rotated_copy_entry &entry = found.entries[i];
      entry.spared = same_stamp(entry.stamp, stamp);
      if (entry.spared) ++spared;
    }
  }
  // Newest first, the first copies other than the spared ones that the count has places for
  // stay; the oldest go first, so that an interrupted pruning has removed the oldest.
  size_t first_kept = 0;
  if (rules.count) {
    size_t places = rules.count > spared ? rules.count - spared : 0;
    first_kept = found.count;
    for (size_t i = found.count; i-- > 0 && places;) {
      if (found.entries[i].spared) continue;
      first_kept = i;
      --places;
    }
  }
  uint64_t too_old = age_limit(rules.days);
  for (size_t i = 0; i < found.count; ++i) {
    const rotated_copy_entry &entry = found.entries[i];
    if (entry.spared) continue;
    bool beyond_count = i < first_kept;
    if (!beyond_count) {
      uint64_t stamped = rotated_copy_time(entry.stamp);
      if (!too_old || !stamped || stamped >= too_old) continue;
    }
    for (bool compressed : {false, true}) {
      if (!(compressed ? entry.compressed : entry.plain)) continue;
      if (!rotated_copy_path(&found, i, compressed, full.get(), PATH_CAPACITY)) continue;
      DWORD error = delete_file(full.get());
      if (!error || *reported) continue;
      if (beyond_count) {
        event_log_write(EVENTLOG_WARNING_TYPE, EVT_ROTATE_KEEP_DELETE_FAILED, service_name, full.get(),
                        error_text(error), nullptr);
      } else {
        number_text days(rules.days);
        event_log_write(EVENTLOG_WARNING_TYPE, EVT_ROTATE_KEEP_DAYS_DELETE_FAILED, service_name, full.get(), days.text,
                        error_text(error), nullptr);
      }
      *reported = true;
    }
  }
}

#include "base.h"
#include "owned.h"
#include "scm.h"

#include <cwchar>

namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Where the program of an unquoted binary path ends.
const wchar_t *unquoted_program_end(const wchar_t *start) {
  for (const wchar_t *p = start; *p; ++p) {
    if (names_equal_span(p, wcsnlen(p, 4), L".exe") && (!p[4] || is_blank(p[4]))) return p + 4;
  }
  const wchar_t *end = start;
  while (*end && !is_blank(*end)) ++end;
  return end;
}

}  // namespace

bool runs_program(const wchar_t *binary_path, const wchar_t *file_name) {
  if (!binary_path || !file_name) return false;
  const wchar_t *start = binary_path;
  while (is_blank(*start)) ++start;
  const wchar_t *end = nullptr;
  if (*start == L'"') {
    ++start;
    end = wcschr(start, L'"');
    if (!end) end = start + wcslen(start);
  } else {
    end = unquoted_program_end(start);
  }
  const wchar_t *name = start;
  for (const wchar_t *p = start; p < end; ++p) {
    if (*p == L'\\' || *p == L'/') name = p + 1;
  }
  return names_equal_span(name, static_cast<size_t>(end - name), file_name);
}

heap_ptr<wchar_t> own_file_name() {
  heap_ptr<wchar_t> path(static_cast<wchar_t *>(heap_alloc_zero(PATH_CAPACITY * sizeof(wchar_t))));
  if (!path) return path;
  DWORD length = GetModuleFileNameW(nullptr, path.get(), static_cast<DWORD>(PATH_CAPACITY));
  if (!length || length >= PATH_CAPACITY) return heap_ptr<wchar_t>();
  copy_text(path.get(), PATH_CAPACITY, file_name_of(path.get()));
  return path;
}

bool runs_kovi(const wchar_t *binary_path, const wchar_t *own_name) {
  return runs_program(binary_path, L"kovi.exe") || (own_name && runs_program(binary_path, own_name));
}

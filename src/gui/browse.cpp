#include "catalogue.h"
#include "gui.h"

#include <commdlg.h>
#include <cwchar>

namespace {

// The directory mode's name box shows ":<Directories>:", which names no file, and leaves room
// for the folder's own name within the limit Windows puts on directory names.
constexpr DWORD DIRECTORY_FILE_MAXIMUM = 32755;

bool append(wchar_t *buffer, size_t capacity, size_t *used, const wchar_t *text) {
  size_t length = wcslen(text) + 1;
  // One more character stays free for the null that ends the list.
  if (*used + length + 1 > capacity) return false;
  wmemcpy(buffer + *used, text, length);
  *used += length;
  return true;
}

// A title from the table ends with its line break, which a caption would show as boxes.
void strip_line_end(wchar_t *text) {
  size_t length = wcslen(text);
  while (length && (text[length - 1] == L'\r' || text[length - 1] == L'\n')) text[--length] = L'\0';
}

bool names_directory(const wchar_t *path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

const wchar_t *filter_pattern(DWORD filter_message) {
  switch (filter_message) {
    case MSG_FILTER_APPLICATIONS: return L"*.exe;*.bat;*.cmd";
    case MSG_FILTER_DIRECTORIES: return L".";
    default: return L"*.*";
  }
}

size_t build_filter_list(const DWORD *filters, wchar_t *buffer, size_t capacity) {
  if (!capacity) return 0;
  size_t used = 0;
  for (const DWORD *filter = filters; filter && *filter; ++filter) {
    message_text name = load_message_text(*filter);
    size_t before = used;
    if (!append(buffer, capacity, &used, name ? name.get() : L"") ||
        !append(buffer, capacity, &used, filter_pattern(*filter))) {
      used = before;
      break;
    }
  }
  buffer[used++] = L'\0';
  // An empty list still needs its two nulls to end.
  if (used == 1 && capacity > 1) buffer[used++] = L'\0';
  return used;
}

void directory_choice(wchar_t *path, bool is_directory) {
  size_t length = wcslen(path);
  bool ends_in_separator = length && (path[length - 1] == L'\\' || path[length - 1] == L'/');
  if (is_directory && !ends_in_separator) return;
  cut_to_directory(path);
}

void browse(HWND edit, DWORD flags, const DWORD *filters) {
  if (!edit) return;
  heap_ptr<wchar_t> filter_list(static_cast<wchar_t *>(heap_alloc_zero(FILTER_CAPACITY * sizeof(wchar_t))));
  if (filter_list) build_filter_list(filters, filter_list.get(), FILTER_CAPACITY);
  heap_ptr<wchar_t> file(static_cast<wchar_t *>(heap_alloc_zero(PATH_CAPACITY * sizeof(wchar_t))));
  if (!file) return;

  OPENFILENAMEW dialog = {};
  dialog.lStructSize = sizeof dialog;
  // Owned by the window, the file dialog is modal to it: no second browse, no install meanwhile.
  dialog.hwndOwner = GetAncestor(edit, GA_ROOT);
  dialog.lpstrFilter = filter_list.get();
  dialog.lpstrFile = file.get();
  if (flags & BROWSE_DIRECTORY) {
    message_text placeholder = load_message_text(MSG_FILTER_DIRECTORIES);
    // A placeholder cut to the buffer still matches no file.
    static_cast<void>(format_text(file.get(), PATH_CAPACITY, L":%s:", placeholder ? placeholder.get() : L""));
    dialog.nMaxFile = DIRECTORY_FILE_MAXIMUM;
  } else {
    // The field's text, cut to the buffer as the dialog would cut it.
    GetWindowTextW(edit, file.get(), static_cast<int>(PATH_CAPACITY));
    dialog.nMaxFile = static_cast<DWORD>(PATH_CAPACITY);
  }
  message_text title = load_message_text(MSG_LOCATE_APPLICATION);
  if (title) strip_line_end(title.get());
  dialog.lpstrTitle = title ? title.get() : nullptr;
  dialog.Flags = flags | BROWSE_FLAGS;

  using open_fn = BOOL(WINAPI *)(OPENFILENAMEW *);
  auto open = system_function_as<open_fn>(L"comdlg32.dll", "GetOpenFileNameW");
  if (!open || !open(&dialog)) return;
  if (flags & BROWSE_DIRECTORY) directory_choice(file.get(), names_directory(file.get()));
  SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(file.get()));
}

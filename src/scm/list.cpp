#include "base.h"
#include "owned.h"
#include "catalogue.h"
#include "scm.h"

#include <cstdlib>
#include <cwchar>

namespace {

// The rows found so far; each row's name and application are heap copies owned by the list.
struct service_rows {
  listed_service *rows = nullptr;
  size_t count = 0, capacity = 0;

  service_rows() = default;
  service_rows(const service_rows &) = delete;
  service_rows &operator=(const service_rows &) = delete;
  ~service_rows() {
    clear();
    heap_free(rows);
  }

  void clear() {
    for (size_t i = 0; i < count; ++i) {
      heap_free(const_cast<wchar_t *>(rows[i].name));
      heap_free(const_cast<wchar_t *>(rows[i].application));
    }
    count = 0;
  }
  // Takes the two copies in every case. False when memory ran out (reported).
  bool add(wchar_t *name, DWORD state, DWORD process_id, wchar_t *application) {
    if (name && application && count == capacity) {
      size_t grown = capacity ? capacity * 2 : 16;
      void *block = rows ? HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, rows, grown * sizeof *rows)
                         : heap_alloc_zero(grown * sizeof *rows);
      if (block) {
        rows = static_cast<listed_service *>(block);
        capacity = grown;
      }
    }
    if (!name || !application || count == capacity) {
      heap_free(name);
      heap_free(application);
      write_message(stderr, MSG_OUT_OF_MEMORY, L"listed_service", L"list_command()");
      return false;
    }
    rows[count++] = {name, state, process_id, application};
    return true;
  }
};

// The binary path the service manager holds for a service. Null when the service can't be
// opened or queried with the rights of this user: such a service is not known to be kovi's and
// is passed over in silence.
heap_ptr<QUERY_SERVICE_CONFIGW> binary_config(SC_HANDLE manager, const wchar_t *name) {
  owned_service service(OpenServiceW(manager, name, SERVICE_QUERY_CONFIG));
  if (!service) return heap_ptr<QUERY_SERVICE_CONFIGW>();
  DWORD error = ERROR_SUCCESS;
  return heap_ptr<QUERY_SERVICE_CONFIGW>(read_service_config(service.get(), &error));
}

}  // namespace

string_read read_application(const wchar_t *name, wchar_t **application, LONG *error) {
  *application = nullptr;
  *error = ERROR_SUCCESS;
  wchar_t path[REGISTRY_PATH_CAPACITY] = {};
  // A name too long for the Parameters path can't be a service kovi installed.
  if (registry_key_path(name, nullptr, path, std::size(path)) != format_result::formatted) return string_read::read;
  owned_key key;
  *error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, key.put());
  if (*error == ERROR_FILE_NOT_FOUND) return string_read::read;
  if (*error != ERROR_SUCCESS) return string_read::read_error;
  // RegGetValue hands back a terminated text even when the stored one lacks its null.
  const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD bytes = 0;
    *error = RegGetValueW(key.get(), nullptr, VALUE_APPLICATION, flags, nullptr, nullptr, &bytes);
    if (*error == ERROR_FILE_NOT_FOUND) return string_read::read;
    if (*error != ERROR_SUCCESS) return string_read::read_error;
    heap_ptr<wchar_t> text(static_cast<wchar_t *>(heap_alloc_zero(bytes + sizeof(wchar_t))));
    if (!text) {
      *error = ERROR_NOT_ENOUGH_MEMORY;
      return string_read::read_error;
    }
    *error = RegGetValueW(key.get(), nullptr, VALUE_APPLICATION, flags, nullptr, text.get(), &bytes);
    // The value grew between the two reads: read it once more.
    if (*error == ERROR_MORE_DATA) continue;
    if (*error != ERROR_SUCCESS) return string_read::read_error;
    if (text.get()[0]) *application = text.release();
    return string_read::read;
  }
  return string_read::read_error;
}

namespace {

// Adds the service when it is one of kovi's. False only when memory ran out.
bool consider_service(SC_HANDLE manager, const ENUM_SERVICE_STATUS_PROCESSW &entry, const wchar_t *own_name,
                      service_rows *rows) {
  if (!entry.lpServiceName) return true;
  heap_ptr<QUERY_SERVICE_CONFIGW> config(binary_config(manager, entry.lpServiceName));
  if (!config) return true;
  const wchar_t *binary = config.get()->lpBinaryPathName;
  if (!runs_kovi(binary, own_name)) return true;
  config.reset();
  wchar_t *application = nullptr;
  LONG error = ERROR_SUCCESS;
  if (read_application(entry.lpServiceName, &application, &error) != string_read::read) {
    write_message(stderr, MSG_LIST_APPLICATION_UNREADABLE, entry.lpServiceName, error_text(static_cast<DWORD>(error)));
    return true;
  }
  // A service of kovi's binary is kovi's even with its Application emptied (as for get, set and
  // edit): listed with an empty application, an administrator finds it to repair it.
  if (!application) application = heap_copy_text(L"");
  return rows->add(heap_copy_text(entry.lpServiceName), entry.ServiceStatusProcess.dwCurrentState,
                   entry.ServiceStatusProcess.dwProcessId, application);
}

// How often the enumeration starts over when a chunk moved nothing on.
constexpr int ENUMERATION_ATTEMPTS = 4;

// Results: 0 every service considered, 1 failed (reported).
int collect_services(SC_HANDLE manager, service_rows *rows) {
  heap_ptr<wchar_t> own_name(own_file_name());
  for (int attempt = 0; attempt < ENUMERATION_ATTEMPTS; ++attempt) {
    rows->clear();
    DWORD needed = 0, count = 0, resume = 0;
    if (EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed,
                              &count, &resume, nullptr))
      return 0;
    DWORD error = GetLastError();
    if (error != ERROR_MORE_DATA) {
      write_message(stderr, MSG_LIST_ENUM_FAILED, error_text(error));
      return 1;
    }
    // Sized once from the size query and reused for every chunk.
    DWORD bytes = needed;
    heap_ptr<BYTE> block(static_cast<BYTE *>(heap_alloc_zero(bytes)));
    if (!block) {
      write_message(stderr, MSG_OUT_OF_MEMORY, L"ENUM_SERVICE_STATUS_PROCESS", L"list_command()");
      return 1;
    }
    auto *entries = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW *>(block.get());
    resume = 0;
    for (;;) {
      DWORD resume_before = resume;
      BOOL complete = EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                            block.get(), bytes, &needed, &count, &resume, nullptr);
      error = complete ? ERROR_SUCCESS : GetLastError();
      if (!complete && error != ERROR_MORE_DATA) {
        write_message(stderr, MSG_LIST_ENUM_FAILED, error_text(error));
        return 1;
      }
      // Some service managers (Wine's) ignore the resume handle and hand out the same first
      // entries again: once services are created between the size query and the read, such a
      // chunk would repeat for ever, so the whole pass starts over with a new size.
      if (!complete && (count == 0 || resume == resume_before)) break;
      for (DWORD i = 0; i < count; ++i) {
        if (!consider_service(manager, entries[i], own_name.get(), rows)) return 1;
      }
      if (complete) return 0;
    }
  }
  write_message(stderr, MSG_LIST_ENUM_FAILED, error_text(ERROR_MORE_DATA));
  return 1;
}

int compare_rows(const void *a, const void *b) {
  const wchar_t *left = static_cast<const listed_service *>(a)->name;
  const wchar_t *right = static_cast<const listed_service *>(b)->name;
  return CompareStringOrdinal(left, -1, right, -1, TRUE) - CSTR_EQUAL;
}

const wchar_t *state_text(DWORD state) {
  const wchar_t *name = service_state_name(state);
  return name ? name : L"?";
}

constexpr size_t LIST_COLUMNS = 4;
constexpr size_t HEADING_CAPACITY = 64;

// The column headings of the catalogue, one per line of MSG_LIST_HEADINGS; a missing line leaves
// its heading empty.
void load_headings(wchar_t (&headings)[LIST_COLUMNS][HEADING_CAPACITY]) {
  message_text text = load_message_text(MSG_LIST_HEADINGS);
  const wchar_t *p = text ? text.get() : L"";
  for (size_t column = 0; column < LIST_COLUMNS; ++column) {
    size_t length = wcscspn(p, L"\r\n");
    size_t kept = length < HEADING_CAPACITY ? length : HEADING_CAPACITY - 1;
    wmemcpy(headings[column], p, kept);
    headings[column][kept] = L'\0';
    p += length;
    while (*p == L'\r' || *p == L'\n') ++p;
  }
}

}  // namespace

void print_service_list(FILE *stream, const listed_service *rows, size_t count, bool aligned) {
  if (!aligned) {
    for (size_t i = 0; i < count; ++i)
      print_formatted(stream, L"%s\t%s\t%lu\t%s\n", rows[i].name, state_text(rows[i].state),
                      static_cast<unsigned long>(rows[i].process_id), rows[i].application);
    return;
  }
  if (!count) {
    write_message(stream, MSG_LIST_NONE);
    return;
  }
  wchar_t headings[LIST_COLUMNS][HEADING_CAPACITY] = {};
  load_headings(headings);
  int widths[LIST_COLUMNS - 1] = {};
  for (size_t column = 0; column + 1 < LIST_COLUMNS; ++column)
    widths[column] = static_cast<int>(wcslen(headings[column]));
  for (size_t i = 0; i < count; ++i) {
    int name = static_cast<int>(wcslen(rows[i].name));
    int state = static_cast<int>(wcslen(state_text(rows[i].state)));
    int pid = static_cast<int>(wcslen(number_text(rows[i].process_id).text));
    if (name > widths[0]) widths[0] = name;
    if (state > widths[1]) widths[1] = state;
    if (pid > widths[2]) widths[2] = pid;
  }
  // Two blanks between the columns; the process ids line up on the right.
  print_formatted(stream, L"%-*s  %-*s  %*s  %s\n", widths[0], headings[0], widths[1], headings[1], widths[2],
                  headings[2], headings[3]);
  for (size_t i = 0; i < count; ++i)
    print_formatted(stream, L"%-*s  %-*s  %*lu  %s\n", widths[0], rows[i].name, widths[1], state_text(rows[i].state),
                    widths[2], static_cast<unsigned long>(rows[i].process_id), rows[i].application);
}

service_list::~service_list() {
  for (size_t i = 0; i < count; ++i) {
    heap_free(const_cast<wchar_t *>(rows[i].name));
    heap_free(const_cast<wchar_t *>(rows[i].application));
  }
  heap_free(rows);
}

int read_service_list(service_list *list) {
  // Enumerating and reading a configuration are rights every user has on the services kovi
  // installs; nothing here asks for more.
  owned_service manager(open_service_manager_reported(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) return EXIT_CODE_NO_MANAGER;
  service_rows rows;
  if (collect_services(manager.get(), &rows)) return EXIT_CODE_FAILURE;
  if (rows.count) qsort(rows.rows, rows.count, sizeof *rows.rows, compare_rows);
  list->rows = rows.rows;
  list->count = rows.count;
  rows.rows = nullptr;
  rows.count = 0;
  return EXIT_CODE_SUCCESS;
}

int list_command() {
  service_list list;
  int result = read_service_list(&list);
  if (result) return result;
  print_service_list(stdout, list.rows, list.count, stream_is_console(stdout));
  return EXIT_CODE_SUCCESS;
}

#include "base.h"
#include "owned.h"
#include "catalogue.h"
#include "scm.h"

#include <cwchar>

format_result join_arguments(int count, wchar_t **words, wchar_t *parameters) {
  size_t total = 0;
  // Each word brings a blank or, for the last one, the terminator.
  for (int i = 0; i < count; ++i) total += argument_word(words[i], nullptr) + 1;
  if (total > APP_PARAMETERS_CAPACITY) return format_result::too_long;
  wchar_t *out = parameters;
  for (int i = 0; i < count; ++i) {
    out += argument_word(words[i], out);
    if (i + 1 < count) *out++ = L' ';
  }
  *out = L'\0';
  return format_result::formatted;
}

// The service starts this very executable with no arguments; it learns which service it is from
// the service manager. Returns false when the quoted path does not fit.
static bool quoted_own_path(wchar_t *image_path, size_t capacity) {
  DWORD length = GetModuleFileNameW(nullptr, image_path + 1, static_cast<DWORD>(capacity - 3));
  if (!length || length >= capacity - 3) return false;
  image_path[0] = L'"';
  image_path[length + 1] = L'"';
  image_path[length + 2] = L'\0';
  return true;
}

install_result create_service(kovi_service_t *service) {
  if (!service) return install_result::no_record;
  owned_service manager(open_service_manager_reported(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager) return install_result::no_manager;
  if (!quoted_own_path(service->image_path, IMAGE_PATH_CAPACITY)) {
    write_message(stderr, MSG_IMAGEPATH_FAILED);
    return install_result::no_record;
  }
  // Created for the local system account with the key name as display name; configure_service
  // applies the rest.
  owned_service created(CreateServiceW(manager.get(), service->name, service->name, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       service->image_path, nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!created) {
    DWORD error = GetLastError();
    write_message(stderr, MSG_CREATE_SERVICE_FAILED, error_text(error));
    return install_result::create_failed;
  }
  // A half-configured service is not left behind; it goes when its last handle is closed.
  scope_guard delete_unless_configured([&created] { DeleteService(created.get()); });
  if (configure_service(created.get(), service, false) != configure_result::configured)
    return install_result::not_configured;
  delete_unless_configured.dismiss();
  // Registered here as well as by the service at each start: a service that runs as an account
  // without the right to write the registration would otherwise log entries that the event viewer
  // shows without their texts.
  create_messages();
  return install_result::installed;
}

install_result install_service(kovi_service_t *service) {
  install_result result = create_service(service);
  if (result == install_result::installed) write_message(stdout, MSG_INSTALL_SUCCEEDED, service->name);
  return result;
}

kovi_service_t *command_record(int argc, wchar_t **argv, const wchar_t *caller, int *result) {
  *result = EXIT_CODE_SUCCESS;
  kovi_service_t *service = alloc_kovi_service();
  if (!service) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"service", caller);
    *result = EXIT_CODE_FAILURE;
    return nullptr;
  }
  set_service_defaults(service);
  // A name cut to fit would name another service than the one typed: install would create it,
  // remove would delete it.
  if (argc > 0 && !copy_text(service->name, SERVICE_NAME_CAPACITY, argv[0])) {
    write_message(stderr, MSG_NO_SERVICE_NAME);
    cleanup_kovi_service(service);
    *result = EXIT_CODE_FAILURE;
    return nullptr;
  }
  return service;
}

// The application, its arguments and its folder from the words after the service name (the
// application first, `count` words in all): EXIT_CODE_SUCCESS, or EXIT_CODE_INSTALL_REFUSED
// (reported) for a path that does not fit or is empty, or arguments too long.
static int fill_command_application(kovi_service_t *service, int count, wchar_t **words) {
  // A cut path would name another program. (A command line cannot carry a longer path, but the
  // record's buffer is the limit that matters here.)
  if (!copy_text(service->application, APPLICATION_CAPACITY, words[0])) {
    write_message(stderr, MSG_PATH_TOO_LONG, L"Application");
    return EXIT_CODE_INSTALL_REFUSED;
  }
  // A path typed with its quotes kept (kovi install x "\"C:\my app\x.exe\"") names the same
  // program as without them; stored with them, the startup directory would begin with a quote.
  unquote_text(service->application);
  // A service without a program would install, and then every start of it would fail.
  if (!service->application[0]) {
    write_message(stderr, MSG_NO_EXECUTABLE);
    return EXIT_CODE_INSTALL_REFUSED;
  }
  if (join_arguments(count - 1, words + 1, service->app_parameters) != format_result::formatted) {
    write_message(stderr, MSG_FLAGS_TOO_LONG);
    return EXIT_CODE_INSTALL_REFUSED;
  }
  copy_text(service->app_directory, APP_DIRECTORY_CAPACITY, service->application);
  cut_to_directory(service->app_directory);
  return EXIT_CODE_SUCCESS;
}

bool service_name_has_control(const wchar_t *name) {
  for (const wchar_t *p = name; *p; ++p)
    if (*p < 0x20 || (*p >= 0x7F && *p <= 0x9F)) return true;
  return false;
}

int pre_install_service(int argc, wchar_t **argv) {
  int result = EXIT_CODE_SUCCESS;
  kovi_service_t *service = command_record(argc, argv, L"pre_install_service()", &result);
  if (!service) return result;
  if (service_name_has_control(service->name)) {
    // A tab or a line break in the name would break every line that lists or dumps the service.
    write_message(stderr, MSG_SERVICE_NAME_CONTROL);
    result = 2;
  } else if (argc < 2) {
    // The installer window is the form without an application (entry opens it).
    write_message(stderr, MSG_NO_EXECUTABLE);
    result = EXIT_CODE_INSTALL_REFUSED;
  } else {
    result = fill_command_application(service, argc - 1, argv + 1);
    if (result == EXIT_CODE_SUCCESS) result = static_cast<int>(install_service(service));
  }
  cleanup_kovi_service(service);
  return result;
}

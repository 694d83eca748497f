#include "base.h"
#include "owned.h"
#include "catalogue.h"
#include "scm.h"

#include <utility>

namespace {

// The key name exactly as the service manager stores it (its letter case), by way of the display
// name; a lookup that fails or leads to another service leaves the name as it is, so the record
// never holds one service's handle and another's name (and Parameters).
void stored_key_name(SC_HANDLE manager, kovi_service_t *service) {
  stored_case_key_name(manager, service->name, service->display_name, service->name, SERVICE_NAME_CAPACITY);
}

// Read one character beyond what the record holds, so that a longer description is told from one
// that fits instead of being cut to fit.
config_read load_description(kovi_service_t *service, SC_HANDLE handle) {
  constexpr size_t capacity = DESCRIPTION_CAPACITY + 1;
  heap_ptr<wchar_t> description(static_cast<wchar_t *>(heap_alloc_zero(capacity * sizeof(wchar_t))));
  if (!description) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"description", L"load_service()");
    return config_read::out_of_memory;
  }
  config_read result = get_service_description(service->name, handle, capacity, description.get());
  if (result != config_read::read) return result;
  service->description_too_long = wcslen(description.get()) >= DESCRIPTION_CAPACITY;
  if (!service->description_too_long) copy_text(service->description, DESCRIPTION_CAPACITY, description.get());
  return config_read::read;
}

// `handle` owns the service handle, so a failure needs no more than the record's release.
service_load_result load_into(kovi_service_t *service, bool strict, owned_service *handle) {
  owned_service manager(open_service_manager_reported(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) return service_load_result::no_manager;
  DWORD access = strict ? SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG : SERVICE_QUERY_CONFIG;
  // The record's own name is the canonical buffer: a display-name match rewrites it.
  handle->reset(open_service(manager.get(), service->name, access, service->name, SERVICE_NAME_CAPACITY));
  if (!*handle) return service_load_result::not_opened;

  heap_ptr<QUERY_SERVICE_CONFIGW> config(query_service_config(service->name, handle->get()));
  if (!config) return service_load_result::config_not_read;
  const QUERY_SERVICE_CONFIGW *stored = config.get();
  service->service_type = stored->dwServiceType;
  if (strict && !(service->service_type & SERVICE_WIN32_OWN_PROCESS)) {
    write_message(stderr, MSG_WRONG_SERVICE_TYPE, service->name, L"SERVICE_WIN32_OWN_PROCESS");
    return service_load_result::not_opened;
  }
  // Lenient loading (get) goes on after these failures; their messages have been printed.
  if (get_service_startup(service->name, handle->get(), stored, &service->startup) != config_read::read && strict)
    return service_load_result::config_not_read;
  if (get_service_username(service->name, stored, &service->username, &service->username_length) != config_read::read &&
      strict)
    return service_load_result::account_not_read;
  copy_text(service->display_name, SERVICE_NAME_CAPACITY, stored->lpDisplayName);
  stored_key_name(manager.get(), service);
  copy_text(service->image_path, IMAGE_PATH_CAPACITY, stored->lpBinaryPathName);
  config.reset();

  if (load_description(service, handle->get()) != config_read::read && strict)
    return service_load_result::description_not_read;
  if (get_service_dependencies(service->name, handle->get(), &service->dependencies, &service->dependencies_length,
                               DEPENDENCY_ALL) != config_read::read &&
      strict)
    return service_load_result::dependencies_not_read;
  // What Parameters holds is loaded as far as it goes; a service without it is simply not ours.
  static_cast<void>(load_parameters(service, false));
  manager.reset();
  // An emptied Application leaves a service of kovi's binary kovi's, so that it can be repaired.
  if (!service->application[0] && !runs_kovi(service->image_path, own_file_name().get())) {
    service->unmanaged = true;
    if (strict) write_message(stderr, MSG_NOT_MANAGED_SERVICE, service->name, L"KOVI", service->image_path);
  }
  return service_load_result::loaded;
}

}  // namespace

// A name cut to fit would name another service than the one typed, which would then be changed.
// False (reported) for such a name.
static bool name_fits(const wchar_t *name) {
  if (wcsnlen(name, SERVICE_NAME_CAPACITY) < SERVICE_NAME_CAPACITY) return true;
  write_message(stderr, MSG_NO_SERVICE_NAME);
  return false;
}

service_load_result load_service(const wchar_t *name, bool strict, kovi_service_t **service, owned_service *handle) {
  *service = nullptr;
  if (!name_fits(name)) return service_load_result::name_too_long;
  kovi_service_t *loaded = alloc_kovi_service();
  if (!loaded) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"service", L"load_service()");
    return service_load_result::no_manager;
  }
  copy_text(loaded->name, SERVICE_NAME_CAPACITY, name);
  owned_service opened;
  service_load_result result = load_into(loaded, strict, &opened);
  if (result != service_load_result::loaded) {
    cleanup_kovi_service(loaded);
    return result;
  }
  *service = loaded;
  if (handle) *handle = std::move(opened);
  return service_load_result::loaded;
}

service_load_result open_setting_service(const wchar_t *name, bool change, setting_service_t *service) {
  if (!name_fits(name)) return service_load_result::name_too_long;
  copy_text(service->name, SERVICE_NAME_CAPACITY, name);
  owned_service manager(open_service_manager_reported(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) return service_load_result::no_manager;
  DWORD access = change ? SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG : SERVICE_QUERY_CONFIG;
  service->handle.reset(open_service(manager.get(), service->name, access, service->name, SERVICE_NAME_CAPACITY));
  if (!service->handle) return service_load_result::not_opened;
  // The configuration tells the type a change needs, the binary and the key name's letter case.
  heap_ptr<QUERY_SERVICE_CONFIGW> config(query_service_config(service->name, service->handle.get()));
  if (!config) return service_load_result::config_not_read;
  const QUERY_SERVICE_CONFIGW *stored = config.get();
  if (change && !(stored->dwServiceType & SERVICE_WIN32_OWN_PROCESS)) {
    write_message(stderr, MSG_WRONG_SERVICE_TYPE, service->name, L"SERVICE_WIN32_OWN_PROCESS");
    return service_load_result::not_opened;
  }
  stored_case_key_name(manager.get(), service->name, stored->lpDisplayName, service->name, SERVICE_NAME_CAPACITY);
  const wchar_t *image_path = stored->lpBinaryPathName ? stored->lpBinaryPathName : L"";
  service->image_path.reset(heap_copy_text(image_path));
  if (!service->image_path) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"image_path", L"open_setting_service()");
    return service_load_result::no_manager;
  }
  wchar_t *application = nullptr;
  LONG error = ERROR_SUCCESS;
  // Whatever can't be read here counts as no Application; the binary may still be kovi's.
  if (read_application(service->name, &application, &error) != string_read::read) application = nullptr;
  heap_ptr<wchar_t> owned_application(application);
  service->managed = application || runs_kovi(image_path, own_file_name().get());
  if (change && !service->managed)
    write_message(stderr, MSG_NOT_MANAGED_SERVICE, service->name, L"KOVI", service->image_path.get());
  return service_load_result::loaded;
}

int load_exit_code(service_load_result result) {
  switch (result) {
    case service_load_result::loaded: return EXIT_CODE_SUCCESS;
    case service_load_result::name_too_long: return EXIT_CODE_FAILURE;
    case service_load_result::no_manager: return EXIT_CODE_NO_MANAGER;
    case service_load_result::not_opened: return EXIT_CODE_NO_SERVICE;
    case service_load_result::config_not_read: return EXIT_CODE_NOT_READ;
    case service_load_result::account_not_read: return EXIT_CODE_ACCOUNT_NOT_READ;
    case service_load_result::description_not_read: return EXIT_CODE_DESCRIPTION_NOT_READ;
    case service_load_result::dependencies_not_read: return EXIT_CODE_DEPENDENCIES_NOT_READ;
  }
  return EXIT_CODE_FAILURE;
}

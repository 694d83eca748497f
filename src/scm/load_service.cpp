#include "base.h"
#include "owned.h"
#include "catalogue.h"
#include "scm.h"

namespace {

// The key name exactly as the service manager stores it (its letter case), by way of the display
// name; a lookup that fails or leads to another service leaves the name as it is, so the record
// never holds one service's handle and another's name (and Parameters).
void stored_key_name(SC_HANDLE manager, kovi_service_t *service) {
  stored_case_key_name(manager, service->name, service->display_name, service->name, SERVICE_NAME_CAPACITY);
}

// Results as load_service. The record owns the service handle, so a failure needs no more than
// the record's release.
int load_into(kovi_service_t *service, bool strict) {
  owned_service manager(open_service_manager_reported(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) return EXIT_CODE_NO_MANAGER;
  DWORD access = strict ? SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG : SERVICE_QUERY_CONFIG;
  // The record's own name is the canonical buffer: a display-name match rewrites it.
  service->service_handle = open_service(manager.get(), service->name, access, service->name, SERVICE_NAME_CAPACITY);
  if (!service->service_handle) return EXIT_CODE_NO_SERVICE;

  heap_ptr<QUERY_SERVICE_CONFIGW> config(query_service_config(service->name, service->service_handle));
  if (!config) return 4;
  const QUERY_SERVICE_CONFIGW *stored = config.get();
  service->service_type = stored->dwServiceType;
  if (strict && !(service->service_type & SERVICE_WIN32_OWN_PROCESS)) {
    write_message(stderr, MSG_WRONG_SERVICE_TYPE, service->name, L"SERVICE_WIN32_OWN_PROCESS");
    return 3;
  }
  // Lenient loading (get) goes on after these failures; their messages have been printed.
  if (get_service_startup(service->name, service->service_handle, stored, &service->startup) && strict) return 4;
  if (get_service_username(service->name, stored, &service->username, &service->username_length) && strict) return 5;
  copy_text(service->display_name, SERVICE_NAME_CAPACITY, stored->lpDisplayName);
  stored_key_name(manager.get(), service);
  copy_text(service->image_path, IMAGE_PATH_CAPACITY, stored->lpBinaryPathName);
  config.reset();

  if (get_service_description(service->name, service->service_handle, DESCRIPTION_CAPACITY, service->description) &&
      strict)
    return 6;
  if (get_service_dependencies(service->name, service->service_handle, &service->dependencies,
                               &service->dependencies_length, DEPENDENCY_ALL) &&
      strict)
    return 7;
  // What Parameters holds is loaded as far as it goes; a service without it is simply not ours.
  load_parameters(service, false);
  manager.reset();
  if (!service->application[0]) {
    service->unmanaged = true;
    if (strict) write_message(stderr, MSG_NOT_MANAGED_SERVICE, service->name, L"KOVI", service->image_path);
  }
  return 0;
}

}  // namespace

int load_service(const wchar_t *name, bool strict, kovi_service_t **service) {
  *service = nullptr;
  // A name cut to fit would name another service than the one typed, which would then be changed.
  if (wcsnlen(name, SERVICE_NAME_CAPACITY) == SERVICE_NAME_CAPACITY) {
    write_message(stderr, MSG_NO_SERVICE_NAME);
    return EXIT_CODE_FAILURE;
  }
  kovi_service_t *loaded = alloc_kovi_service();
  if (!loaded) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"service", L"load_service()");
    return 2;
  }
  copy_text(loaded->name, SERVICE_NAME_CAPACITY, name);
  int result = load_into(loaded, strict);
  if (result) {
    cleanup_kovi_service(loaded);
    return result;
  }
  *service = loaded;
  return 0;
}

// Service control manager access: opening, querying, installing, editing and removing services.
#pragma once

#include <windows.h>

#include "config/config.h"

// --- install.cpp
int pre_install_service(int argc, wchar_t **argv);

// --- remove.cpp
int pre_remove_service(int argc, wchar_t **argv);

// --- failure_actions.cpp
// Turns on failure actions for non-crash exits of the service (record with an open
// service_handle). Failures are logged, not returned.
void set_service_failure_actions(kovi_service_t *service);

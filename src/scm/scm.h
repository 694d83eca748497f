// Service control manager access: opening, querying, installing, editing and removing services.
#pragma once

#include <windows.h>

// --- install.cpp
int pre_install_service(int argc, wchar_t **argv);

// --- remove.cpp
int pre_remove_service(int argc, wchar_t **argv);

// The get/set/reset command, the editor entry and their setting handlers.
#pragma once

#include <windows.h>

#include "scm.h"

// --- edit_service.cpp
// argv[0] is the verb (edit, get, set, reset or unset).
int edit_service(int argc, wchar_t **argv);

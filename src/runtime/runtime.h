// The service role: service main, control handler, launching, exit handling and stopping.
#pragma once

#include <windows.h>

// --- service_main.cpp
void WINAPI service_main(DWORD argc, wchar_t **argv);

// The service role: the service control dispatcher hands the main function of a service to
// service_main, which runs the service until it is stopped.
#pragma once

#include <windows.h>

// --- service_main.cpp
void WINAPI service_main(DWORD argc, wchar_t **argv);

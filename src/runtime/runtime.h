// The service role: the service control dispatcher hands the main function of a service to
// service_main, which runs the service until it is stopped.
#pragma once

#include <windows.h>

// --- service_main.cpp
void WINAPI service_main(DWORD argc, wchar_t **argv);

// --- console.cpp
// The console of the first launch, allocated before the service control dispatcher starts, so
// that the console host comes up while the service connects, configures itself and loads its
// parameters; the launch takes it over (or frees it when the application is to have none). The
// second frees it again, with the standard handles the process had before, for a process that
// turns out not to be a service.
void open_service_console_early();
void close_service_console_early();

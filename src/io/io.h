// I/O redirection of the application: stream settings and output files, rotation, the logging
// threads and the standard handles.
#pragma once

#include <windows.h>

#include "config/config.h"

// --- stream_settings.cpp
// Results: 0 read; 2 path not read; 4/6/8 share mode/disposition/flags not read; 1/3/5/7 a value
// name did not fit.
int get_createfile_parameters(HKEY key, const wchar_t *stream, wchar_t *path, DWORD *share_mode,
                              DWORD default_share_mode, DWORD *creation_disposition, DWORD default_disposition,
                              DWORD *flags, DWORD default_flags);
// Results: 0 written, 1 failed.
int set_createfile_parameter(HKEY key, const wchar_t *stream, const wchar_t *parameter, DWORD value);
void delete_createfile_parameter(HKEY key, const wchar_t *stream, const wchar_t *parameter);
// Results: 0 read, 1/2/3 the stdin/stdout/stderr settings failed.
int load_stream_settings(kovi_service_t *service, HKEY key);
// Not inheritable; output is appended to what the file holds after opening. Null on failure.
HANDLE open_output_file(const wchar_t *path, DWORD share_mode, DWORD creation_disposition, DWORD flags);

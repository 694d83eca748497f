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

// --- rotation.cpp
constexpr size_t ROTATED_NAME_CAPACITY = 32767;
// The path with "-YYYYMMDDThhmmss.mmm" (UTC) inserted before its extension; cut at `capacity`.
// A null time means now.
void rotated_name(const wchar_t *path, wchar_t *name, size_t capacity, const SYSTEMTIME *time);
// Rotates one output file before the application starts, when it is old and big enough.
void rotate_file(const wchar_t *service_name, const wchar_t *path, DWORD seconds, DWORD size_low, DWORD size_high);

// --- logging.cpp
// Starts the thread that copies the application's output from a pipe into `file` and rotates it
// while the application runs. The thread owns `file` from then on. Null on failure (reported);
// the caller then closes both pipe ends and keeps using the file handle itself.
HANDLE create_logging_thread(const wchar_t *service_name, const wchar_t *path, DWORD share_mode,
                             DWORD creation_disposition, DWORD flags, HANDLE *read_pipe, HANDLE *write_pipe,
                             HANDLE file, DWORD size_low, DWORD size_high, DWORD *thread_id,
                             volatile LONG *online_state);
// Waits at most `timeout_ms` in all for the service's logging threads to copy what is left in
// their pipes and end; closes the thread handles. Output written before the application exited
// is then in the files before the service reports stopped or its process ends.
void wait_for_logging_threads(kovi_service_t *service, DWORD timeout_ms);

// --- standard_handles.cpp
// Results: 0 set up, 1 no startup information, 2 stdin failed, 4 stdout failed, 6 stderr failed to
// share stdout's handle, 7 stderr failed, 8/9/10 duplicating the service's own stdin/stdout/stderr
// failed.
int setup_standard_handles(kovi_service_t *service, STARTUPINFOW *startup);

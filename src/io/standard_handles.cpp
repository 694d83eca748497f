#include "config.h"
#include "base.h"
#include "redirection.h"
#include "catalogue.h"
#include "owned.h"

#include <utility>

namespace {

// Pruning and compressing rotated copies happen on the housekeeper's thread, never on the thread
// that moves the output, which only hands it each new copy. Once a launch has started it, every
// later one hands its copies to the same thread, whatever its settings: jobs may still be under
// way, and the copies of a folder are worked on by one thread alone. Null when there is none
// (nothing to do with the copies, or the thread could not start).
housekeeper *rotated_copy_keeper(kovi_service_t *service, output_streams *streams) {
  auto *keeper = static_cast<housekeeper *>(
      InterlockedCompareExchangePointer(reinterpret_cast<void *volatile *>(&streams->copy_keeper), nullptr, nullptr));
  bool work = service->app_rotate_compress || service->app_rotate_keep || service->app_rotate_keep_days;
  bool rotating = service->app_rotate_files || service->app_rotate_every.kind != rotate_every::none;
  if (keeper || !rotating || !work) return keeper;
  keeper = start_housekeeper(service->name);
  if (keeper) InterlockedExchangePointer(reinterpret_cast<void *volatile *>(&streams->copy_keeper), keeper);
  return keeper;
}

// One output stream's settings and the run-time fields that belong to it.
struct output_stream {
  stream_fields fields;
  HANDLE *pipe;
  HANDLE *thread;
  DWORD *thread_id;
  volatile LONG *online;
  HANDLE *slot;
};

// Rotates, opens and hands out one output file, through a logging thread when it is rotated
// while the application runs. Results: 0 set up, 1 failed (reported).
int setup_output_stream(kovi_service_t *service, output_streams *streams, const output_stream &stream) {
  const stream_fields &fields = stream.fields;
  const copy_rules copies = {{service->app_rotate_keep, service->app_rotate_keep_days},
                             service->app_rotate_compress,
                             rotated_copy_keeper(service, streams)};
  if (service->app_rotate_files)
    rotate_file(service->name, fields.path, service->app_rotate_seconds, service->app_rotate_bytes_low,
                service->app_rotate_bytes_high, copies);
  HANDLE file = open_output_file(fields.path, *fields.share_mode, *fields.creation_disposition, *fields.flags);
  if (!file) return 1;
  *stream.thread = nullptr;
  bool online = service->app_rotate_files && *stream.online;
  // Stamps go in as the output passes through the logging thread, rotated or not, and the thread
  // notes when output last came for AppOutputTimeout.
  // AppRotateEvery rotates while the application runs, with or without AppRotateOnline.
  bool by_clock = service->app_rotate_every.kind != rotate_every::none;
  if (online || by_clock || service->app_timestamp_lines || service->app_output_timeout) {
    // Without online rotation the rotate control finds nothing to rotate.
    if (!online) InterlockedExchange(stream.online, ROTATE_ONLINE_OFF);
    logging_options options = {};
    if (online)
      options.size_threshold =
          (static_cast<uint64_t>(service->app_rotate_bytes_high) << 32) | service->app_rotate_bytes_low;
    options.copies = copies;
    options.timestamp_lines = service->app_timestamp_lines;
    options.rotate_every = service->app_rotate_every;
    if (service->app_output_timeout) options.last_output = &streams->last_output_tick;
    *stream.slot = nullptr;
    *stream.pipe = nullptr;
    *stream.thread =
        create_logging_thread(service->name, fields.path, *fields.share_mode, *fields.creation_disposition,
                              *fields.flags, stream.pipe, stream.slot, file, stream.thread_id, stream.online, &options);
    if (!*stream.thread) {
      // The stream falls back to the plain file; both pipe ends go.
      owned_handle read_end(std::exchange(*stream.pipe, nullptr)), write_end(std::exchange(*stream.slot, nullptr));
    }
  }
  if (*stream.thread) return 0;
  // The file was opened non-inheritable; the application gets an inheritable copy of it.
  HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, file, self, stream.slot, 0, TRUE, DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE)) {
    DWORD error = GetLastError();
    *stream.slot = nullptr;
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_DUPLICATE_HANDLE_FAILED, fields.value_name, fields.stream_name,
                    error_text(error), nullptr);
    return 1;
  }
  InterlockedExchange(stream.online, 0);
  return 0;
}

// Results: 0 duplicated (or the slot was already filled), 1 failed (reported).
int inherit_own_handle(HANDLE *slot, DWORD which, const wchar_t *handle_name, const wchar_t *stream_name) {
  if (*slot) return 0;
  HANDLE self = GetCurrentProcess();
  if (DuplicateHandle(self, GetStdHandle(which), self, slot, 0, TRUE, DUPLICATE_SAME_ACCESS)) return 0;
  DWORD error = GetLastError();
  *slot = nullptr;
  event_log_write(EVENTLOG_ERROR_TYPE, EVT_DUPLICATE_HANDLE_FAILED, handle_name, stream_name, error_text(error),
                  nullptr);
  return 1;
}

}  // namespace

handles_result setup_standard_handles(kovi_service_t *service, output_streams *streams, STARTUPINFOW *startup) {
  if (!startup) return handles_result::no_startup_information;
  LONG online = service->app_rotate_online ? ROTATE_ONLINE_IDLE : ROTATE_ONLINE_OFF;
  InterlockedExchange(&streams->rotate_stdout_online, online);
  InterlockedExchange(&streams->rotate_stderr_online, online);

  if (service->app_stdin[0]) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE input =
        CreateFileW(service->app_stdin, FILE_READ_DATA, service->app_stdin_share_mode, &inheritable,
                    service->app_stdin_creation_disposition, service->app_stdin_flags_and_attributes, nullptr);
    if (input == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_CREATE_FILE_FAILED, service->app_stdin, error_text(error), nullptr);
      return handles_result::stdin_failed;
    }
    startup->hStdInput = input;
  }

  // A stream without a file has no logging thread, so no online rotation either.
  if (!service->app_stdout[0]) InterlockedExchange(&streams->rotate_stdout_online, 0);
  if (!service->app_stderr[0]) InterlockedExchange(&streams->rotate_stderr_online, 0);

  if (service->app_stdout[0]) {
    output_stream out = {service_stream(service, STREAM_STDOUT),
                         &streams->stdout_pipe,
                         &streams->stdout_thread,
                         &streams->stdout_thread_id,
                         &streams->rotate_stdout_online,
                         &startup->hStdOutput};
    if (setup_output_stream(service, streams, out)) return handles_result::stdout_failed;
  }

  if (service->app_stderr[0]) {
    if (names_equal(service->app_stderr, service->app_stdout)) {
      // One file, one handle (or one pipe and one logging thread) for both streams.
      InterlockedExchange(&streams->rotate_stderr_online, 0);
      service->app_stderr_share_mode = service->app_stdout_share_mode;
      service->app_stderr_creation_disposition = service->app_stdout_creation_disposition;
      service->app_stderr_flags_and_attributes = service->app_stdout_flags_and_attributes;
      HANDLE self = GetCurrentProcess();
      if (!DuplicateHandle(self, startup->hStdOutput, self, &startup->hStdError, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        DWORD error = GetLastError();
        startup->hStdError = nullptr;
        event_log_write(EVENTLOG_ERROR_TYPE, EVT_DUPLICATE_HANDLE_FAILED, L"AppStdout", L"stderr", error_text(error),
                        nullptr);
        return handles_result::stderr_not_shared;
      }
    } else {
      output_stream err = {service_stream(service, STREAM_STDERR),
                           &streams->stderr_pipe,
                           &streams->stderr_thread,
                           &streams->stderr_thread_id,
                           &streams->rotate_stderr_online,
                           &startup->hStdError};
      if (setup_output_stream(service, streams, err)) return handles_result::stderr_failed;
    }
  }

  startup->dwFlags |= STARTF_USESTDHANDLES;
  // Without a console the streams that have no file get no handle at all.
  if (service->app_no_console) return handles_result::set_up;
  if (inherit_own_handle(&startup->hStdInput, STD_INPUT_HANDLE, L"STD_INPUT_HANDLE", L"stdin"))
    return handles_result::own_stdin_failed;
  if (inherit_own_handle(&startup->hStdOutput, STD_OUTPUT_HANDLE, L"STD_OUTPUT_HANDLE", L"stdout"))
    return handles_result::own_stdout_failed;
  if (inherit_own_handle(&startup->hStdError, STD_ERROR_HANDLE, L"STD_ERROR_HANDLE", L"stderr"))
    return handles_result::own_stderr_failed;
  return handles_result::set_up;
}

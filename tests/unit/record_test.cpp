#include <gtest/gtest.h>

#include "config.h"
#include "runtime_internal.h"

#include <cwchar>

TEST(service_record, is_allocated_zero_filled_and_takes_its_defaults) {
  kovi_service_t *service = alloc_kovi_service();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->name[0], L'\0');
  EXPECT_EQ(service->app_priority, 0u);
  EXPECT_EQ(service->app_throttle, 0u);

  set_service_defaults(service);
  EXPECT_EQ(service->service_type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(service->app_priority, static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(service->app_stdin_share_mode, 2u);
  EXPECT_EQ(service->app_stdin_creation_disposition, 3u);
  EXPECT_EQ(service->app_stdin_flags_and_attributes, 128u);
  for (DWORD share : {service->app_stdout_share_mode, service->app_stderr_share_mode}) EXPECT_EQ(share, 3u);
  for (DWORD disposition : {service->app_stdout_creation_disposition, service->app_stderr_creation_disposition})
    EXPECT_EQ(disposition, 4u);
  for (DWORD flags : {service->app_stdout_flags_and_attributes, service->app_stderr_flags_and_attributes})
    EXPECT_EQ(flags, 128u);
  EXPECT_EQ(service->app_throttle, 1500u);
  EXPECT_EQ(service->stop_method, 0xFFFFFFFFu);
  EXPECT_EQ(service->app_stop_method_console, 1500u);
  EXPECT_EQ(service->app_stop_method_window, 1500u);
  EXPECT_EQ(service->app_stop_method_threads, 1500u);
  // Defaults touch nothing else.
  EXPECT_EQ(service->startup, 0u);
  EXPECT_EQ(service->app_restart_delay, 0u);
  EXPECT_EQ(service->app_affinity, 0u);
  EXPECT_FALSE(service->app_rotate_files);
  cleanup_kovi_service(service);

  // Both functions have to accept null. Nothing is compared here: returning without a crash is the
  // whole check.
  set_service_defaults(nullptr);
  cleanup_kovi_service(nullptr);
}

TEST(service_record, buffers_have_the_documented_capacities) {
  kovi_service_t *service = alloc_kovi_service();
  ASSERT_NE(service, nullptr);
  // std::size counts wchar_t elements, not bytes, and the terminator takes one of them: 256 leaves
  // room for 255 characters. It also needs the members to be arrays inside the record; a pointer
  // would not compile.
  EXPECT_EQ(std::size(service->name), 256u);
  EXPECT_EQ(std::size(service->display_name), 256u);
  EXPECT_EQ(std::size(service->description), 16383u);
  EXPECT_EQ(std::size(service->image_path), 32767u);
  EXPECT_EQ(std::size(service->application), 32767u);
  EXPECT_EQ(std::size(service->app_parameters), 16383u);
  EXPECT_EQ(std::size(service->app_directory), 32755u);
  EXPECT_EQ(std::size(service->app_stdin), 32767u);
  EXPECT_EQ(std::size(service->app_stdout), 32767u);
  EXPECT_EQ(std::size(service->app_stderr), 32767u);
  cleanup_kovi_service(service);
}

TEST(service_record, cleanup_releases_every_owned_resource) {
  kovi_service_t *service = alloc_kovi_service();
  ASSERT_NE(service, nullptr);
  auto heap_text = [](const wchar_t *text, uint64_t *length) {
    size_t n = wcslen(text) + 1;
    auto *copy = static_cast<wchar_t *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, n * sizeof(wchar_t)));
    wcscpy(copy, text);
    if (length) *length = n;
    return copy;
  };
  service->username = heap_text(L".\\user", &service->username_length);
  service->password = heap_text(L"secret", &service->password_length);
  service->dependencies = heap_text(L"a", nullptr);
  service->app_environment = heap_text(L"A=1", nullptr);
  service->app_environment_extra = heap_text(L"B=2", nullptr);
  cleanup_kovi_service(service);
}

// The run-time state's owners close what it holds when it ends.
TEST(service_runtime, ending_closes_every_handle_it_holds) {
  HANDLE process = nullptr, thread = nullptr, job = CreateJobObjectW(nullptr, nullptr);
  HANDLE self = GetCurrentProcess();
  ASSERT_TRUE(DuplicateHandle(self, self, self, &process, 0, FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(DuplicateHandle(self, GetCurrentThread(), self, &thread, 0, FALSE, DUPLICATE_SAME_ACCESS));
  HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  HANDLE wait = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE seen_wait = nullptr;
  ASSERT_TRUE(job && timer && wait);
  ASSERT_TRUE(DuplicateHandle(self, wait, self, &seen_wait, 0, FALSE, DUPLICATE_SAME_ACCESS));
  {
    service_runtime state{};
    state.process_handle.reset(process);
    state.thread_handle.reset(thread);
    state.job_handle.reset(job);
    state.throttle_timer.reset(timer);
    state.wait_handle.reset(wait);
    state.initial_environment.reset(GetEnvironmentStringsW());
  }
  DWORD flags = 0;
  for (HANDLE handle : {process, thread, job, timer, wait}) EXPECT_FALSE(GetHandleInformation(handle, &flags));
  // The exit wait is cancelled (its event set) before its handle goes.
  EXPECT_EQ(WaitForSingleObject(seen_wait, 0), WAIT_OBJECT_0);
  CloseHandle(seen_wait);
}

TEST(service_record, wipe_password_clears_its_whole_length) {
  // The null in the middle is the point: the array has 12 elements, 6 before that null, 4 after it
  // and the final one. A wipe that stopped at the first null would leave "tail" behind.
  wchar_t password[] = L"s3cr\u00e9t\0tail";
  kovi_service_t service = {};
  service.password = password;
  service.password_length = std::size(password);
  wipe_password(&service);
  for (wchar_t c : password) EXPECT_EQ(c, L'\0');
}

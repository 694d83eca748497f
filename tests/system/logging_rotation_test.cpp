// Online rotation with real services: the test application writes known output through kovi's
// logging threads while the test rotates the files with the rotate control.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base.h"
#include "harness/events.h"
#include "harness/harness.h"
#include "harness/rotation.h"
#include "harness/services.h"
#include "redirection.h"
#include "catalogue.h"

namespace {

std::string joined(const std::vector<output_file> &files) {
  std::string all;
  for (const output_file &file : files) all += file.bytes;
  return all;
}

// "<stem>-YYYYMMDDThhmmss.mmm<extension>"
bool is_rotated_name(const std::wstring &name, const std::wstring &stem, const std::wstring &extension) {
  const std::wstring pattern =
      L"dddddddd"
      L"T"
      L"dddddd"
      L"."
      L"ddd";
  if (name.size() != stem.size() + 1 + pattern.size() + extension.size()) return false;
  if (name.compare(0, stem.size() + 1, stem + L"-") != 0) return false;
  if (name.compare(name.size() - extension.size(), extension.size(), extension) != 0) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    wchar_t c = name[stem.size() + 1 + i];
    if (pattern[i] == L'd' ? !(c >= L'0' && c <= L'9') : c != pattern[i]) return false;
  }
  return true;
}

// The test application's numbered line (see --lines in its header comment).
std::string numbered_line(uint64_t number, size_t size) {
  std::string digits = std::to_string(number);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  std::string line = digits + ":";
  if (size > line.size() + 1) line.append(size - line.size() - 1, 'x');
  return line + "\n";
}

std::string numbered_lines(uint64_t count, size_t size) {
  std::string all;
  for (uint64_t i = 0; i < count; ++i) all += numbered_line(i, size);
  return all;
}

std::string utf16_bytes(const std::wstring &text) {
  return std::string(reinterpret_cast<const char *>(text.data()), text.size() * sizeof(wchar_t));
}

const std::string MARK = "\xFF\xFE";

// A service whose application is the test application writing into files of a scratch folder,
// with rotation before the launch and while it runs; its exit stops the service.
struct logged_service {
  test_service service{L"kovilog"};
  std::wstring directory;
  std::wstring out;
  event_mark mark;
  DWORD pid = 0;
  HANDLE process = nullptr;

  logged_service() {
    directory = scratch_directory(L"logrot");
    clear();
    out = directory + L"\\out.log";
  }
  ~logged_service() {
    service.stop_or_kill();
    if (process) CloseHandle(process);
    clear();
    RemoveDirectoryW(directory.c_str());
  }
  logged_service(const logged_service &) = delete;
  logged_service &operator=(const logged_service &) = delete;

  // Wine reuses process ids quickly, so the folder of an earlier run may have the same name.
  void clear() {
    for (const output_file &file : files_in(directory, L"")) DeleteFileW((directory + L"\\" + file.name).c_str());
  }

  bool configure(const std::wstring &options, DWORD rotate_bytes = 0) {
    return service.created && service.set_application(testapp_exe(), options, directory) &&
        service.set_string(L"AppStdout", out) && service.set_number(L"AppRotateFiles", 1) &&
        service.set_number(L"AppRotateOnline", 1) &&
        (!rotate_bytes || service.set_number(L"AppRotateBytes", rotate_bytes)) &&
        service.set_number(L"AppThrottle", 0) && service.set_exit_action(L"", L"Exit");
  }

  // Starts the service and keeps a handle of its process, to see it end. On failure `why` says
  // what went wrong.
  bool start() {
    mark = mark_events();
    DWORD error = 0;
    if (!service.start({}, &error)) {
      why = "StartService failed with " + std::to_string(error);
      return false;
    }
    pid = service.process_id();
    process = pid ? OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid) : nullptr;
    if (!process) why = "no process for pid " + std::to_string(pid) + ": error " + std::to_string(GetLastError());
    return process != nullptr;
  }
  std::string why;
  bool running() { return service.wait_for_state(SERVICE_RUNNING, 20000); }
  // The rotate control, which is refused until the service runs.
  bool rotate() { return service.control(CONTROL_ROTATE); }
  bool process_ended(DWORD timeout_ms, DWORD *code = nullptr) {
    if (WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0) return false;
    if (code) GetExitCodeProcess(process, code);
    return true;
  }

  std::vector<output_file> files(const wchar_t *prefix = L"out") { return files_in(directory, prefix); }
  bool file_is(const std::string &bytes, DWORD timeout_ms = 20000) {
    return wait_until(timeout_ms, [&] { return read_file_bytes(out) == bytes; });
  }
  std::vector<logged_event> events(DWORD id) {
    std::vector<logged_event> found;
    for (const logged_event &event : events_since(mark, pid))
      if (event.id == id) found.push_back(event);
    return found;
  }
};

// The application's standard input: a named pipe the test writes into, so that the application
// (--copy-stdin) writes each piece exactly when the test wants it, one piece per chunk.
struct input_feed {
  std::wstring name = L"\\\\.\\pipe\\" + unique_name(L"kovilog");
  HANDLE pipe =
      CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);

  ~input_feed() { close(); }
  // The service opens the pipe before it starts the application, so once it runs this returns
  // at once.
  bool connected() { return ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED; }
  bool write(const std::string &bytes) {
    DWORD written = 0;
    return WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size();
  }
  // The application's copy ends with its input.
  void close() {
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    pipe = INVALID_HANDLE_VALUE;
  }
};

// Starts `app` with the application copying `input` to its output, and waits until the service
// runs and the application holds the pipe. On failure app.why says which step failed.
bool start_fed(logged_service &app, input_feed &input, DWORD rotate_bytes = 0) {
  if (!app.configure(L"--copy-stdin", rotate_bytes) || !app.service.set_string(L"AppStdin", input.name)) {
    app.why = "the service could not be configured";
    return false;
  }
  if (!app.start()) return false;
  if (!app.running()) {
    app.why = "the service did not report running";
    return false;
  }
  if (!input.connected()) {
    app.why = "the application did not open its input pipe";
    return false;
  }
  return true;
}

// Asks for `count` rotations, each seen in the event log before the next, while the input gets
// numbered lines in large pieces as fast as the pipes take them, so that the lines are cut
// anywhere between the application's writes; `then` runs with the rotations seen while the input
// still flows. Then ends the input with "END\n". Returns the rotations seen; *written gets every
// byte the input took.
size_t rotate_under_load(logged_service &app, input_feed &input, size_t count, std::string *written,
                         const std::function<void(size_t)> &then = {}) {
  std::atomic<bool> enough{false};
  std::thread writer([&] {
    for (uint64_t n = 0; !enough; n += 500) {
      std::string piece;
      for (uint64_t i = n; i < n + 500; ++i) piece += numbered_line(i, 100);
      if (!input.write(piece)) return;
      *written += piece;
    }
    if (input.write("END\n")) *written += "END\n";
    input.close();
  });
  size_t done = 0;
  for (; done < count; ++done) {
    if (!app.rotate()) break;
    if (!wait_until(20000, [&] { return app.events(EVT_ROTATED).size() > done; })) break;
  }
  if (then) then(done);
  enough = true;
  writer.join();
  return done;
}

}  // namespace

TEST(online_rotation, a_request_rotates_at_the_applications_next_line_break) {
  logged_service app;
  input_feed input;
  ASSERT_TRUE(start_fed(app, input)) << app.why;
  ASSERT_TRUE(input.write("before\n"));
  ASSERT_TRUE(app.file_is("before\n"));
  ASSERT_TRUE(app.rotate());

  // Silence, then output without a line break: nothing happens yet.
  EXPECT_FALSE(wait_until(300, [&] { return app.files().size() > 1; }));
  ASSERT_TRUE(input.write("silent"));
  ASSERT_TRUE(app.file_is("before\nsilent"));
  EXPECT_EQ(app.files().size(), 1u);

  // x, y, line feed and z in one chunk: the line feed ends the rotated file.
  ASSERT_TRUE(input.write("xy\nz"));
  ASSERT_TRUE(app.file_is("z"));
  input.close();
  ASSERT_TRUE(app.process_ended(20000));
  std::vector<output_file> files = app.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(is_rotated_name(files[0].name, L"out", L".log")) << utf8(files[0].name);
  EXPECT_EQ(files[0].bytes, "before\nsilentxy\n");
  EXPECT_EQ(files[1].bytes, "z");
  std::vector<logged_event> rotated = app.events(EVT_ROTATED);
  ASSERT_EQ(rotated.size(), 1u) << describe(events_since(app.mark, app.pid));
  EXPECT_EQ(rotated[0].inserts,
            (std::vector<std::wstring>{app.service.name, app.out, app.directory + L"\\" + files[0].name}));
}

TEST(online_rotation, the_size_threshold_splits_the_first_chunk_that_reaches_it_after_its_line_break) {
  logged_service app;
  input_feed input;
  ASSERT_TRUE(start_fed(app, input, 100)) << app.why;
  // 60 bytes, then 50 more without a line break: past 100, the next line break rotates.
  std::string expected;
  for (std::string piece : {std::string(59, 'a') + "\n", std::string(50, 'b'), std::string("cc\ndd")}) {
    ASSERT_TRUE(input.write(piece));
    expected += piece;
    ASSERT_TRUE(wait_until(20000, [&] { return joined(app.files()) == expected; }));
  }
  input.close();
  ASSERT_TRUE(app.process_ended(20000));
  std::vector<output_file> files = app.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(is_rotated_name(files[0].name, L"out", L".log")) << utf8(files[0].name);
  EXPECT_EQ(files[0].bytes, std::string(59, 'a') + "\n" + std::string(50, 'b') + "cc\n");
  EXPECT_EQ(files[1].name, L"out.log");
  EXPECT_EQ(files[1].bytes, "dd");
  // A request was never made: the size alone rotated.
  EXPECT_EQ(app.events(EVT_ROTATED).size(), 1u);
}

TEST(online_rotation, utf16_output_starts_every_fresh_file_with_a_mark) {
  logged_service app;
  // Lines of 12 characters (24 bytes); files rotate after the line that takes them to 60 bytes.
  ASSERT_TRUE(app.configure(L"--utf16-lines 40 12", 60));
  ASSERT_TRUE(app.start()) << app.why;
  ASSERT_TRUE(app.process_ended(30000));
  std::vector<output_file> files = app.files();
  ASSERT_GE(files.size(), 3u);
  std::string text;
  for (const output_file &file : files) {
    ASSERT_EQ(file.bytes.compare(0, 2, MARK), 0) << utf8(file.name);
    text += file.bytes.substr(2);
    // Each file holds whole lines.
    if (file.bytes.size() > 2) {
      EXPECT_EQ(file.bytes.substr(file.bytes.size() - 2), std::string("\n\0", 2)) << utf8(file.name);
    }
  }
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    std::string line = numbered_line(static_cast<uint64_t>(i), 12);
    expected += utf16_bytes(std::wstring(line.begin(), line.end()));
  }
  EXPECT_TRUE(text == expected) << text.size() << " bytes instead of " << expected.size();
}

TEST(online_rotation, a_file_with_content_at_launch_gets_no_mark_but_the_files_after_it_do) {
  logged_service app;
  input_feed input;
  // Too small to be rotated before the launch.
  write_file_bytes(app.out, "old\n");
  ASSERT_TRUE(start_fed(app, input, 20)) << app.why;
  ASSERT_TRUE(input.write(utf16_bytes(L"ab\n")));
  ASSERT_TRUE(app.file_is("old\n" + utf16_bytes(L"ab\n")));
  ASSERT_TRUE(input.write(utf16_bytes(std::wstring(30, L'c') + L"\nd")));
  ASSERT_TRUE(app.file_is(MARK + utf16_bytes(L"d")));
  input.close();
  ASSERT_TRUE(app.process_ended(20000));
  std::vector<output_file> files = app.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].bytes, "old\n" + utf16_bytes(L"ab\n" + std::wstring(30, L'c') + L"\n"));
  EXPECT_EQ(files[1].bytes, MARK + utf16_bytes(L"d"));
}

TEST(online_rotation, a_taken_rotated_name_is_reported_once_and_output_stays_in_the_same_file) {
  logged_service app;
  input_feed input;
  ASSERT_TRUE(start_fed(app, input)) << app.why;
  ASSERT_TRUE(input.write("first\n"));
  ASSERT_TRUE(app.file_is("first\n"));

  // Every name the two rotations below can get is taken.
  std::vector<std::wstring> taken;
  ASSERT_TRUE(take_rotated_names(app.out, 600, 300, 9600, &taken));
  ASSERT_TRUE(app.rotate());
  ASSERT_TRUE(input.write("second\nthird\n"));
  ASSERT_TRUE(app.file_is("first\nsecond\nthird\n"));
  ASSERT_TRUE(app.rotate());
  ASSERT_TRUE(input.write("fourth\n"));
  ASSERT_TRUE(app.file_is("first\nsecond\nthird\nfourth\n"));
  input.close();
  ASSERT_TRUE(app.process_ended(20000));

  for (const std::wstring &name : taken) DeleteFileW(name.c_str());
  EXPECT_EQ(app.files().size(), 1u);
  std::vector<logged_event> failed = app.events(EVT_ROTATE_FAILED);
  ASSERT_EQ(failed.size(), 1u) << describe(events_since(app.mark, app.pid));
  ASSERT_EQ(failed[0].inserts.size(), 5u);
  EXPECT_EQ(failed[0].inserts[0], app.service.name);
  EXPECT_EQ(failed[0].inserts[1], app.out);
  EXPECT_EQ(failed[0].inserts[2], L"MoveFile()");
  EXPECT_NE(std::find(taken.begin(), taken.end(), failed[0].inserts[3]), taken.end()) << utf8(failed[0].inserts[3]);
  EXPECT_TRUE(app.events(EVT_ROTATED).empty());
}

TEST(online_rotation, under_load_every_byte_lands_in_exactly_one_file_and_no_line_is_split) {
  logged_service app;
  ASSERT_TRUE(app.configure(L"--flood 6000 100"));
  ASSERT_TRUE(app.start()) << app.why;
  ASSERT_TRUE(app.running());
  int requests = 0;
  while (WaitForSingleObject(app.process, 25) == WAIT_TIMEOUT) {
    // Refused once the application has ended and the service stops.
    if (app.rotate()) ++requests;
    // Now and then as a user does it.
    if (requests % 50 == 25) {
      if (run_kovi({L"rotate", app.service.name}).exit_code == 0) ++requests;
    }
  }
  DWORD code = 99;
  ASSERT_TRUE(app.process_ended(0, &code));
  EXPECT_EQ(code, 0u);

  std::vector<output_file> files = app.files();
  std::string all = joined(files);
  size_t end = all.rfind("END ");
  ASSERT_NE(end, std::string::npos);
  uint64_t count = std::stoull(all.substr(end + 4));
  EXPECT_GT(count, 1000u) << "hardly any load";
  std::string expected = numbered_lines(count, 100) + "END " + std::to_string(count) + "\n";
  EXPECT_TRUE(all == expected) << all.size() << " bytes in " << files.size() << " files instead of " << expected.size();
  for (const output_file &file : files) {
    EXPECT_TRUE(file.bytes.empty() || file.bytes.back() == '\n') << utf8(file.name);
    if (&file != &files.back()) { EXPECT_TRUE(is_rotated_name(file.name, L"out", L".log")) << utf8(file.name); }
  }
  // Rotations happen at the line breaks after the requests: many of them, never more.
  EXPECT_GT(files.size(), 20u) << requests << " requests";
  EXPECT_LE(files.size(), static_cast<size_t>(requests) + 1);
  EXPECT_EQ(app.events(EVT_ROTATED).size(), files.size() - 1);
  EXPECT_TRUE(app.events(EVT_READ_OUTPUT_FAILED).empty());
  EXPECT_TRUE(app.events(EVT_WRITE_OUTPUT_FAILED).empty());
}

TEST(online_rotation, the_last_output_before_the_application_exits_is_in_the_file_when_the_service_ends) {
  // "Exit" stops the service, "Suicide" ends its process at once with the application's code.
  struct {
    const wchar_t *action;
    DWORD code;
  } cases[] = {{L"Exit", 0}, {L"Suicide", 7}};
  for (const auto &c : cases) {
    SCOPED_TRACE(utf8(c.action));
    logged_service app;
    // More than the pipe holds, written as fast as the application can, right before its exit.
    ASSERT_TRUE(app.configure(L"--lines 10000 100 --write last-words --exit " + std::to_wstring(c.code)));
    ASSERT_TRUE(app.service.set_exit_action(std::to_wstring(c.code), c.action));
    ASSERT_TRUE(app.start()) << app.why;
    DWORD code = 99;
    ASSERT_TRUE(app.process_ended(60000, &code));
    EXPECT_EQ(code, c.code);
    std::string expected = numbered_lines(10000, 100) + "last-words";
    std::string got = read_file_bytes(app.out);
    EXPECT_TRUE(got == expected) << got.size() << " bytes instead of " << expected.size();
    // The end of the output is the application's exit, not a read failure.
    EXPECT_TRUE(app.events(EVT_READ_OUTPUT_FAILED).empty()) << describe(events_since(app.mark, app.pid));
  }
}

TEST(online_rotation, the_last_output_before_a_stop_is_in_the_file_when_the_service_has_stopped) {
  logged_service app;
  std::wstring done = app.directory + L"\\done.txt";
  ASSERT_TRUE(app.configure(L"--lines 10000 100 --touch " + quote_argument(done) + L" --wait"));
  ASSERT_TRUE(app.start()) << app.why;
  ASSERT_TRUE(wait_until(60000, [&] { return GetFileAttributesW(done.c_str()) != INVALID_FILE_ATTRIBUTES; }));
  // The application has written everything; part of it may still be in the pipe.
  ASSERT_TRUE(app.service.control(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 30000));
  std::string expected = numbered_lines(10000, 100);
  std::string got = read_file_bytes(app.out);
  EXPECT_TRUE(got == expected) << got.size() << " bytes instead of " << expected.size();
  EXPECT_TRUE(app.process_ended(20000));
}

TEST(online_rotation, stdout_and_stderr_rotate_separately_or_share_one_thread_for_one_file) {
  // Different files: a thread each, and one request rotates both at their own next line break.
  {
    logged_service app;
    input_feed input;
    std::wstring err = app.directory + L"\\err.log";
    // The application waits at the end: its exit would cancel a request still pending.
    ASSERT_TRUE(
        app.configure(L"--write-stderr err1\\n --copy-stdin --write-stderr e --write-stderr rr2\\nerr3 --wait"));
    ASSERT_TRUE(app.service.set_string(L"AppStderr", err));
    ASSERT_TRUE(app.service.set_string(L"AppStdin", input.name));
    ASSERT_TRUE(app.start()) << app.why;
    ASSERT_TRUE(app.running());
    ASSERT_TRUE(input.connected());
    ASSERT_TRUE(wait_until(20000, [&] { return read_file_bytes(err) == "err1\n"; }));
    ASSERT_TRUE(input.write("out1\n"));
    ASSERT_TRUE(app.file_is("out1\n"));
    ASSERT_TRUE(app.rotate());
    ASSERT_TRUE(input.write("o"));
    ASSERT_TRUE(app.file_is("out1\no"));
    ASSERT_TRUE(input.write("ut2\nout3"));
    ASSERT_TRUE(app.file_is("out3"));
    input.close();
    ASSERT_TRUE(wait_until(20000, [&] { return read_file_bytes(err) == "err3"; }));
    app.service.stop_or_kill();
    std::vector<output_file> out_files = app.files(L"out");
    std::vector<output_file> err_files = app.files(L"err");
    ASSERT_EQ(out_files.size(), 2u);
    ASSERT_EQ(err_files.size(), 2u);
    EXPECT_EQ(out_files[0].bytes, "out1\nout2\n");
    EXPECT_EQ(out_files[1].bytes, "out3");
    EXPECT_EQ(err_files[0].bytes, "err1\nerr2\n");
    EXPECT_EQ(err_files[1].bytes, "err3");
    EXPECT_TRUE(is_rotated_name(err_files[0].name, L"err", L".log")) << utf8(err_files[0].name);
    EXPECT_EQ(app.events(EVT_ROTATED).size(), 2u);
  }
  // One file named twice (in different case): one handle, one thread, one rotation.
  {
    logged_service app;
    input_feed input;
    ASSERT_TRUE(
        app.configure(L"--write-stderr err1\\n --copy-stdin --write-stderr err2\\nerr3 --write out2\\n --wait"));
    std::wstring upper = app.out;
    std::transform(upper.begin(), upper.end(), upper.begin(), towupper);
    ASSERT_TRUE(app.service.set_string(L"AppStderr", upper));
    ASSERT_TRUE(app.service.set_string(L"AppStdin", input.name));
    ASSERT_TRUE(app.start()) << app.why;
    ASSERT_TRUE(app.running());
    ASSERT_TRUE(input.connected());
    ASSERT_TRUE(app.file_is("err1\n"));
    ASSERT_TRUE(input.write("out1\n"));
    ASSERT_TRUE(app.file_is("err1\nout1\n"));
    ASSERT_TRUE(app.rotate());
    input.close();
    ASSERT_TRUE(app.file_is("err3out2\n"));
    app.service.stop_or_kill();
    std::vector<output_file> files = app.files(L"out");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].bytes, "err1\nout1\nerr2\n");
    EXPECT_EQ(files[1].bytes, "err3out2\n");
    EXPECT_EQ(app.events(EVT_ROTATED).size(), 1u);
  }
}

TEST(online_rotation, the_service_waits_for_a_logging_thread_that_is_behind_before_it_reports_stopped) {
  // The thread is held up at the end of the output: the file cannot be opened again after a
  // rotation (OPEN_EXISTING and the file moved aside) until the test puts it back, which it does
  // only after the application has ended, or the stop has begun.
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "exit");
    logged_service app;
    write_file_bytes(app.out, "");
    std::wstring options = std::wstring(L"--write 0123456789\\nlast\\n ") + (stop ? L"--wait" : L"--sleep 500");
    ASSERT_TRUE(app.configure(options, 10));
    ASSERT_TRUE(app.service.set_number(L"AppStdoutCreationDisposition", OPEN_EXISTING));
    ASSERT_TRUE(app.start()) << app.why;
    ASSERT_TRUE(app.running());
    ASSERT_TRUE(wait_for_event(app.mark, EVT_CREATE_FILE_FAILED, 20000, nullptr, app.pid));
    if (stop) {
      ASSERT_TRUE(app.service.control(SERVICE_CONTROL_STOP));
    } else {
      // The application's exit stops the service ("Exit").
      ASSERT_TRUE(wait_until(10000, [&] { return app.service.status().dwCurrentState != SERVICE_RUNNING; }));
    }
    write_file_bytes(app.out, "");
    ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 30000));
    std::vector<output_file> files = app.files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].bytes, "0123456789\n");
    EXPECT_EQ(files[1].bytes, "last\n");
    EXPECT_TRUE(app.process_ended(20000));
  }
}

TEST(online_rotation, every_launch_gets_a_logging_thread_of_its_own_and_a_file_rotated_before_it) {
  logged_service app;
  // Restarted after every exit; each launch first moves the previous launch's file aside.
  ASSERT_TRUE(app.configure(L"--lines 3000 100 --exit 3"));
  ASSERT_TRUE(app.service.set_exit_action(L"", L"Restart"));
  ASSERT_TRUE(app.start()) << app.why;
  const std::string run = numbered_lines(3000, 100);
  auto whole_runs = [&] {
    size_t count = 0;
    for (const output_file &file : app.files())
      if (file.bytes == run) ++count;
    return count;
  };
  ASSERT_TRUE(wait_until(60000, [&] { return whole_runs() >= 3; }));
  app.service.stop_or_kill();
  // Each file holds the output of one launch, whole (the last one possibly cut by the stop).
  std::vector<output_file> files = app.files();
  for (size_t i = 0; i + 1 < files.size(); ++i) EXPECT_TRUE(files[i].bytes == run) << utf8(files[i].name);
  EXPECT_EQ(files.back().bytes, run.substr(0, files.back().bytes.size()));
  EXPECT_TRUE(app.events(EVT_ROTATE_FAILED).empty()) << describe(app.events(EVT_ROTATE_FAILED));
}

TEST(online_rotation, a_file_that_cannot_be_opened_after_a_rotation_holds_the_output_back_until_it_can) {
  logged_service app;
  input_feed input;
  // OPEN_EXISTING finds nothing once the rotation has moved the file aside, until the test puts an
  // empty one back. The size threshold only keeps the empty file from being rotated at the launch.
  write_file_bytes(app.out, "");
  ASSERT_TRUE(app.service.set_number(L"AppStdoutCreationDisposition", OPEN_EXISTING));
  ASSERT_TRUE(start_fed(app, input, 1000000)) << app.why;
  ASSERT_TRUE(input.write("one\n"));
  ASSERT_TRUE(app.file_is("one\n"));
  ASSERT_TRUE(app.rotate());
  ASSERT_TRUE(input.write("two\nthree\n"));
  ASSERT_TRUE(wait_until(20000, [&] { return !app.events(EVT_REOPEN_RETRYING).empty(); }))
      << describe(events_since(app.mark, app.pid));

  // The application goes on writing, more than the pipes hold: what it writes waits in them, and
  // the application blocks as on a full disk. Held for longer than a bounded number of attempts
  // would last (five attempts took about 26 seconds), the thread must still be waiting for the file.
  std::string bulk = numbered_lines(3000, 100);
  std::atomic<bool> delivered{false};
  std::thread writer([&] { delivered = input.write(bulk); });
  EXPECT_FALSE(wait_until(30000, [&] { return delivered.load(); }));
  EXPECT_EQ(app.service.status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(WaitForSingleObject(app.process, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  write_file_bytes(app.out, "");
  EXPECT_TRUE(wait_until(20000, [&] { return delivered.load(); }));
  writer.join();
  ASSERT_TRUE(app.file_is("three\n" + bulk));
  input.close();
  ASSERT_TRUE(app.process_ended(20000));

  std::vector<output_file> files = app.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].bytes, "one\ntwo\n");
  EXPECT_TRUE(files[1].bytes == "three\n" + bulk) << files[1].bytes.size() << " bytes";
  std::vector<logged_event> retrying = app.events(EVT_REOPEN_RETRYING), resumed = app.events(EVT_LOGGING_RESUMED);
  ASSERT_EQ(retrying.size(), 1u);
  expect_event(retrying[0], EVT_REOPEN_RETRYING, {app.service.name, app.out, std::to_wstring(REOPEN_RETRY_MS / 1000)});
  ASSERT_EQ(resumed.size(), 1u);
  expect_event(resumed[0], EVT_LOGGING_RESUMED, {app.service.name, app.out});
  EXPECT_TRUE(app.events(EVT_WRITE_OUTPUT_FAILED).empty());
}

TEST(output_files, two_services_writing_one_file_never_overwrite_each_other) {
  // Straight into the file, and through logging threads. The services take turns, each line
  // written once the one before it is in the file: a handle that kept a write position of its
  // own would put its next line over the other service's. (Under Wine two processes appending at
  // the very same moment can still collide, as Wine places an append at the end it has just read;
  // on Windows each append is one step.)
  for (bool logged : {false, true}) {
    SCOPED_TRACE(logged ? "logging threads" : "the file itself");
    logged_service first, second;
    input_feed first_input, second_input;
    std::wstring shared = first.directory + L"\\shared.log";
    struct {
      logged_service *app;
      input_feed *input;
    } writers[] = {{&first, &first_input}, {&second, &second_input}};
    for (auto &w : writers) {
      ASSERT_TRUE(w.app->configure(L"--copy-stdin"));
      ASSERT_TRUE(w.app->service.set_string(L"AppStdin", w.input->name));
      ASSERT_TRUE(w.app->service.set_string(L"AppStdout", shared));
      ASSERT_TRUE(w.app->service.set_number(L"AppRotateOnline", logged ? 1 : 0));
      // Rotation before the launch must not move the first service's output away.
      ASSERT_TRUE(w.app->service.set_number(L"AppRotateBytes", 100000000));
      ASSERT_TRUE(w.app->start()) << w.app->why;
      ASSERT_TRUE(w.app->running());
      ASSERT_TRUE(w.input->connected());
    }
    std::string expected;
    for (int turn = 0; turn < 10; ++turn) {
      for (size_t k = 0; k < 2; ++k) {
        std::string line = std::string(k ? "second" : "first") + " service, line " + std::to_string(turn) + "\n";
        ASSERT_TRUE(writers[k].input->write(line));
        expected += line;
        ASSERT_TRUE(wait_until(20000, [&] { return read_file_bytes(shared) == expected; }))
            << "after " << line << "the file holds:\n"
            << read_file_bytes(shared);
      }
    }
    for (auto &w : writers) {
      w.input->close();
      ASSERT_TRUE(w.app->process_ended(20000));
    }
    EXPECT_EQ(read_file_bytes(shared), expected);
    DeleteFileW(shared.c_str());
  }
}

TEST(online_rotation, with_app_rotate_keep_only_the_newest_copies_stay_and_they_end_with_the_output) {
  logged_service app;
  input_feed input;
  // Copies from an earlier run, older than any rotation of this one, and a file that only
  // looks like one.
  for (const wchar_t *name : {L"out-20240101T000000.000.log", L"out-20240102T000000.000.log", L"out-notes.log"})
    write_file_bytes(app.directory + L"\\" + name, "earlier\n");
  ASSERT_TRUE(app.service.set_number(L"AppRotateKeep", 3));
  ASSERT_TRUE(start_fed(app, input)) << app.why;

  // Twenty rotations while the application copies what the test writes as fast as the pipes go.
  std::string written;
  size_t done = rotate_under_load(app, input, 20, &written);
  ASSERT_EQ(done, 20u) << describe(events_since(app.mark, app.pid));
  ASSERT_TRUE(app.process_ended(60000));
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 30000));

  std::vector<logged_event> rotated = app.events(EVT_ROTATED);
  ASSERT_EQ(rotated.size(), 20u);
  std::vector<output_file> files = app.files();
  ASSERT_EQ(files.size(), 5u);
  // The three rotated files left are the newest three.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(app.directory + L"\\" + files[i].name, rotated[17 + i].inserts.at(2));
  EXPECT_EQ(files[3].name, L"out-notes.log");
  EXPECT_EQ(files[3].bytes, "earlier\n");
  EXPECT_EQ(files[4].name, L"out.log");
  EXPECT_TRUE(app.events(EVT_ROTATE_KEEP_DELETE_FAILED).empty());

  // What is left is the end of what the application wrote, byte for byte, from a line's start.
  std::string left = files[0].bytes + files[1].bytes + files[2].bytes + files[4].bytes;
  ASSERT_LT(left.size(), written.size()) << "nothing was deleted";
  size_t start = written.size() - left.size();
  EXPECT_EQ(written[start - 1], '\n');
  EXPECT_TRUE(written.compare(start, std::string::npos, left) == 0)
      << left.size() << " bytes left of " << written.size();
}

TEST(online_rotation, with_app_rotate_keep_the_rotation_before_the_launch_leaves_the_newest_copies) {
  logged_service app;
  input_feed input;
  for (const wchar_t *name : {L"out-20240101T000000.000.log", L"out-20240102T000000.000.log",
                              L"out-20240103T000000.000.log", L"out-notes.log"})
    write_file_bytes(app.directory + L"\\" + name, "earlier\n");
  write_file_bytes(app.out, "last run\n");
  ASSERT_TRUE(app.service.set_number(L"AppRotateKeep", 2));
  ASSERT_TRUE(start_fed(app, input)) << app.why;
  std::vector<logged_event> rotated = app.events(EVT_ROTATED);
  ASSERT_EQ(rotated.size(), 1u) << describe(events_since(app.mark, app.pid));
  // The pruning runs beside the output, on a thread of its own.
  ASSERT_TRUE(wait_until(20000, [&] { return app.files().size() == 4; })) << app.files().size() << " files";
  std::vector<output_file> files = app.files();
  EXPECT_EQ(files[0].name, L"out-20240103T000000.000.log");
  EXPECT_EQ(app.directory + L"\\" + files[1].name, rotated[0].inserts.at(2));
  EXPECT_EQ(files[1].bytes, "last run\n");
  EXPECT_EQ(files[2].name, L"out-notes.log");
  EXPECT_EQ(files[3].name, L"out.log");
  input.close();
  ASSERT_TRUE(app.process_ended(20000));
}

TEST(online_rotation, with_app_rotate_keep_beside_copies_stamped_in_the_future_each_rotation_keeps_its_copy) {
  logged_service app;
  input_feed input;
  const std::vector<std::wstring> future = {L"out-20970101T000000.000.log", L"out-20980101T000000.000.log",
                                            L"out-20990101T000000.000.log"};
  for (const std::wstring &name : future) write_file_bytes(app.directory + L"\\" + name, "future\n");
  ASSERT_TRUE(app.service.set_number(L"AppRotateKeep", 3));
  ASSERT_TRUE(start_fed(app, input)) << app.why;
  for (size_t round = 1; round <= 3; ++round) {
    const std::string line = "round " + std::to_string(round) + "\n";
    ASSERT_TRUE(app.rotate());
    ASSERT_TRUE(input.write(line));
    ASSERT_TRUE(wait_until(20000, [&] { return app.events(EVT_ROTATED).size() == round; }));
    const std::wstring copy = app.events(EVT_ROTATED).back().inserts.at(2);
    // The copy just made, and the two newest of the others: those from the future.
    std::vector<std::wstring> expected = {copy, app.directory + L"\\" + future[1], app.directory + L"\\" + future[2],
                                          app.out};
    auto names = [&] {
      std::vector<std::wstring> found;
      for (const output_file &file : app.files()) found.push_back(app.directory + L"\\" + file.name);
      return found;
    };
    EXPECT_TRUE(wait_until(20000, [&] { return names() == expected; })) << "round " << round;
    EXPECT_EQ(read_file_bytes(copy), line) << "round " << round;
  }
  input.close();
  ASSERT_TRUE(app.process_ended(20000));
}

namespace {

// The checks every stamped output must pass: each line has one stamp, in the zone asked for,
// never earlier than the line before it and within [before, after]. Returns the faults found.
std::string check_stamps(const std::vector<stamped_line> &lines, DWORD mode, uint64_t before, uint64_t after) {
  std::string why;
  for (size_t i = 0; i < lines.size() && why.size() < 400; ++i) {
    const stamped_line &line = lines[i];
    std::string where = "line " + std::to_string(i) + ": ";
    if (line.utc != (mode == TIMESTAMP_LINES_UTC)) why += where + "wrong zone; ";
    if (line.offset_minutes != (mode == TIMESTAMP_LINES_UTC ? 0 : local_offset_minutes()))
      why += where + "offset " + std::to_string(line.offset_minutes) + "; ";
    if (line.utc_ms < before || line.utc_ms > after) why += where + "outside the run; ";
    if (i && line.utc_ms < lines[i - 1].utc_ms) why += where + "earlier than the line before; ";
  }
  return why;
}

}  // namespace

TEST(timestamp_lines, without_rotation_the_stdout_and_stderr_files_get_a_stamp_on_every_line) {
  logged_service app;
  std::wstring err = app.directory + L"\\err.log";
  ASSERT_TRUE(app.service.created);
  ASSERT_TRUE(app.service.set_application(testapp_exe(),
                                          L"--write \"first\\n\" --write-stderr \"oops\\n\" --lines 200 40 "
                                          L"--output stderr --lines 100 30",
                                          app.directory));
  ASSERT_TRUE(app.service.set_string(L"AppStdout", app.out) && app.service.set_string(L"AppStderr", err));
  ASSERT_TRUE(app.service.set_number(L"AppTimestampLines", TIMESTAMP_LINES_UTC));
  ASSERT_TRUE(app.service.set_number(L"AppThrottle", 0) && app.service.set_exit_action(L"", L"Exit"));
  uint64_t before = milliseconds_now();
  ASSERT_TRUE(app.start()) << app.why;
  ASSERT_TRUE(app.process_ended(30000));
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 30000));
  uint64_t after = milliseconds_now();

  struct stream_case {
    std::wstring path;
    std::string written;
  } streams[] = {{app.out, "first\n" + numbered_lines(200, 40)}, {err, "oops\n" + numbered_lines(100, 30)}};
  for (const stream_case &stream : streams) {
    SCOPED_TRACE(utf8(stream.path));
    std::vector<stamped_line> lines;
    std::string why;
    ASSERT_TRUE(parse_stamped_lines(read_file_bytes(stream.path), false, &lines, &why)) << why;
    EXPECT_TRUE(unstamped(lines) == stream.written);
    EXPECT_EQ(check_stamps(lines, TIMESTAMP_LINES_UTC, before, after), "");
  }
  EXPECT_TRUE(app.events(EVT_TIMESTAMP_LINES_INVALID).empty());
}

// A launch that ends in the middle of a line has that line ended before the next launch writes:
// every launch's text starts a line with a stamp of its own.
TEST(timestamp_lines, each_launch_starts_its_own_line_after_one_that_ended_without_a_line_break) {
  logged_service app;
  ASSERT_TRUE(app.service.created);
  ASSERT_TRUE(app.service.set_application(testapp_exe(), L"--write partial --exit 3", app.directory));
  ASSERT_TRUE(app.service.set_string(L"AppStdout", app.out));
  ASSERT_TRUE(app.service.set_number(L"AppTimestampLines", TIMESTAMP_LINES_UTC));
  ASSERT_TRUE(app.service.set_number(L"AppThrottle", 0));
  uint64_t before = milliseconds_now();
  ASSERT_TRUE(app.start()) << app.why;
  auto launches = [&] {
    std::string bytes = read_file_bytes(app.out);
    size_t n = 0;
    for (size_t at = bytes.find("partial"); at != std::string::npos; at = bytes.find("partial", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(wait_until(30000, [&] { return launches() >= 3; })) << read_file_bytes(app.out);
  ASSERT_TRUE(app.service.control(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 30000));
  uint64_t after = milliseconds_now();
  std::vector<stamped_line> lines;
  std::string why;
  std::string bytes = read_file_bytes(app.out);
  ASSERT_TRUE(parse_stamped_lines(bytes, false, &lines, &why)) << why << bytes;
  ASSERT_GE(lines.size(), 3u) << bytes;
  for (const stamped_line &line : lines) EXPECT_EQ(line.text, "partial\r\n") << bytes;
  EXPECT_EQ(check_stamps(lines, TIMESTAMP_LINES_UTC, before, after), "");
}

TEST(timestamp_lines, stdout_and_stderr_into_one_file_keep_every_line_whole) {
  logged_service app;
  ASSERT_TRUE(app.service.created);
  std::wstring options;
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    std::string line = (i % 2 ? "err " : "out ") + std::to_string(i) + " " + std::string(static_cast<size_t>(i), 'z');
    expected.push_back(line + "\n");
    options += std::wstring(i % 2 ? L"--write-stderr \"" : L"--write \"") + widen(line) + L"\\n\" ";
  }
  ASSERT_TRUE(app.service.set_application(testapp_exe(), options, app.directory));
  // The same file in another letter case: one file, one pipe, one thread.
  std::wstring upper = app.directory + L"\\OUT.LOG";
  ASSERT_TRUE(app.service.set_string(L"AppStdout", app.out) && app.service.set_string(L"AppStderr", upper));
  ASSERT_TRUE(app.service.set_number(L"AppTimestampLines", TIMESTAMP_LINES_LOCAL));
  ASSERT_TRUE(app.service.set_number(L"AppThrottle", 0) && app.service.set_exit_action(L"", L"Exit"));
  uint64_t before = milliseconds_now();
  ASSERT_TRUE(app.start()) << app.why;
  ASSERT_TRUE(app.process_ended(30000));
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 30000));
  uint64_t after = milliseconds_now();

  std::vector<stamped_line> lines;
  std::string why;
  ASSERT_TRUE(parse_stamped_lines(read_file_bytes(app.out), false, &lines, &why)) << why;
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].text, expected[i]);
  EXPECT_EQ(check_stamps(lines, TIMESTAMP_LINES_LOCAL, before, after), "");
}

TEST(timestamp_lines, utf16_output_in_local_time_across_online_rotations) {
  logged_service app;
  // Lines of 12 characters; files rotate after the line that takes them to 300 bytes.
  ASSERT_TRUE(app.configure(L"--utf16-lines 60 12", 300));
  ASSERT_TRUE(app.service.set_number(L"AppTimestampLines", TIMESTAMP_LINES_LOCAL));
  uint64_t before = milliseconds_now();
  ASSERT_TRUE(app.start()) << app.why;
  ASSERT_TRUE(app.process_ended(30000));
  uint64_t after = milliseconds_now();
  std::vector<output_file> files = app.files();
  ASSERT_GE(files.size(), 3u);
  std::string why;
  std::vector<stamped_line> lines = stamped_files(files, true, &why);
  EXPECT_EQ(why, "");
  std::string expected;
  for (int i = 0; i < 60; ++i) {
    std::string line = numbered_line(static_cast<uint64_t>(i), 12);
    expected += utf16_bytes(std::wstring(line.begin(), line.end()));
  }
  EXPECT_TRUE(unstamped(lines) == expected);
  EXPECT_EQ(check_stamps(lines, TIMESTAMP_LINES_LOCAL, before, after), "");
}

TEST(timestamp_lines, a_line_split_across_two_reads_and_lines_of_one_byte_and_of_one_mebibyte) {
  logged_service app;
  input_feed input;
  ASSERT_TRUE(app.service.set_number(L"AppTimestampLines", TIMESTAMP_LINES_UTC));
  uint64_t before = milliseconds_now();
  ASSERT_TRUE(start_fed(app, input)) << app.why;
  auto stamped_now = [&](std::vector<stamped_line> *lines) {
    std::string why;
    return parse_stamped_lines(read_file_bytes(app.out), false, lines, &why);
  };
  std::vector<stamped_line> lines;
  ASSERT_TRUE(input.write("half "));
  ASSERT_TRUE(wait_until(20000, [&] { return stamped_now(&lines) && lines.size() == 1 && lines[0].text == "half "; }));
  Sleep(30);
  uint64_t between = milliseconds_now();
  const std::string mebibyte = std::string(1 << 20, 'm') + "\n";
  std::string written = "half and the rest\n\n\n\n" + mebibyte + "end\n";
  ASSERT_TRUE(input.write("and the rest\n"));
  ASSERT_TRUE(input.write("\n\n\n"));
  ASSERT_TRUE(input.write(mebibyte));
  ASSERT_TRUE(input.write("end\n"));
  input.close();
  ASSERT_TRUE(app.process_ended(30000));
  uint64_t after = milliseconds_now();

  ASSERT_TRUE(stamped_now(&lines));
  EXPECT_TRUE(unstamped(lines) == written);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_LT(lines[0].utc_ms, between) << "stamped when the line's first byte arrived";
  EXPECT_GE(lines[1].utc_ms, between);
  EXPECT_EQ(lines[4].text, mebibyte);
  EXPECT_EQ(check_stamps(lines, TIMESTAMP_LINES_UTC, before, after), "");
}

namespace {

// The rotated name of `path` for a time `days` days before now.
std::wstring aged_copy(const std::wstring &path, double days) {
  uint64_t ms = milliseconds_now() - static_cast<uint64_t>(days * 86400000.0);
  uint64_t ticks = ms * 10000;
  FILETIME then = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME time = {};
  FileTimeToSystemTime(&then, &time);
  wchar_t name[ROTATED_NAME_CAPACITY] = {};
  rotated_name(path.c_str(), name, std::size(name), &time);
  return name;
}

}  // namespace

TEST(rotate_keep_days, with_rotate_keep_deletes_old_copies_at_start_and_after_each_rotation_but_never_the_new_one) {
  logged_service app;
  input_feed input;
  const std::wstring day1 = aged_copy(app.out, 1), day5 = aged_copy(app.out, 5), day10 = aged_copy(app.out, 10),
                     day40 = aged_copy(app.out, 40);
  for (const std::wstring &copy : {day1, day5, day10, day40}) {
    write_file_bytes(copy, "earlier\n");
    // The files' own times say nothing: a copy's age is in its name.
    ASSERT_TRUE(set_last_write_time(copy, {2000, 1, 0, 1, 0, 0, 0, 0}));
  }
  write_file_bytes(app.directory + L"\\out-notes.log", "notes\n");
  // Last written twenty days ago: the rotation before the launch names its copy so.
  write_file_bytes(app.out, "last run\n");
  const std::wstring day20 = aged_copy(app.out, 20);
  SYSTEMTIME twenty_days_ago = {};
  {
    uint64_t ticks = (milliseconds_now() - 20ull * 86400000) * 10000;
    FILETIME then = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    FileTimeToSystemTime(&then, &twenty_days_ago);
  }
  ASSERT_TRUE(set_last_write_time(app.out, twenty_days_ago));
  ASSERT_TRUE(app.service.set_number(L"AppRotateKeepDays", 7));
  ASSERT_TRUE(app.service.set_number(L"AppRotateKeep", 3));
  ASSERT_TRUE(start_fed(app, input)) << app.why;
  auto names = [&] {
    std::vector<std::wstring> found;
    for (const output_file &file : app.files()) found.push_back(app.directory + L"\\" + file.name);
    return found;
  };
  std::vector<logged_event> rotated = app.events(EVT_ROTATED);
  ASSERT_EQ(rotated.size(), 1u) << describe(events_since(app.mark, app.pid));
  const std::wstring launch_copy = rotated[0].inserts.at(2);
  // Named by the day of its last write.
  size_t through_date = (app.directory + L"\\out-").size() + 8;
  EXPECT_EQ(launch_copy.substr(0, through_date), day20.substr(0, through_date));
  // The copy just made stays, however old its name; ten and forty days are too old.
  EXPECT_TRUE(wait_until(20000, [&] {
    return names() == std::vector<std::wstring>{launch_copy, day5, day1, app.directory + L"\\out-notes.log", app.out};
  })) << utf8(names().front());
  EXPECT_EQ(read_file_bytes(launch_copy), "last run\n");

  // A rotation while the application runs: its copy, and the two newest others the count keeps.
  ASSERT_TRUE(app.rotate());
  ASSERT_TRUE(input.write("this run\n"));
  ASSERT_TRUE(wait_until(20000, [&] { return app.events(EVT_ROTATED).size() == 2; }));
  const std::wstring online_copy = app.events(EVT_ROTATED)[1].inserts.at(2);
  EXPECT_TRUE(wait_until(20000, [&] {
    return names() == std::vector<std::wstring>{day5, day1, online_copy, app.directory + L"\\out-notes.log", app.out};
  })) << utf8(names().front());
  EXPECT_EQ(read_file_bytes(online_copy), "this run\n");
  input.close();
  ASSERT_TRUE(app.process_ended(20000));
  EXPECT_TRUE(app.events(EVT_ROTATE_KEEP_DAYS_DELETE_FAILED).empty());
}

namespace {

// The rotated copies of out.log a test left for the next start, stamped one day apart in
// December 2026, each holding noise of its own.
struct left_copies {
  std::vector<std::wstring> names;
  static constexpr size_t SIZE = 24u << 20;
  explicit left_copies(const std::wstring &directory, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      wchar_t name[64] = {};
      _snwprintf(name, std::size(name) - 1, L"out-202612%02uT000000.000.log", static_cast<unsigned>(i + 1));
      names.push_back(directory + L"\\" + name);
      write_file_bytes(names.back(), noise(SIZE, static_cast<uint32_t>(i + 1)));
    }
  }
  // Every copy compressed once and whole, and no plain copy left. Returns the faults.
  std::string check() const {
    std::string why;
    for (size_t i = 0; i < names.size(); ++i) {
      if (GetFileAttributesW(names[i].c_str()) != INVALID_FILE_ATTRIBUTES) why += utf8(names[i]) + " is still plain; ";
      std::string plain;
      if (!gunzip(read_file_bytes(names[i] + L".gz"), &plain)) {
        why += utf8(names[i]) + ".gz is no whole gzip file; ";
      } else if (plain != noise(SIZE, static_cast<uint32_t>(i + 1))) {
        why += utf8(names[i]) + ".gz holds other bytes; ";
      }
    }
    return why;
  }
  bool all_compressed(DWORD timeout_ms) const {
    return wait_until(timeout_ms, [&] {
      for (const std::wstring &name : names)
        if (GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES ||
            GetFileAttributesW((name + L".gz").c_str()) == INVALID_FILE_ATTRIBUTES)
          return false;
      return true;
    });
  }
  // Which copies have both forms on the disk: a compression that had not ended.
  std::vector<std::wstring> unfinished() const {
    std::vector<std::wstring> found;
    for (const std::wstring &name : names)
      if (GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES &&
          GetFileAttributesW((name + L".gz").c_str()) != INVALID_FILE_ATTRIBUTES)
        found.push_back(name + L".gz");
    return found;
  }
};

}  // namespace

TEST(rotate_compress, fifty_rotations_under_full_output_leave_each_copy_once_compressed_with_every_byte) {
  logged_service app;
  input_feed input;
  ASSERT_TRUE(app.service.set_number(L"AppRotateCompress", 1));
  ASSERT_TRUE(start_fed(app, input)) << app.why;
  std::string written;
  bool compressed = false;
  size_t done = rotate_under_load(app, input, 50, &written, [&](size_t rotations) {
    // Every copy is compressed while the application goes on writing.
    compressed = wait_until(60000, [&] { return app.events(EVT_COMPRESSED).size() >= rotations; });
  });
  ASSERT_EQ(done, 50u) << describe(events_since(app.mark, app.pid));
  ASSERT_TRUE(compressed) << app.events(EVT_COMPRESSED).size() << " compressed";
  ASSERT_TRUE(app.process_ended(60000));
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 30000));

  std::vector<logged_event> rotated = app.events(EVT_ROTATED);
  std::vector<output_file> files = app.files();
  ASSERT_EQ(files.size(), 51u);
  std::string all;
  for (size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(app.directory + L"\\" + files[i].name, rotated[i].inserts.at(2) + L".gz");
    std::string plain;
    EXPECT_TRUE(gunzip(files[i].bytes, &plain)) << utf8(files[i].name);
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(plain.back(), '\n') << utf8(files[i].name);
    all += plain;
  }
  EXPECT_EQ(files[50].name, L"out.log");
  all += files[50].bytes;
  EXPECT_TRUE(all == written) << all.size() << " bytes instead of " << written.size();
  EXPECT_TRUE(app.events(EVT_COMPRESS_FAILED).empty());
}

TEST(rotate_compress, a_stop_during_compression_is_bounded_and_the_next_start_compresses_the_rest) {
  logged_service app;
  ASSERT_TRUE(app.configure(L"--ctrl-c exit:0 --wait"));
  ASSERT_TRUE(app.service.set_number(L"AppRotateCompress", 1));
  left_copies copies(app.directory, 10);
  ASSERT_TRUE(app.start()) << app.why;
  ASSERT_TRUE(app.running());
  ASSERT_TRUE(wait_until(30000, [&] { return !app.events(EVT_COMPRESSED).empty(); }))
      << describe(events_since(app.mark, app.pid));
  ULONGLONG before = GetTickCount64();
  ASSERT_TRUE(app.service.control(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 30000));
  ULONGLONG stopping = GetTickCount64() - before;
  // Control-C ends the application at once; the compression under way gets 5 s at most.
  EXPECT_LT(stopping, 9000u);
  ASSERT_TRUE(app.process_ended(10000));
  size_t compressed_first = app.events(EVT_COMPRESSED).size();
  EXPECT_LT(compressed_first, copies.names.size()) << "the stop left the rest";
  EXPECT_TRUE(copies.unfinished().empty()) << "the stop left nothing half-written";

  ASSERT_TRUE(app.start()) << app.why;
  ASSERT_TRUE(app.running());
  EXPECT_TRUE(copies.all_compressed(120000));
  app.service.stop_or_kill();
  EXPECT_EQ(copies.check(), "");
}

TEST(rotate_compress, a_kill_during_compression_is_made_good_by_the_next_start) {
  logged_service app;
  ASSERT_TRUE(app.configure(L"--ctrl-c exit:0 --wait"));
  ASSERT_TRUE(app.service.set_number(L"AppRotateCompress", 1));
  left_copies copies(app.directory, 6);
  ASSERT_TRUE(app.start()) << app.why;
  ASSERT_TRUE(app.running());
  ASSERT_TRUE(wait_until(30000, [&] { return !app.events(EVT_COMPRESSED).empty(); }));
  // In the middle of the next copy.
  ASSERT_TRUE(wait_until(30000, [&] { return !copies.unfinished().empty(); }));
  owned_handle service_process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, app.pid));
  ASSERT_TRUE(service_process);
  ASSERT_TRUE(TerminateProcess(service_process.get(), 9));
  ASSERT_EQ(WaitForSingleObject(service_process.get(), 10000), WAIT_OBJECT_0);
  std::vector<std::wstring> unfinished = copies.unfinished();
  ASSERT_FALSE(unfinished.empty());

  // Wine keeps a killed service RUNNING until its session ends, so the next start is that of a
  // service with the same settings and files.
  logged_service next;
  next.directory = app.directory;
  next.out = app.out;
  ASSERT_TRUE(next.configure(L"--ctrl-c exit:0 --wait"));
  ASSERT_TRUE(next.service.set_number(L"AppRotateCompress", 1));
  ASSERT_TRUE(next.start()) << next.why;
  ASSERT_TRUE(next.running());
  EXPECT_TRUE(copies.all_compressed(120000));
  std::vector<logged_event> redone = next.events(EVT_COMPRESS_REDONE);
  ASSERT_FALSE(redone.empty()) << describe(events_since(next.mark, next.pid));
  EXPECT_EQ(redone[0].inserts.at(1), unfinished[0]);
  next.service.stop_or_kill();
  EXPECT_EQ(copies.check(), "");
}

// kovi logs -f follows the output across online rotations while the application writes as fast as
// the pipes take it: every line once, in order, none lost at a rotation and none repeated.
TEST(online_rotation, kovi_logs_follows_the_output_across_three_rotations_under_load) {
  logged_service app;
  input_feed input;
  ASSERT_TRUE(start_fed(app, input)) << app.why;
  // The follower writes into a file the test reads while it runs, to see it follow.
  const std::wstring shown = app.directory + L"\\followed.txt";
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  owned_file output(CreateFileW(shown.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &inherited,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(output);
  const std::string first = "first line, before the follower reads\n";
  ASSERT_TRUE(input.write(first));
  run_result followed;
  std::thread reader([&] {
    followed = run_kovi({L"logs", app.service.name, L"-n", L"5", L"-f", L"--until-stop"},
                        {.timeout_ms = 180000, .stdout_handle = output.get()});
  });
  // The follower has printed the last lines and holds the file when the rotations come.
  EXPECT_TRUE(wait_until(30000, [&] { return read_file_bytes(shown) == first; }));
  std::string written = first;
  size_t rotations = rotate_under_load(app, input, 3, &written);
  reader.join();
  output.reset();
  EXPECT_EQ(rotations, 3u);
  EXPECT_FALSE(followed.timed_out);
  EXPECT_EQ(followed.exit_code, 0u) << utf8(followed.err);
  EXPECT_EQ(followed.err, L"");
  std::vector<output_file> files = app.files(L"out");
  EXPECT_GE(files.size(), 4u);
  EXPECT_TRUE(joined(files) == written) << "the files hold " << joined(files).size() << " of " << written.size();
  std::string got = read_file_bytes(shown);
  EXPECT_TRUE(got == written) << got.size() << " bytes followed of " << written.size();
  DeleteFileW(shown.c_str());
}

// AppRotateEvery 5 without AppRotateFiles or AppRotateOnline, with the application writing as fast
// as the pipes take it for eleven seconds: the files are cut just after each multiple of five
// seconds of the wall clock, at a line break, and every line is in exactly one of them.
TEST(online_rotation, rotation_by_the_clock_every_five_seconds_under_load) {
  logged_service app;
  input_feed input;
  ASSERT_TRUE(app.configure(L"--copy-stdin") && app.service.set_string(L"AppStdin", input.name) &&
              app.service.set_number(L"AppRotateFiles", 0) && app.service.set_number(L"AppRotateOnline", 0) &&
              app.service.set_string(L"AppRotateEvery", L"5"));
  ASSERT_TRUE(app.start()) << app.why;
  ASSERT_TRUE(app.running());
  ASSERT_TRUE(input.connected());
  std::string written;
  ULONGLONG until = GetTickCount64() + 11000;
  for (uint64_t n = 0; GetTickCount64() < until; n += 200) {
    std::string piece;
    for (uint64_t i = n; i < n + 200; ++i) piece += numbered_line(i, 100);
    ASSERT_TRUE(input.write(piece));
    written += piece;
  }
  ASSERT_TRUE(input.write("END\n"));
  written += "END\n";
  input.close();
  ASSERT_TRUE(app.process_ended(60000));
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 30000));

  std::vector<output_file> files = app.files();
  EXPECT_TRUE(joined(files) == written) << joined(files).size() << " bytes in the files of " << written.size();
  ASSERT_GE(files.size(), 3u);
  for (const output_file &file : files) {
    EXPECT_TRUE(!file.bytes.empty() && file.bytes.back() == '\n') << utf8(file.name);
    if (&file == &files.back()) continue;
    ASSERT_TRUE(is_rotated_name(file.name, L"out", L".log")) << utf8(file.name);
    // "out-YYYYMMDDThhmmss.mmm.log": the local offset is whole minutes, so the UTC name shows the
    // local multiples of five seconds too.
    unsigned milliseconds = static_cast<unsigned>(std::stoul(utf8(file.name.substr(17, 2))) * 1000 +
                                                  std::stoul(utf8(file.name.substr(20, 3))));
    EXPECT_LT(milliseconds % 5000, 1500u) << utf8(file.name);
  }
  EXPECT_EQ(app.events(EVT_ROTATED).size(), files.size() - 1);
}

#include "harness/console.h"

#include <gtest/gtest.h>

#include "owned.h"

console_run run_kovi_on_console(const std::vector<std::wstring> &arguments) {
  console_run run;
  constexpr SHORT WIDTH = 400, HEIGHT = 200;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  owned_handle screen(CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                &inherit, CONSOLE_TEXTMODE_BUFFER, nullptr));
  if (!screen || screen.get() == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "CreateConsoleScreenBuffer failed with " << GetLastError();
    screen.release();
    return run;
  }
  // Wide enough that no line wraps.
  if (!SetConsoleScreenBufferSize(screen.get(), {WIDTH, HEIGHT})) ADD_FAILURE() << "buffer size " << GetLastError();
  HANDLE err_read = nullptr, err_write = nullptr;
  CreatePipe(&err_read, &err_write, &inherit, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  owned_handle err_reader(err_read), err_writer(err_write);

  std::wstring command_line = quote_argument(kovi_exe());
  for (const std::wstring &argument : arguments) command_line += L" " + quote_argument(argument);
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = screen.get();
  startup.hStdError = err_write;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(kovi_exe().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    ADD_FAILURE() << "CreateProcess failed with " << GetLastError();
    return run;
  }
  owned_handle child(process.hProcess), thread(process.hThread);
  err_writer.reset();
  if (WaitForSingleObject(child.get(), 60000) != WAIT_OBJECT_0) {
    TerminateProcess(child.get(), 1);
    ADD_FAILURE() << "kovi did not end";
  }
  GetExitCodeProcess(child.get(), &run.exit_code);
  std::vector<wchar_t> cells(WIDTH);
  for (SHORT row = 0; row < HEIGHT; ++row) {
    DWORD read = 0;
    ReadConsoleOutputCharacterW(screen.get(), cells.data(), WIDTH, {0, row}, &read);
    std::wstring text(cells.data(), read);
    text.erase(text.find_last_not_of(L' ') + 1);
    run.lines.push_back(text);
  }
  while (!run.lines.empty() && run.lines.back().empty()) run.lines.pop_back();
  return run;
}

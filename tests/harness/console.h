// What kovi prints, as the tests expect it: message texts formatted with their inserts, system
// error texts, lines joined as kovi joins them, and the console output of code run inside the
// test process.
#pragma once

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <initializer_list>
#include <string>
#include <vector>

#include "build_info.h"
#include "catalogue.h"
#include "harness/harness.h"
#include "version.h"

// A text as kovi's console output shows it: every line end, stored CR LF or bare LF, is CR LF.
inline std::wstring console_text(const std::wstring &text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
    if (text[i] == L'\n') out += L'\r';
    out += text[i];
  }
  return out;
}

// A message of the table formatted with its inserts, as kovi prints it.
inline std::wstring expected_message(DWORD id, ...) {
  message_text text = load_message_text(id);
  if (!text) return L"<no message " + std::to_wstring(id) + L">";
  std::vector<wchar_t> buffer(MESSAGE_BOX_CAPACITY);
  va_list inserts;
  va_start(inserts, id);
  _vsnwprintf(buffer.data(), buffer.size() - 1, text.get(), inserts);
  va_end(inserts);
  return console_text(buffer.data());
}

// The usage as kovi prints it: the banner names the version built and its commit's date.
inline std::wstring expected_usage() {
  return expected_message(MSG_USAGE, KOVI_VERSION_TEXT, L"64-bit", KOVI_BUILD_DATE_TEXT);
}

// The system's text for an error, as kovi prints it.
inline std::wstring system_text(DWORD error) { return console_text(error_text(error)); }

// A line as kovi prints it without the message table ("%s: %s: %s").
inline std::wstring joined(std::initializer_list<std::wstring> parts, const wchar_t *separator = L": ") {
  std::wstring out;
  for (const std::wstring &part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// kovi.exe run with its standard output on a console screen buffer of its own (shared with this
// test's console, as in a command prompt); the screen's lines with their trailing blanks cut.
struct console_run {
  DWORD exit_code = static_cast<DWORD>(-1);
  std::vector<std::wstring> lines;
};
console_run run_kovi_on_console(const std::vector<std::wstring> &arguments);

// Collects what code inside the test process writes to standard output and standard error, as
// kovi writes to a file (UTF-8), from construction until text() is called.
class captured_output {
public:
  captured_output() : directory_(scratch_directory(L"kovicap")) {
    for (int i = 0; i < 2; ++i) {
      streams_[i].fd = i + 1;
      streams_[i].path = directory_ + (i ? L"\\err.txt" : L"\\out.txt");
      fflush(i ? stderr : stdout);
      streams_[i].saved = _dup(streams_[i].fd);
      int file = _wopen(streams_[i].path.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, 0600);
      _dup2(file, streams_[i].fd);
      _close(file);
    }
  }
  ~captured_output() { finish(); }
  captured_output(const captured_output &) = delete;
  captured_output &operator=(const captured_output &) = delete;

  // Ends the capture; the texts stay available.
  void finish() {
    if (done_) return;
    done_ = true;
    for (int i = 0; i < 2; ++i) {
      fflush(i ? stderr : stdout);
      _dup2(streams_[i].saved, streams_[i].fd);
      _close(streams_[i].saved);
      texts_[i] = widen(read_file_bytes(streams_[i].path));
      DeleteFileW(streams_[i].path.c_str());
    }
    RemoveDirectoryW(directory_.c_str());
  }
  const std::wstring &out() {
    finish();
    return texts_[0];
  }
  const std::wstring &err() {
    finish();
    return texts_[1];
  }

private:
  struct stream {
    int fd = 0, saved = -1;
    std::wstring path;
  };
  std::wstring directory_;
  stream streams_[2];
  std::wstring texts_[2];
  bool done_ = false;
};

// kovi.exe's windows driven from this process as a user would: `install`, `remove` and `edit`
// with at most a service name open them. Only messages that cross processes under Wine are used
// (WM_SETTEXT, WM_GETTEXT, BM_CLICK, WM_COMMAND, all posted where the action opens a box).
#include <gtest/gtest.h>

#include "catalogue.h"
#include "harness/console.h"
#include "harness/harness.h"
#include "harness/registry.h"
#include "harness/services.h"
#include "resource.h"

#include <cstdarg>
#include <string>
#include <vector>

namespace {

// Upper bound for each single wait, not a pause: polling returns as soon as its condition holds.
// answer_box can use it up twice, once for the box to appear and once for it to go.
constexpr DWORD WINDOW_TIMEOUT_MS = 20000;
// Control id of a message box's text. look_at tells a box from a main window by it, so a main
// window with a direct child of this id would be taken for a box.
constexpr int BOX_TEXT_ID = 0xFFFF;

// kovi.exe started with arguments, ended at the end of the test if it still runs.
struct started_kovi {
  PROCESS_INFORMATION process = {};
  bool started = false;

  explicit started_kovi(const std::vector<std::wstring> &arguments) {
    std::wstring line = quote_argument(kovi_exe());
    for (const std::wstring &argument : arguments) line += L" " + quote_argument(argument);
    STARTUPINFOW startup = {sizeof startup};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant one.
    started = CreateProcessW(kovi_exe().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &process) != FALSE;
  }
  ~started_kovi() {
    if (!started) return;
    // A timeout of 0 only asks whether the process still runs, so one that has already ended is
    // not terminated.
    if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process.hProcess, 99);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  // The exit code once it has ended within the deadline; (DWORD)-1 when it still runs.
  DWORD exit_code(DWORD timeout_ms = WINDOW_TIMEOUT_MS) const {
    // A failed wait, as on the null handle of a process that never started, also gives (DWORD)-1,
    // which no test here expects.
    if (WaitForSingleObject(process.hProcess, timeout_ms) != WAIT_OBJECT_0) return static_cast<DWORD>(-1);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    return code;
  }
};

// Passed through EnumWindows as its LPARAM: pid and box say what to look for, found carries the
// result back.
struct window_search {
  DWORD pid;
  bool box;
  HWND found;
};

BOOL CALLBACK look_at(HWND window, LPARAM parameter) {
  auto *search = reinterpret_cast<window_search *>(parameter);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  wchar_t name[16] = {};
  GetClassNameW(window, name, 16);
  // Main windows and message boxes are both dialogs of class #32770, so the class only rules out
  // other windows. Hidden ones are passed over until they are shown.
  if (pid != search->pid || wcscmp(name, L"#32770") || !IsWindowVisible(window)) return TRUE;
  // Goes on unless the presence of the text control matches the kind wanted: with box = false, a
  // window that has it is skipped.
  if ((GetDlgItem(window, BOX_TEXT_ID) != nullptr) != search->box) return TRUE;
  search->found = window;
  return FALSE;
}

// The process's main window (box = false) or message box (box = true), polled for with a deadline.
HWND wait_for_window(const started_kovi &kovi, bool box) {
  window_search search = {kovi.process.dwProcessId, box, nullptr};
  wait_until(WINDOW_TIMEOUT_MS, [&] {
    search.found = nullptr;
    // The result is ignored because EnumWindows also returns FALSE when look_at stops it at a
    // match.
    EnumWindows(look_at, reinterpret_cast<LPARAM>(&search));
    return search.found != nullptr;
  });
  return search.found;
}

struct child_search {
  int id;
  HWND found;
};
BOOL CALLBACK look_at_child(HWND child, LPARAM parameter) {
  auto *search = reinterpret_cast<child_search *>(parameter);
  if (GetDlgCtrlID(child) != search->id) return TRUE;
  search->found = child;
  return FALSE;
}
// A control anywhere in the window, pages included.
HWND descendant(HWND window, int id) {
  child_search search = {id, nullptr};
  // EnumChildWindows goes down through nested children, while GetDlgItem sees direct ones only.
  // The first control with the id wins; null when there is none.
  EnumChildWindows(window, look_at_child, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// WM_GETTEXT is sent because GetWindowTextW does not read a control's text in another process. The
// size counts the terminator, so text beyond 4095 characters is cut.
std::wstring text_of(HWND window) {
  wchar_t text[4096] = {};
  SendMessageW(window, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text));
  return text;
}

void set_text(HWND window, const std::wstring &text) {
  // Returns once the other process has handled the message, so a click posted afterwards finds the
  // new text.
  SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// Reads the box's text and answers it with a button.
std::wstring answer_box(const started_kovi &kovi, int button) {
  HWND box = wait_for_window(kovi, true);
  if (!box) return L"<no box>";
  // Read before the answer is posted, since the box and its text control are destroyed by it.
  std::wstring text = text_of(GetDlgItem(box, BOX_TEXT_ID));
  // The same message a real click sends to the box: button id in the low word, BN_CLICKED in the
  // high word, the button's handle as LPARAM.
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, button)));
  // Gone before the next box is looked for.
  if (!wait_until(WINDOW_TIMEOUT_MS, [&] { return !IsWindow(box); })) return L"<box stayed open>";
  return text;
}

std::wstring box_message(DWORD id, ...) {
  std::vector<wchar_t> buffer(MESSAGE_BOX_CAPACITY);
  va_list inserts;
  va_start(inserts, id);
  message_format result = format_message(buffer.data(), buffer.size(), id, inserts);
  va_end(inserts);
  return result == message_format::formatted ? buffer.data() : L"";
}

// A desktop of this window station on which no window can be created, for as long as it lives.
// Windows does not let a process use a desktop whose access list is empty. Wine checks no such
// list; there the desktop gets a desktop process of its own with the X11 driver and no display,
// which leaves its windows as they are when kovi is started without a display.
struct unusable_desktop {
  HDESK handle = nullptr;
  PROCESS_INFORMATION wine_desktop = {};
  std::wstring path;

  unusable_desktop() {
    std::wstring name = unique_name(L"kovinodesktop");
    wchar_t station[256] = {};
    GetUserObjectInformationW(GetProcessWindowStation(), UOI_NAME, station, sizeof station, nullptr);
    path = std::wstring(station) + L"\\" + name;
    if (under_wine()) {
      std::vector<wchar_t> environment;
      wchar_t *inherited = GetEnvironmentStringsW();
      for (const wchar_t *entry = inherited; *entry; entry += wcslen(entry) + 1)
        if (_wcsnicmp(entry, L"DISPLAY=", 8)) environment.insert(environment.end(), entry, entry + wcslen(entry) + 1);
      FreeEnvironmentStringsW(inherited);
      environment.push_back(L'\0');
      std::wstring line = L"explorer.exe /desktop=" + name + L",640x480,x11";
      STARTUPINFOW startup = {sizeof startup};
      if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, environment.data(),
                          nullptr, &startup, &wine_desktop))
        return;
      // kovi must find the desktop made, or it would make one of its own with the usual driver.
      wait_until(WINDOW_TIMEOUT_MS, [&] {
        handle = OpenDesktopW(name.c_str(), 0, FALSE, DESKTOP_READOBJECTS);
        return handle != nullptr;
      });
      return;
    }
    SECURITY_DESCRIPTOR descriptor;
    ACL nobody;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    InitializeAcl(&nobody, sizeof nobody, ACL_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, &nobody, FALSE);
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    handle = CreateDesktopW(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, &attributes);
  }
  ~unusable_desktop() {
    if (handle) CloseDesktop(handle);
    if (wine_desktop.hProcess) {
      TerminateProcess(wine_desktop.hProcess, 0);
      WaitForSingleObject(wine_desktop.hProcess, WINDOW_TIMEOUT_MS);
      CloseHandle(wine_desktop.hProcess);
      CloseHandle(wine_desktop.hThread);
    }
  }
  unusable_desktop(const unusable_desktop &) = delete;
  unusable_desktop &operator=(const unusable_desktop &) = delete;
};

}  // namespace

TEST(kovi_windows, that_cannot_be_created_say_why_on_standard_error_and_exit_1) {
  test_service service(L"koviguiexe");
  ASSERT_TRUE(service.created);
  ASSERT_TRUE(service.set_application(testapp_exe(), L"", module_directory()));
  unusable_desktop desktop;
  ASSERT_NE(desktop.handle, nullptr) << GetLastError();
  // Wine's dialog without a display ends on an invalid window handle; Windows does not even set up
  // its window functions (user32) for a process on a desktop it may not use.
  DWORD error = under_wine() ? ERROR_INVALID_WINDOW_HANDLE : ERROR_DLL_INIT_FAILED;
  std::wstring expected = expected_message(MSG_WINDOW_NOT_CREATED, error_text(error));
  run_options options;
  options.desktop = desktop.path;
  options.timeout_ms = WINDOW_TIMEOUT_MS;
  for (const std::vector<std::wstring> &verb :
       {std::vector<std::wstring>{L"install"}, {L"remove"}, {L"edit", service.name}}) {
    run_result run = run_kovi(verb, options);
    EXPECT_FALSE(run.timed_out) << utf8(verb[0]);
    EXPECT_EQ(run.exit_code, 1u) << utf8(verb[0]);
    EXPECT_EQ(run.out, L"") << utf8(verb[0]);
    EXPECT_EQ(run.err, expected) << utf8(verb[0]);
  }
}

TEST(kovi_install_window, installs_what_the_user_fills_in) {
  // Declared before kovi and so destroyed after it: the process is ended before the service is
  // cleaned up.
  removed_at_end service(unique_name(L"koviguiexe"));
  started_kovi kovi({L"install"});
  ASSERT_TRUE(kovi.started);
  HWND window = wait_for_window(kovi, false);
  ASSERT_NE(window, nullptr) << "no installer window";
  EXPECT_EQ(text_of(descendant(window, IDC_NAME)), L"");
  set_text(descendant(window, IDC_NAME), service.name);
  set_text(descendant(window, IDC_PATH), testapp_exe());
  // The action opens a box: a sent click would wait for it.
  PostMessageW(GetDlgItem(window, IDOK), BM_CLICK, 0, 0);
  EXPECT_EQ(answer_box(kovi, IDOK), box_message(MSG_INSTALL_SUCCEEDED, service.name.c_str()));
  EXPECT_EQ(kovi.exit_code(), 0u);

  stored_config config = read_config(service.name);
  ASSERT_TRUE(config.found);
  // The service's binary is kovi.exe itself, in quotes; the application the user entered is stored
  // under Parameters.
  EXPECT_EQ(config.binary_path, L"\"" + kovi_exe() + L"\"");
  EXPECT_EQ(config.display_name, service.name);
  EXPECT_EQ(config.start_type, static_cast<DWORD>(SERVICE_AUTO_START));
  std::wstring parameters = service_key_path(service.name) + L"\\Parameters";
  EXPECT_EQ(read_text(parameters, L"Application"), testapp_exe());
  // The test entered no directory, so this value was supplied by kovi.
  EXPECT_EQ(read_text(parameters, L"AppDirectory"), module_directory());
}

TEST(kovi_install_window, shows_the_given_name_and_closes_with_exit_code_0) {
  std::wstring name = unique_name(L"koviguiexe");
  removed_at_end service(name);
  started_kovi kovi({L"install", name});
  HWND window = wait_for_window(kovi, false);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(text_of(descendant(window, IDC_NAME)), name);
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(kovi.exit_code(), 0u);
  EXPECT_TRUE(service_gone(name));
}

TEST(kovi_remove_window, asks_at_once_and_removes_only_on_yes) {
  removed_at_end service(unique_name(L"koviguiexe"));
  // With both a name and an application, install needs no window and runs to its end here.
  ASSERT_EQ(run_kovi({L"install", service.name, testapp_exe()}).exit_code, 0u);
  {
    started_kovi kovi({L"remove", service.name});
    // No button of a main window is clicked first: the question must come up by itself.
    EXPECT_EQ(answer_box(kovi, IDNO), box_message(MSG_CONFIRM_REMOVE, service.name.c_str()));
    EXPECT_EQ(kovi.exit_code(), 0u);
    EXPECT_TRUE(read_config(service.name).found);
  }
  started_kovi kovi({L"remove", service.name});
  EXPECT_EQ(answer_box(kovi, IDYES), box_message(MSG_CONFIRM_REMOVE, service.name.c_str()));
  // answer_box has already waited for the question to close, so this can only find the next box.
  EXPECT_EQ(answer_box(kovi, IDOK), box_message(MSG_REMOVE_SUCCEEDED, service.name.c_str()));
  EXPECT_EQ(kovi.exit_code(), 0u);
  // Windows keeps a deleted service until the last open handle to it is closed, so its absence is
  // polled for.
  EXPECT_TRUE(wait_until(WINDOW_TIMEOUT_MS, [&] { return service_gone(service.name); }));
}

TEST(kovi_remove_window, without_a_name_waits_for_one) {
  started_kovi kovi({L"remove"});
  HWND window = wait_for_window(kovi, false);
  ASSERT_NE(window, nullptr);
  // No box came up on its own: the remover waits for the name.
  EXPECT_EQ(text_of(descendant(window, IDC_NAME)), L"");
  PostMessageW(GetDlgItem(window, IDC_REMOVE), BM_CLICK, 0, 0);
  EXPECT_EQ(answer_box(kovi, IDOK), box_message(MSG_NO_SERVICE_NAME));
  // The message about the missing name must not end the remover; its window is still there and has
  // to be closed.
  EXPECT_TRUE(IsWindow(window));
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(kovi.exit_code(), 0u);
}

TEST(kovi_edit_window, opens_on_the_loaded_service_and_cancels_with_exit_code_0) {
  removed_at_end service(unique_name(L"koviguiexe"));
  ASSERT_EQ(run_kovi({L"install", service.name, testapp_exe(), L"--wait"}).exit_code, 0u);
  started_kovi kovi({L"edit", service.name});
  HWND window = wait_for_window(kovi, false);
  ASSERT_NE(window, nullptr) << "no editor window";
  HWND name = descendant(window, IDC_NAME);
  EXPECT_EQ(text_of(name), service.name);
  // The name identifies the service being edited, so it is shown but cannot be changed.
  EXPECT_FALSE(IsWindowEnabled(name));
  EXPECT_EQ(text_of(descendant(window, IDC_PATH)), testapp_exe());
  EXPECT_EQ(text_of(descendant(window, IDC_ARGUMENTS)), L"--wait");
  PostMessageW(GetDlgItem(window, IDCANCEL), BM_CLICK, 0, 0);
  EXPECT_EQ(kovi.exit_code(), 0u);
}

TEST(kovi_edit_window, of_a_missing_service_fails_without_a_window) {
  // The name is unique and never installed, so there is nothing to clean up. run_kovi's result
  // gives both the exit code and the error text.
  run_result run = run_kovi({L"edit", unique_name(L"koviguinone")});
  EXPECT_EQ(run.exit_code, 3u);
  EXPECT_FALSE(run.err.empty());
}

// Drives kovi's installer or editor window from another process, for the screenshot script: it
// links no kovi code and uses only the messages that cross processes under Wine.
//
//   kovi_dialog_driver find        waits for the window; prints "x y width height" and its tab count
//   kovi_dialog_driver tab N       selects tab N and waits until the window has handled it
//   kovi_dialog_driver close       asks the window to close
//
// Exit code 0 on success, 1 when no window turns up within 20 seconds, 2 for bad arguments.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cwchar>

namespace {

constexpr DWORD FIND_TIMEOUT_MS = 20000;
constexpr UINT SYNC_TIMEOUT_MS = 5000;

struct search {
  HWND window;
};

// The window of the tabbed dialogs: a visible dialog with a tab control.
BOOL CALLBACK look_at(HWND window, LPARAM parameter) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  if (wcscmp(name, L"#32770") || !IsWindowVisible(window) || !FindWindowExW(window, nullptr, WC_TABCONTROLW, nullptr))
    return TRUE;
  reinterpret_cast<search *>(parameter)->window = window;
  return FALSE;
}

HWND find_window() {
  ULONGLONG deadline = GetTickCount64() + FIND_TIMEOUT_MS;
  for (;;) {
    search found = {};
    EnumWindows(look_at, reinterpret_cast<LPARAM>(&found));
    if (found.window) return found.window;
    if (GetTickCount64() >= deadline) return nullptr;
    Sleep(50);
  }
}

void sync(HWND window) {
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, SYNC_TIMEOUT_MS, &ignored);
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc < 2) return 2;
  HWND window = find_window();
  if (!window) return 1;
  HWND tabs = FindWindowExW(window, nullptr, WC_TABCONTROLW, nullptr);
  if (!wcscmp(argv[1], L"find")) {
    RECT r;
    GetWindowRect(window, &r);
    sync(window);
    wprintf(L"%ld %ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top,
            static_cast<long>(SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0)));
    return 0;
  }
  if (!wcscmp(argv[1], L"tab") && argc > 2) {
    // TCM_SETCURFOCUS selects and notifies the window, also from another process.
    SendMessageW(tabs, TCM_SETCURFOCUS, static_cast<WPARAM>(_wtoi(argv[2])), 0);
    sync(window);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    sync(window);
    return 0;
  }
  if (!wcscmp(argv[1], L"close")) {
    PostMessageW(window, WM_CLOSE, 0, 0);
    return 0;
  }
  return 2;
}

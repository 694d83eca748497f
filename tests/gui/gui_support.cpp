#include "gui_support.h"

#include "accounts.h"
#include "catalogue.h"
#include "harness/harness.h"
#include "harness/services.h"

#include <cwchar>

namespace {

constexpr int BOX_TEXT_ID = 0xFFFF;
constexpr int FILE_NAME_ID = 0x47C;  // the Explorer-style dialog's name box
// Counted from the construction of the script, not from the moment a box opens, so it limits the
// whole life of the script.
constexpr UINT WATCHDOG_MS = 20000;

// Hook and timer callbacks take no pointer of ours, so they find the script through these
// variables. Only one script can be active at a time; a second would replace the first.
modal_script *active_script = nullptr;
HHOOK hook = nullptr;
UINT_PTR watchdog = 0;

// The reported length may be larger than the real text, so the result is cut at the first
// terminator. A null window gives an empty string.
std::wstring window_text(HWND window) {
  int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  GetWindowTextW(window, text.data(), length + 1);
  text.resize(wcslen(text.c_str()));
  return text;
}

// The system's class for dialogs, used by message boxes, file dialogs and forms alike. A longer
// class name is cut to 15 characters and still cannot match.
bool is_dialog_class(HWND window) {
  wchar_t name[16] = {};
  GetClassNameW(window, name, 16);
  return !wcscmp(name, L"#32770");
}

void post_button(HWND window, int button) {
  PostMessageW(window, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(window, button)));
}

void answer_box(modal_script *script, HWND box) {
  modal_seen seen;
  seen.text = window_text(GetDlgItem(box, BOX_TEXT_ID));
  seen.caption = window_text(box);
  seen.has_no_button = GetDlgItem(box, IDNO) != nullptr;
  seen.has_icon = GetDlgItem(box, 0x14) != nullptr || GetDlgItem(box, 1088) != nullptr;
  // Without a scripted answer the box is still closed, by No where there is one and by OK
  // otherwise, so the test goes on and can report it through seen.scripted.
  int button = seen.has_no_button ? IDNO : IDOK;
  // An answer meant for a file dialog stays at the front of the queue for the dialog it belongs
  // to.
  if (!script->answers.empty() && script->answers.front().kind == modal_answer::box) {
    button = script->answers.front().button;
    script->answers.pop_front();
  } else {
    seen.scripted = false;
  }
  script->seen.push_back(seen);
  post_button(box, button);
}

void answer_file_dialog(modal_script *script, HWND dialog) {
  bool again = script->handled.count(dialog) > 0;
  bool scripted = !script->answers.empty() && script->answers.front().kind != modal_answer::box;
  // Activated again after its own box: only a scripted answer acts on it.
  if (again && !scripted) return;
  modal_seen seen;
  seen.file_dialog = true;
  seen.text = window_text(dialog);
  script->handled.insert(dialog);
  if (!scripted) {
    seen.scripted = false;
    script->seen.push_back(seen);
    post_button(dialog, IDCANCEL);
    return;
  }
  modal_answer answer = script->answers.front();
  script->answers.pop_front();
  script->seen.push_back(seen);
  if (answer.kind == modal_answer::choose_file) {
    // If the dialog objects to the name with a box of its own, closing that box activates the
    // dialog again, and the next scripted file answer then applies to it.
    SetDlgItemTextW(dialog, FILE_NAME_ID, answer.file.c_str());
    post_button(dialog, IDOK);
  } else {
    post_button(dialog, IDCANCEL);
  }
}

LRESULT CALLBACK on_cbt(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_ACTIVATE && active_script) {
    auto window = reinterpret_cast<HWND>(wparam);
    // The pages of a form can have the same class but are child windows, which this excludes.
    if (is_dialog_class(window) && !(GetWindowLongW(window, GWL_STYLE) & WS_CHILD)) {
      if (GetDlgItem(window, FILE_NAME_ID)) {
        answer_file_dialog(active_script, window);
      } else if (GetDlgItem(window, BOX_TEXT_ID) && !active_script->handled.count(window)) {
        // A box can be activated more than once. Marking it first keeps a second activation from
        // using up the next answer.
        active_script->handled.insert(window);
        answer_box(active_script, window);
      }
    }
  }
  // A nonzero result would stop the window from being activated, so the decision is left to the
  // next hook.
  return CallNextHookEx(hook, code, wparam, lparam);
}

BOOL CALLBACK close_modal(HWND window, LPARAM) {
  // Requiring an owner picks out dialogs opened on top of another window.
  if (is_dialog_class(window) && IsWindowVisible(window) && GetWindow(window, GW_OWNER)) {
    post_button(window, IDCANCEL);
    // A Yes/No box has no Cancel button, so No is posted as well.
    post_button(window, IDNO);
  }
  return TRUE;
}

void CALLBACK on_watchdog(HWND, UINT, UINT_PTR, DWORD) {
  if (active_script) active_script->watchdog_fired = true;
  EnumThreadWindows(GetCurrentThreadId(), close_modal, 0);
}

}  // namespace

modal_script::modal_script() {
  active_script = this;
  hook = SetWindowsHookExW(WH_CBT, on_cbt, nullptr, GetCurrentThreadId());
  // A timer without a window is served by whichever message loop is running on the thread,
  // including the one inside a message box. That is why it still fires while a test is blocked
  // there.
  watchdog = SetTimer(nullptr, 0, WATCHDOG_MS, on_watchdog);
}

modal_script::~modal_script() {
  if (watchdog) KillTimer(nullptr, watchdog);
  if (hook) UnhookWindowsHookEx(hook);
  hook = nullptr;
  active_script = nullptr;
  // A dialog that nobody answered fails the test here instead of hanging the run.
  EXPECT_FALSE(watchdog_fired) << "a modal window stayed open until the watchdog closed it";
}

modal_script &modal_script::box(int button) {
  answers.push_back({modal_answer::box, button, {}});
  return *this;
}
modal_script &modal_script::choose(const std::wstring &file) {
  answers.push_back({modal_answer::choose_file, IDOK, file});
  return *this;
}
modal_script &modal_script::cancel() {
  answers.push_back({modal_answer::cancel_file, IDCANCEL, {}});
  return *this;
}

std::vector<std::wstring> modal_script::box_texts() const {
  std::vector<std::wstring> texts;
  for (const modal_seen &s : seen)
    if (!s.file_dialog) texts.push_back(s.text);
  return texts;
}

std::wstring box_text(DWORD id, ...) {
  std::vector<wchar_t> buffer(MESSAGE_BOX_CAPACITY);
  va_list inserts;
  va_start(inserts, id);
  message_format result = format_message(buffer.data(), buffer.size(), id, inserts);
  va_end(inserts);
  if (result != message_format::formatted) return L"<no message " + std::to_wstring(id) + L">";
  return buffer.data();
}

bool pump(HWND window) {
  bool quit = false;
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      quit = true;
      continue;
    }
    if (window && IsWindow(window) && handle_dialog_key(window, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return quit;
}

test_window::test_window(int dialog, kovi_service_t *service) {
  window = open_service_dialog(dialog, service);
  quit = pump(window);
}

test_window::~test_window() {
  if (window && IsWindow(window)) DestroyWindow(window);
  // Takes leftover messages, a WM_QUIT among them, off the queue so that they do not reach the
  // next test's window.
  pump(nullptr);
}

void test_window::set(int tab, int id, const std::wstring &text) const {
  SendMessageW(control(tab, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}
void test_window::set_name(const std::wstring &text) const {
  SendMessageW(main_control(IDC_NAME), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

std::wstring test_window::text(int tab, int id) const { return window_text(control(tab, id)); }
bool test_window::checked(int tab, int id) const {
  return SendMessageW(control(tab, id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}
bool test_window::enabled(int tab, int id) const { return IsWindowEnabled(control(tab, id)) != FALSE; }

void test_window::click(int tab, int id) {
  SendMessageW(control(tab, id), BM_CLICK, 0, 0);
  // pump() comes first so that it runs even when quit is already true; once set, quit stays set.
  quit = pump(window) || quit;
}
void test_window::press(int id) {
  // BM_CLICK is sent, so this returns only when the button's handler is done, including any box it
  // opened.
  SendMessageW(main_control(id), BM_CLICK, 0, 0);
  quit = pump(window) || quit;
}

void test_window::select(int tab, int id, int position) const {
  // CB_SETCURSEL does not notify the parent, so the form's handler for a changed selection does
  // not run.
  SendMessageW(control(tab, id), CB_SETCURSEL, static_cast<WPARAM>(position), 0);
}
int test_window::selection(int tab, int id) const {
  return static_cast<int>(SendMessageW(control(tab, id), CB_GETCURSEL, 0, 0));
}

void test_window::show_tab(int position) {
  SendMessageW(main_control(IDC_TABS), TCM_SETCURFOCUS, static_cast<WPARAM>(position), 0);
  quit = pump(window) || quit;
}
void test_window::click_tab(int position) {
  HWND tabs = main_control(IDC_TABS);
  RECT item = {};
  SendMessageW(tabs, TCM_GETITEMRECT, static_cast<WPARAM>(position), reinterpret_cast<LPARAM>(&item));
  LPARAM at = MAKELPARAM((item.left + item.right) / 2, (item.top + item.bottom) / 2);
  PostMessageW(tabs, WM_LBUTTONDOWN, MK_LBUTTON, at);
  PostMessageW(tabs, WM_LBUTTONUP, 0, at);
  quit = pump(window) || quit;
}

void test_window::type(WORD key, std::initializer_list<WORD> held) {
  std::vector<INPUT> inputs;
  auto add = [&](WORD virtual_key, DWORD flags) {
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtual_key;
    input.ki.dwFlags = flags;
    inputs.push_back(input);
  };
  for (WORD modifier : held) add(modifier, 0);
  add(key, 0);
  add(key, KEYEVENTF_KEYUP);
  for (auto modifier = held.end(); modifier != held.begin();) add(*--modifier, KEYEVENTF_KEYUP);
  UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  EXPECT_EQ(sent, inputs.size()) << "SendInput: " << GetLastError();
  quit = pump(window) || quit;
}

int test_window::tab_count() const {
  return static_cast<int>(SendMessageW(main_control(IDC_TABS), TCM_GETITEMCOUNT, 0, 0));
}
std::wstring test_window::tab_title(int position) const {
  wchar_t title[128] = {};
  TCITEMW item = {};
  item.mask = TCIF_TEXT;
  item.pszText = title;
  item.cchTextMax = 128;
  SendMessageW(main_control(IDC_TABS), TCM_GETITEMW, static_cast<WPARAM>(position), reinterpret_cast<LPARAM>(&item));
  return title;
}

std::wstring fresh_name(const wchar_t *prefix) { return unique_name(prefix); }

test_record named_record(const std::wstring &name) {
  test_record record(alloc_kovi_service());
  // A failed allocation gives back an empty record.
  if (record) {
    set_service_defaults(record.get());
    copy_text(record->name, SERVICE_NAME_CAPACITY, name.c_str());
  }
  return record;
}

namespace {

// A name or ordinal field of a template; ordinals of the predefined classes become their names.
const WORD *name_or_ordinal(const WORD *p, std::wstring *text) {
  static const wchar_t *const classes[] = {L"Button", L"Edit", L"Static", L"ListBox", L"ScrollBar", L"ComboBox"};
  // A field takes one of three forms. A zero word is empty and leaves the text untouched; 0xFFFF
  // is followed by an ordinal, so 0x81 gives classes[1], "Edit"; anything else is a terminated
  // string.
  if (*p == 0) return p + 1;
  if (*p == 0xFFFF) {
    WORD ordinal = p[1];
    if (text) *text = ordinal >= 0x80 && ordinal <= 0x85 ? classes[ordinal - 0x80] : std::to_wstring(ordinal);
    return p + 2;
  }
  const wchar_t *s = reinterpret_cast<const wchar_t *>(p);
  if (text) *text = s;
  return p + wcslen(s) + 1;
}

const WORD *align_dword(const WORD *p, const WORD *start) {
  // Measured from the start of the template. The position moves in two-byte words, so the
  // remainder is 0 or 2 and one word is enough: offset 46 becomes 48.
  return (reinterpret_cast<const BYTE *>(p) - reinterpret_cast<const BYTE *>(start)) % 4 ? p + 1 : p;
}

BOOL CALLBACK add_template_language(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR parameter) {
  reinterpret_cast<std::vector<LANGID> *>(parameter)->push_back(language);
  return TRUE;
}

}  // namespace

std::vector<LANGID> template_languages(int dialog) {
  std::vector<LANGID> languages;
  EnumResourceLanguagesW(GetModuleHandleW(nullptr), RT_DIALOG, MAKEINTRESOURCEW(dialog), add_template_language,
                         reinterpret_cast<LONG_PTR>(&languages));
  return languages;
}

dialog_template read_template(int dialog, LANGID language) {
  dialog_template t;
  HMODULE module = GetModuleHandleW(nullptr);
  bool stored = false;
  for (LANGID l : template_languages(dialog)) stored = stored || l == language;
  HRSRC found = stored ? FindResourceExW(module, RT_DIALOG, MAKEINTRESOURCEW(dialog), language) : nullptr;
  if (!found) return t;
  const auto *start = static_cast<const WORD *>(LockResource(LoadResource(module, found)));
  if (start[0] != 1 || start[1] != 0xFFFF) return t;
  t.found = true;
  // DLGTEMPLATEEX: version, signature, help id, extended style, style, item count, x, y, cx, cy.
  t.style = *reinterpret_cast<const DWORD *>(start + 6);
  WORD count = start[8];
  t.origin = {static_cast<SHORT>(start[9]), static_cast<SHORT>(start[10])};
  t.size = {static_cast<SHORT>(start[11]), static_cast<SHORT>(start[12])};
  const WORD *p = name_or_ordinal(start + 13, nullptr);  // menu
  p = name_or_ordinal(p, nullptr);  // window class
  p = name_or_ordinal(p, &t.caption);
  if (t.style & DS_SETFONT) {
    t.point_size = p[0];
    p = name_or_ordinal(p + 3, &t.font);  // size, weight, italic and character set
  }
  for (WORD i = 0; i < count; ++i) {
    p = align_dword(p, start);
    // DLGITEMTEMPLATEEX: help id, extended style, style, x, y, cx, cy, id, class, title, extra.
    template_item item;
    item.style = *reinterpret_cast<const DWORD *>(p + 4);
    auto x = static_cast<SHORT>(p[6]), y = static_cast<SHORT>(p[7]), cx = static_cast<SHORT>(p[8]),
         cy = static_cast<SHORT>(p[9]);
    item.place = {x, y, x + cx, y + cy};
    item.id = static_cast<int>(*reinterpret_cast<const DWORD *>(p + 10));
    p = name_or_ordinal(p + 12, &item.window_class);
    p = name_or_ordinal(p, &item.text);
    WORD extra = *p++;
    p = reinterpret_cast<const WORD *>(reinterpret_cast<const BYTE *>(p) + extra);
    t.items.push_back(item);
  }
  return t;
}

std::wstring description_of(const std::wstring &name) {
  owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  owned_service service(manager ? OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_CONFIG) : nullptr);
  DWORD needed = 0;
  if (!service) return L"<unreadable>";
  QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed + sizeof(SERVICE_DESCRIPTIONW));
  if (!QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, buffer.data(), static_cast<DWORD>(buffer.size()),
                            &needed))
    return L"<unreadable>";
  auto *description = reinterpret_cast<SERVICE_DESCRIPTIONW *>(buffer.data());
  return description->lpDescription ? description->lpDescription : L"";
}

std::wstring success_box(DWORD plain, DWORD with_note, const std::wstring &service_name, const std::wstring &account) {
  wchar_t *canonical = nullptr;
  if (canonical_username(account.c_str(), &canonical) != canonical_result::found) return L"<unknown account>";
  std::wstring name = canonical;
  heap_free(canonical);
  if (logon_right_of(name).held) return box_text(plain, service_name.c_str());
  std::wstring note = box_text(MSG_LOGON_RIGHT_GRANTED, name.c_str());
  while (!note.empty() && (note.back() == L'\r' || note.back() == L'\n')) note.pop_back();
  return box_text(with_note, service_name.c_str(), note.c_str());
}

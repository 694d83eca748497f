// Driving kovi's windows inside the test process: the window is opened on the test thread with
// the product's own open_service_dialog, its fields are set and its buttons pressed with
// messages, pending messages run through the same keyboard handling as the product's loop, and
// the message boxes and file dialogs it opens are answered from a thread hook with a script.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <deque>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "gui.h"
#include "harness/records.h"

// One modal window the hook met: a message box (its text and buttons) or an open-file dialog.
struct modal_seen {
  bool file_dialog = false;
  std::wstring text;  // a box's text as shown, or a file dialog's title
  std::wstring caption;
  bool has_no_button = false;  // Yes/No box
  bool has_icon = false;
  bool scripted = true;
};

// What to do with the next modal window.
struct modal_answer {
  enum kind_t { box, choose_file, cancel_file } kind = box;
  int button = IDOK;
  std::wstring file;
};

// Installs a WH_CBT hook on the test thread for its lifetime. Each box or file dialog that
// becomes active takes the next answer of the script; without one a box gets No or OK and a file
// dialog Cancel, and the window is recorded as unscripted. A watchdog timer closes whatever modal
// window is still open after its deadline, so that a test fails instead of hanging.
class modal_script {
public:
  modal_script();
  ~modal_script();
  modal_script(const modal_script &) = delete;
  modal_script &operator=(const modal_script &) = delete;

  modal_script &box(int button = IDOK);
  modal_script &choose(const std::wstring &file);
  modal_script &cancel();

  std::vector<modal_seen> seen;
  std::deque<modal_answer> answers;
  std::set<HWND> handled;
  bool watchdog_fired = false;

  // The box texts in the order shown.
  std::vector<std::wstring> box_texts() const;
};

// A message's text as a box shows it: formatted with its inserts, line ends as stored.
std::wstring box_text(DWORD id, ...);

// What an action's success box will say when it runs the service as `account` (as typed): the
// plain text, or the one that adds the log-on right granted when the account does not hold it yet.
// Asked before the action.
std::wstring success_box(DWORD plain, DWORD with_note, const std::wstring &service_name, const std::wstring &account);

// Runs the thread's pending messages through the window's keyboard handling, as the loop does.
// Returns true when a quit message came (the loop would have ended).
bool pump(HWND window);

// The window of the test: opened on a record, destroyed at the end with every quit message it
// left behind dropped, so that the next test's modal loops are not ended by it.
struct test_window {
  HWND window = nullptr;
  bool quit = false;
  test_window(int dialog, kovi_service_t *service);
  ~test_window();
  test_window(const test_window &) = delete;
  test_window &operator=(const test_window &) = delete;

  HWND page(int tab) const { return tab_pages[tab]; }
  HWND control(int tab, int id) const { return GetDlgItem(tab_pages[tab], id); }
  HWND main_control(int id) const { return GetDlgItem(window, id); }
  void set(int tab, int id, const std::wstring &text) const;
  void set_name(const std::wstring &text) const;
  std::wstring text(int tab, int id) const;
  bool checked(int tab, int id) const;
  bool enabled(int tab, int id) const;
  // BM_CLICK as a user's click, then the pending messages.
  void click(int tab, int id);
  void press(int id);
  void select(int tab, int id, int position) const;
  int selection(int tab, int id) const;
  // Switches tabs as a user would (TCM_SETCURFOCUS notifies the window).
  void show_tab(int position);
  // A click on a tab's title, then the pending messages.
  void click_tab(int position);
  // A key typed through the system's input queue while the modifiers are held (so that the
  // window reads Ctrl and Shift as a user's), then the pending messages.
  void type(WORD key, std::initializer_list<WORD> held = {});
  int tab_count() const;
  std::wstring tab_title(int position) const;
};

// The description the service manager holds for a service, or "<unreadable>".
std::wstring description_of(const std::wstring &name);
// A service name for this test process that no service has.
std::wstring fresh_name(const wchar_t *prefix = L"kovigui");
// An empty record for the installer or remover, carrying only a name (or none).
test_record named_record(const std::wstring &name);

// A dialog template as stored: its style and caption, and each control's id, class, style, text
// and place in dialog units.
struct template_item {
  int id = 0;
  std::wstring window_class;  // "Button", "Edit", "Static", "ListBox", "ComboBox" or the stored name
  DWORD style = 0;
  std::wstring text;
  RECT place = {};
};
struct dialog_template {
  bool found = false;
  DWORD style = 0;
  std::wstring caption, font;
  WORD point_size = 0;
  POINT origin = {};
  SIZE size = {};
  std::vector<template_item> items;
};
// The template of one language exactly (no fallback).
dialog_template read_template(int dialog, LANGID language);
// The languages a template is stored in.
std::vector<LANGID> template_languages(int dialog);

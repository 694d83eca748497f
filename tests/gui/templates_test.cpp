// The dialog templates as stored: languages, styles, control numbers and English texts, and the
// layout of every language as Wine draws it (nothing cut, nothing overlapping).
#include "gui_support.h"

#include "catalogue.h"

#include <algorithm>
#include <map>
#include <set>

namespace {

// The first tests read the dialog templates straight from the program's resources and compare them
// with a table of English values and, across languages, with each other. The layout test then
// creates real windows from the same templates, with a dialog procedure that does nothing, and
// measures texts and rectangles in pixels. Both halves walk the dialog numbers from IDD_INSTALL to
// IDD_DEPENDENCIES and must ask for English under the language it is stored in, which differs
// between dialogs. Places in the table are dialog units; those in the layout checks are pixels.
constexpr LANGID ENGLISH = 1033, NEUTRAL = 0, FRENCH = 1036, ITALIAN = 1040;
constexpr DWORD MAIN_STYLE = 0x80C800C0, PAGE_STYLE = 0x50000448;

// These pages keep their English under language 0 instead of 1033. The test is a range, so it
// depends on the order of the dialog numbers, and a page added between the two counts as neutral
// too.
bool neutral_english(int dialog) { return dialog >= IDD_IO && dialog <= IDD_ENVIRONMENT; }
LANGID english_of(int dialog) { return neutral_english(dialog) ? NEUTRAL : ENGLISH; }
// The main windows have the numbers below IDD_APPLICATION. Pages are child windows without a
// caption and must be created inside a parent.
bool is_page(int dialog) { return dialog >= IDD_APPLICATION; }

struct expected_control {
  int id;
  const wchar_t *window_class;
  const wchar_t *text;  // null: not checked (edits, lists)
  RECT place;  // all zero: not checked
  // Other bits may be set as well; only button types are compared exactly.
  DWORD style_bits;  // that must be set
};

struct expected_template {
  int dialog;
  const wchar_t *caption;
  SIZE size;
  std::vector<expected_control> controls;
  // Compared after sorting, so the order here is free, but repeats count: the shutdown page needs
  // its "ms" three times.
  std::vector<std::wstring> labels;  // the texts of the controls without a number of their own
};

// Takes a position and a size, as a resource script does, and gives edges: at(7, 7, 269, 93) is
// the rectangle from 7,7 to 276,100.
constexpr RECT at(int x, int y, int cx, int cy) { return {x, y, x + cx, y + cy}; }
// Its right edge of zero is what tells the test to skip the place.
constexpr RECT anywhere = {};
// CBS_DROPDOWNLIST is 3, the bits of CBS_SIMPLE and CBS_DROPDOWN together, so asking for its bits
// rules out both other kinds of combo box.
constexpr DWORD NUMBER = ES_NUMBER, SECRET = ES_PASSWORD, LIST = CBS_DROPDOWNLIST,
                LINES = ES_MULTILINE | ES_WANTRETURN | WS_VSCROLL;

// The table is built at the first call and lives until the program ends, so the reference stays
// valid.
const std::vector<expected_template> &english_templates() {
  static const std::vector<expected_template> templates = {
      {IDD_INSTALL,
       L"KOVI service installer",
       {286, 126},
       {{IDC_TABS, L"SysTabControl32", nullptr, at(7, 7, 269, 93), 0},
        {IDC_NAME, L"Edit", nullptr, at(64, 104, 98, 12), 0},
        {IDOK, L"Button", L"Install service", at(172, 104, 65, 14), BS_DEFPUSHBUTTON},
        {IDCANCEL, L"Button", L"Cancel", at(242, 104, 35, 14), 0}},
       {L"Service name:"}},
      {IDD_REMOVE,
       L"KOVI service remover",
       {223, 28},
       {{IDC_REMOVE, L"Button", L"Remove service", at(154, 7, 62, 14), BS_DEFPUSHBUTTON},
        {IDC_NAME, L"Edit", nullptr, at(59, 7, 87, 14), 0}},
       {L"Service name:"}},
      {IDD_EDIT,
       L"KOVI service editor",
       {286, 126},
       {{IDC_TABS, L"SysTabControl32", nullptr, at(7, 7, 269, 93), 0},
        {IDC_NAME, L"Edit", nullptr, at(64, 104, 98, 12), 0},
        {IDOK, L"Button", L"Edit service", at(172, 104, 50, 14), BS_DEFPUSHBUTTON},
        {IDCANCEL, L"Button", L"Cancel", at(227, 104, 50, 14), 0}},
       {L"Service name:"}},
      {IDD_APPLICATION,
       nullptr,
       {261, 75},
       {{IDC_PATH, L"Edit", nullptr, at(70, 16, 167, 12), 0},
        {IDC_BROWSE, L"Button", L"...", anywhere, 0},
        {IDC_DIR, L"Edit", nullptr, at(70, 32, 167, 12), 0},
        {IDC_BROWSE_DIR, L"Button", L"...", anywhere, 0},
        {IDC_ARGUMENTS, L"Edit", nullptr, at(70, 48, 184, 12), 0}},
       {L"Application", L"Path:", L"Startup directory:", L"Arguments:"}},
      {IDD_NATIVE,
       nullptr,
       {261, 75},
       {{IDC_PATH, L"Edit", nullptr, at(70, 16, 184, 12), 0}},
       {L"Service", L"Image path:"}},
      {IDD_DETAILS,
       nullptr,
       {261, 75},
       {{IDC_DISPLAYNAME, L"Edit", nullptr, at(70, 16, 184, 12), 0},
        {IDC_DESCRIPTION, L"Edit", nullptr, at(70, 32, 184, 22), 0},
        {IDC_STARTUP, L"ComboBox", nullptr, at(70, 58, 100, 120), LIST}},
       {L"Details", L"Display name:", L"Description:", L"Startup type:"}},
      {IDD_LOGON,
       nullptr,
       {261, 75},
       {{IDC_LOCALSYSTEM, L"Button", L"Local System account", anywhere, BS_AUTORADIOBUTTON},
        {IDC_INTERACT, L"Button", L"Allow service to interact with desktop", anywhere, BS_AUTOCHECKBOX},
        {IDC_ACCOUNT, L"Button", L"This account:", anywhere, BS_AUTORADIOBUTTON},
        {IDC_USERNAME, L"Edit", nullptr, anywhere, 0},
        {IDC_PASSWORD1, L"Edit", nullptr, anywhere, SECRET},
        {IDC_PASSWORD2, L"Edit", nullptr, anywhere, SECRET}},
       {L"Log on as", L"Password:", L"Confirm:"}},
      {IDD_DEPENDENCIES,
       nullptr,
       {261, 75},
       {{IDC_DEPENDENCIES, L"Edit", nullptr, at(13, 18, 238, 48), LINES}},
       {L"This service depends on the following system components"}},
      // The CPU list stands four units higher than 161,31 so that its four rows end inside the page.
      {IDD_PROCESS,
       nullptr,
       {261, 75},
       {{IDC_PRIORITY, L"ComboBox", nullptr, anywhere, LIST},
        {IDC_AFFINITY_ALL, L"Button", L"All processors", anywhere, BS_AUTOCHECKBOX},
        {IDC_AFFINITY, L"ListBox", nullptr, at(161, 27, 88, 48), LBS_MULTICOLUMN | LBS_EXTENDEDSEL | LBS_NOTIFY},
        {IDC_CONSOLE, L"Button", L"Console window", anywhere, BS_AUTOCHECKBOX}},
       {L"Process", L"Priority:", L"Affinity:", L"CPUs:"}},
      {IDD_SHUTDOWN,
       nullptr,
       {261, 75},
       {{IDC_METHOD_CONSOLE, L"Button", L"Generate Control-C", anywhere, BS_AUTOCHECKBOX},
        {IDC_KILL_CONSOLE, L"Edit", nullptr, anywhere, NUMBER},
        {IDC_METHOD_WINDOW, L"Button", L"Send WM_CLOSE to windows", anywhere, BS_AUTOCHECKBOX},
        {IDC_KILL_WINDOW, L"Edit", nullptr, anywhere, NUMBER},
        {IDC_METHOD_THREADS, L"Button", L"Post WM_QUIT to threads", anywhere, BS_AUTOCHECKBOX},
        {IDC_KILL_THREADS, L"Edit", nullptr, anywhere, NUMBER},
        {IDC_METHOD_TERMINATE, L"Button", L"Terminate process", anywhere, BS_AUTOCHECKBOX}},
       {L"Shutdown", L"Timeout:", L"ms", L"Timeout:", L"ms", L"Timeout:", L"ms"}},
      {IDD_APPEXIT,
       nullptr,
       {261, 75},
       {{IDC_THROTTLE, L"Edit", nullptr, anywhere, NUMBER},
        {IDC_APPEXIT, L"ComboBox", nullptr, anywhere, LIST},
        {IDC_RESTART_DELAY, L"Edit", nullptr, anywhere, NUMBER}},
       {L"Throttling", L"Delay restart if application runs for less than", L"ms", L"Restart",
        L"Action to take when application exits\nother than in response to a controlled\nservice shutdown:",
        L"Delay restart by", L"ms"}},
      {IDD_IO,
       nullptr,
       {261, 75},
       {{IDC_STDIN, L"Edit", nullptr, anywhere, 0},
        {IDC_BROWSE_STDIN, L"Button", L"...", anywhere, 0},
        {IDC_STDOUT, L"Edit", nullptr, anywhere, 0},
        {IDC_BROWSE_STDOUT, L"Button", L"...", anywhere, 0},
        {IDC_STDERR, L"Edit", nullptr, anywhere, 0},
        {IDC_BROWSE_STDERR, L"Button", L"...", anywhere, 0}},
       {L"I/O redirection", L"Input (stdin):", L"Output (stdout):", L"Error (stderr):"}},
      {IDD_ROTATION,
       nullptr,
       {261, 75},
       {{IDC_REPLACE_FILES, L"Button", L"Replace existing Output and/or Error files", anywhere, BS_AUTOCHECKBOX},
        {IDC_ROTATE, L"Button", L"Rotate files", anywhere, BS_AUTOCHECKBOX},
        {IDC_ROTATE_ONLINE, L"Button", L"Rotate while service is running", anywhere, BS_AUTOCHECKBOX},
        {IDC_ROTATE_SECONDS, L"Edit", nullptr, anywhere, NUMBER},
        {IDC_ROTATE_BYTES_LOW, L"Edit", nullptr, anywhere, NUMBER}},
       {L"File rotation", L"Restrict rotation to files older than", L"seconds",
        L"Restrict rotation to files bigger than", L"bytes"}},
      {IDD_ENVIRONMENT,
       nullptr,
       {261, 75},
       {{IDC_ENVIRONMENT, L"Edit", nullptr, at(13, 18, 238, 36), LINES},
        {IDC_ENVIRONMENT_REPLACE, L"Button", L"Replace default environment (srvany compatible)", anywhere,
         BS_AUTOCHECKBOX}},
       {L"Environment variables"}},
  };
  return templates;
}

// Gives null when the template has no such control. Not meant for IDC_LABEL, which many controls
// share and of which only the first would be found.
const template_item *item_with_id(const dialog_template &t, int id) {
  for (const template_item &item : t.items)
    if (item.id == id) return &item;
  return nullptr;
}

// Labels share one number and cannot be looked up singly, so their texts are compared as a sorted
// list.
std::vector<std::wstring> label_texts(const dialog_template &t) {
  std::vector<std::wstring> texts;
  for (const template_item &item : t.items)
    if (item.id == IDC_LABEL) texts.push_back(item.text);
  std::sort(texts.begin(), texts.end());
  return texts;
}

}  // namespace

TEST(dialog_templates, exist_in_english_french_and_italian_with_pages_108_to_112_neutral) {
  for (int dialog = IDD_INSTALL; dialog <= IDD_DEPENDENCIES; ++dialog) {
    std::vector<LANGID> languages = template_languages(dialog);
    std::sort(languages.begin(), languages.end());
    // Both lists are sorted, so the order in which the resources are listed does not matter, while
    // a missing or additional language fails. A neutral page gives 0, 1036, 1040.
    std::vector<LANGID> expected = {english_of(dialog), FRENCH, ITALIAN};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(languages, expected) << dialog;
  }
}

TEST(dialog_templates, keep_their_styles_font_and_control_numbers_in_every_language) {
  for (int dialog = IDD_INSTALL; dialog <= IDD_DEPENDENCIES; ++dialog) {
    // The English template is the reference for the others. The loop below also compares it with
    // itself, which checks its style, font and size by the same lines.
    dialog_template english = read_template(dialog, english_of(dialog));
    ASSERT_TRUE(english.found) << dialog;
    for (LANGID language : {english_of(dialog), FRENCH, ITALIAN}) {
      dialog_template t = read_template(dialog, language);
      ASSERT_TRUE(t.found) << dialog << " " << language;
      // The whole value is compared, so one bit added or lost in a single translation shows.
      EXPECT_EQ(t.style, is_page(dialog) ? PAGE_STYLE : MAIN_STYLE) << dialog << " " << language;
      EXPECT_EQ(t.font, L"MS Sans Serif") << dialog;
      EXPECT_EQ(t.point_size, 8) << dialog;
      // All pages take the same place, so that one can stand in for another inside the tab
      // control. In the English installer that control reaches from 7,7 to 276,100 and a page from
      // 9,20 to 270,95.
      if (is_page(dialog)) {
        EXPECT_EQ(t.origin.x, 9) << dialog;
        EXPECT_EQ(t.origin.y, 20) << dialog;
        EXPECT_EQ(t.size.cx, 261) << dialog;
        EXPECT_EQ(t.size.cy, 75) << dialog;
      } else {
        EXPECT_FALSE(t.caption.empty()) << dialog;
        // The translated installer and editor are 282 units wide against 286 in English; the
        // remover's width is left out.
        if (language != english_of(dialog) && dialog != IDD_REMOVE) { EXPECT_EQ(t.size.cx, 282) << dialog; }
      }
      // Keyed by control number, so the order of the controls may differ between languages. Labels
      // are left out because they would overwrite each other under their shared number.
      std::map<int, std::pair<std::wstring, DWORD>> ids, english_ids;
      for (const template_item &item : t.items)
        if (item.id != IDC_LABEL) ids[item.id] = {item.window_class, item.style};
      for (const template_item &item : english.items)
        if (item.id != IDC_LABEL) english_ids[item.id] = {item.window_class, item.style};
      EXPECT_EQ(ids, english_ids) << dialog << " " << language;
      // The maps say nothing about labels and merge controls with equal numbers; the count catches
      // a translation that lost or gained one.
      EXPECT_EQ(t.items.size(), english.items.size()) << dialog << " " << language;
    }
  }
}

TEST(dialog_templates, hold_the_english_texts_places_and_styles) {
  for (const expected_template &e : english_templates()) {
    dialog_template t = read_template(e.dialog, english_of(e.dialog));
    ASSERT_TRUE(t.found) << e.dialog;
    if (e.caption) { EXPECT_EQ(t.caption, e.caption); }
    EXPECT_EQ(t.size.cx, e.size.cx) << e.dialog;
    EXPECT_EQ(t.size.cy, e.size.cy) << e.dialog;
    for (const expected_control &c : e.controls) {
      const template_item *item = item_with_id(t, c.id);
      ASSERT_NE(item, nullptr) << e.dialog << " " << c.id;
      EXPECT_TRUE(names_equal(item->window_class.c_str(), c.window_class)) << c.id << " " << utf8(item->window_class);
      if (c.text) { EXPECT_EQ(item->text, c.text) << c.id; }
      // A real place has a right edge above zero, so this skips only the entries marked anywhere.
      if (c.place.right) {
        EXPECT_EQ(item->place.left, c.place.left) << c.id;
        EXPECT_EQ(item->place.top, c.place.top) << c.id;
        EXPECT_EQ(item->place.right, c.place.right) << c.id;
        EXPECT_EQ(item->place.bottom, c.place.bottom) << c.id;
      }
      EXPECT_EQ(item->style & c.style_bits, c.style_bits) << c.id;
      if (c.style_bits == BS_DEFPUSHBUTTON || c.style_bits == BS_AUTOCHECKBOX || c.style_bits == BS_AUTORADIOBUTTON) {
        // Button types are numbers, not flags, so the bit test above is too weak for them: a group
        // box is 7 and contains all the bits of an automatic check box, 3. The masked type must
        // therefore be equal.
        EXPECT_EQ(item->style & BS_TYPEMASK, c.style_bits) << c.id;
      }
    }
    // The table is constant, so a copy is sorted to match the order label_texts gives.
    std::vector<std::wstring> labels = e.labels;
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(label_texts(t), labels) << e.dialog;
    // One group box per page, two on the exit actions page.
    if (is_page(e.dialog)) {
      size_t groups = static_cast<size_t>(std::count_if(t.items.begin(), t.items.end(), [](const template_item &item) {
        return names_equal(item.window_class.c_str(), L"Button") && (item.style & BS_TYPEMASK) == BS_GROUPBOX;
      }));
      EXPECT_EQ(groups, e.dialog == IDD_APPEXIT ? 2u : 1u) << e.dialog;
    }
  }
  // The tab control takes no tab stop, so that the focus starts on the service name.
  const template_item *tabs = item_with_id(read_template(IDD_INSTALL, ENGLISH), IDC_TABS);
  ASSERT_NE(tabs, nullptr);
  EXPECT_FALSE(tabs->style & WS_TABSTOP);
}

namespace {

// Returning FALSE leaves every message to the dialog manager. None of the program's own code
// fills, moves or hides a control, so what is measured is the template alone.
INT_PTR CALLBACK passive(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// Looks the template up by language and creates the window from memory, because creating it by
// number would let the system choose the language. Returns null if the template is not found. The
// loaded resource belongs to the module and needs no release.
HWND create_in(int dialog, LANGID language, HWND parent) {
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceExW(module, RT_DIALOG, MAKEINTRESOURCEW(dialog), language);
  if (!found) return nullptr;
  return CreateDialogIndirectParamW(module, static_cast<const DLGTEMPLATE *>(LockResource(LoadResource(module, found))),
                                    parent, passive, 0);
}

// Measures without drawing. The control's own font has to be selected first, or the result would
// be for the device context's default font, and the old one is put back before the context is
// released. DT_NOPREFIX makes an ampersand count as a visible character.
SIZE text_extent(HWND control, const std::wstring &text, UINT flags) {
  HDC dc = GetDC(control);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
  RECT r = {};
  DrawTextW(dc, text.c_str(), -1, &r, DT_CALCRECT | DT_NOPREFIX | flags);
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return {r.right, r.bottom};
}

// The passive procedure leaves the combo boxes empty, so the entries they would hold are measured
// from the message catalogue. A combo box not named here gets an empty list and is not checked.
std::vector<DWORD> list_messages(int id) {
  switch (id) {
    case IDC_STARTUP: return {MSG_START_AUTOMATIC, MSG_START_DELAYED, MSG_START_MANUAL, MSG_START_DISABLED};
    case IDC_PRIORITY:
      return {MSG_PRIORITY_REALTIME, MSG_PRIORITY_HIGH,         MSG_PRIORITY_ABOVE_NORMAL,
              MSG_PRIORITY_NORMAL,   MSG_PRIORITY_BELOW_NORMAL, MSG_PRIORITY_LOW};
    case IDC_APPEXIT: return {MSG_EXIT_RESTART, MSG_EXIT_IGNORE, MSG_EXIT_STOP, MSG_EXIT_SUICIDE};
    default: return {};
  }
}

struct placed {
  HWND window;
  int id;
  std::wstring window_class, text;
  DWORD style;
  // In pixels, relative to the dialog's client area, so that controls can be compared with each
  // other and with the window.
  RECT rect;
};

// What a control needs beyond its text: a check box's box, a button's frame, a group box's corners.
int frame_width(const placed &c) {
  // The type bits mean something only for buttons; other classes leave on the next line with no
  // frame at all.
  DWORD type = c.style & BS_TYPEMASK;
  if (c.window_class != L"Button") return 0;
  if (type == BS_GROUPBOX) return 16;
  // The box itself plus four pixels between it and the text.
  if (type == BS_AUTOCHECKBOX || type == BS_AUTORADIOBUTTON || type == BS_CHECKBOX || type == BS_RADIOBUTTON)
    return GetSystemMetrics(SM_CXMENUCHECK) + 4;
  return 8;
}

// Collects the direct children first, then checks each one against the window and its own text,
// and last compares them in pairs. The checks are EXPECTs except for a missing catalogue text, so
// one run reports all the badly placed controls of a dialog.
void check_layout(HWND dialog, int id, LANGID language) {
  std::vector<placed> controls;
  for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    placed c = {child, GetDlgCtrlID(child)};
    wchar_t buffer[512] = {};
    GetClassNameW(child, buffer, 512);
    c.window_class = buffer;
    GetWindowTextW(child, buffer, 512);
    c.text = buffer;
    c.style = static_cast<DWORD>(GetWindowLongW(child, GWL_STYLE));
    GetWindowRect(child, &c.rect);
    // Passing the rectangle as two points turns both corners from screen into client coordinates.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT *>(&c.rect), 2);
    controls.push_back(c);
  }
  RECT client;
  GetClientRect(dialog, &client);
  for (const placed &c : controls) {
    std::string where = std::to_string(id) + "/" + std::to_string(language) + " control " + std::to_string(c.id) +
        " \"" + utf8(c.text) + "\"";
    // The client area leaves out the control's border, so this is the room the text really has.
    RECT inside;
    GetClientRect(c.window, &inside);
    EXPECT_TRUE(c.rect.left >= 0 && c.rect.top >= 0 && c.rect.right <= client.right && c.rect.bottom <= client.bottom)
        << where << " leaves the window";
    if (c.window_class == L"Static" || c.window_class == L"Button") {
      // A label may hold line breaks, like the three-line one on the exit actions page, so it is
      // measured line by line, and its height matters too. A button's text is one line.
      SIZE need = text_extent(c.window, c.text, c.window_class == L"Static" ? 0 : DT_SINGLELINE);
      EXPECT_LE(need.cx + frame_width(c), inside.right) << where << " is cut";
      if (c.window_class == L"Static") { EXPECT_LE(need.cy, inside.bottom) << where << " is cut at the bottom"; }
    }
    if (c.window_class == L"ComboBox") {
      // GetComboBoxInfo needs the structure's size filled in beforehand.
      COMBOBOXINFO info = {sizeof info};
      GetComboBoxInfo(c.window, &info);
      for (DWORD message : list_messages(c.id)) {
        // Neutral pages arrive with language 0, and their entries are looked up as English.
        message_text entry = load_message_text_in(message, language ? language : ENGLISH);
        ASSERT_TRUE(entry) << where;
        SIZE need = text_extent(c.window, entry.get(), DT_SINGLELINE);
        // The item rectangle excludes the drop-down arrow; two pixels are kept free beside the
        // text.
        EXPECT_LE(need.cx + 2, info.rcItem.right - info.rcItem.left) << where << " cuts " << utf8(entry.get());
      }
    }
  }
  auto is_group = [](const placed &c) { return c.window_class == L"Button" && (c.style & BS_TYPEMASK) == BS_GROUPBOX; };
  for (size_t i = 0; i < controls.size(); ++i) {
    // Starting after i compares each pair once and never a control with itself.
    for (size_t j = i + 1; j < controls.size(); ++j) {
      if (is_group(controls[i]) || is_group(controls[j])) continue;
      // Pages lie on top of the tab control, and group boxes surround other controls, so overlaps
      // with either are expected.
      if (controls[i].window_class == WC_TABCONTROLW || controls[j].window_class == WC_TABCONTROLW) continue;
      RECT overlap;
      // Controls that merely touch pass, since a right or bottom edge lies just outside its
      // rectangle and the intersection is empty.
      EXPECT_FALSE(IntersectRect(&overlap, &controls[i].rect, &controls[j].rect))
          << id << "/" << language << ": " << controls[i].id << " \"" << utf8(controls[i].text) << "\" overlaps "
          << controls[j].id << " \"" << utf8(controls[j].text) << "\"";
    }
    // Every control of a page sits inside a group box.
    if (id >= IDD_APPLICATION && !is_group(controls[i])) {
      bool framed = false;
      for (const placed &g : controls) {
        RECT overlap;
        // A control is inside a box exactly when their intersection is the control's whole
        // rectangle; one that sticks out by a pixel gives a smaller one. One enclosing box is
        // enough.
        framed = framed ||
            (is_group(g) && IntersectRect(&overlap, &g.rect, &controls[i].rect) &&
             EqualRect(&overlap, &controls[i].rect));
      }
      EXPECT_TRUE(framed) << id << "/" << language << ": " << controls[i].id << " outside its group box";
    }
  }
}

}  // namespace

// Wine's bitmap "MS Sans Serif" measures as Windows' does (6 by 13 base units); with another font
// the measures below say nothing about Windows.
TEST(dialog_layout, cuts_no_text_and_overlaps_nothing_in_any_language) {
  // The tab control's window class must be registered first, or creating the installer and editor
  // windows fails.
  INITCOMMONCONTROLSEX classes = {sizeof classes, ICC_TAB_CLASSES};
  InitCommonControlsEx(&classes);
  for (LANGID language : {ENGLISH, FRENCH, ITALIAN}) {
    // Besides being checked itself, this window is the parent in which the pages of the same
    // language are created.
    HWND main_window = create_in(IDD_INSTALL, language, nullptr);
    ASSERT_NE(main_window, nullptr);
    for (int dialog = IDD_INSTALL; dialog <= IDD_DEPENDENCIES; ++dialog) {
      // Turns the language under test into the one the dialog is stored under: English becomes 0
      // for the neutral pages and stays 1033 for the others.
      LANGID stored = language == ENGLISH ? english_of(dialog) : language;
      HWND window =
          dialog == IDD_INSTALL ? main_window : create_in(dialog, stored, is_page(dialog) ? main_window : nullptr);
      ASSERT_NE(window, nullptr) << dialog;
      check_layout(window, dialog, stored);
      // Each page goes before the next is made, while the main window must outlast them all. It is
      // checked in the first round, when it has no page among its children yet; a page would be
      // taken for one of its controls.
      if (window != main_window) DestroyWindow(window);
    }
    DestroyWindow(main_window);
  }
}

#include "gui.h"

namespace {

// More than the three languages the templates come in.
constexpr size_t TEMPLATE_LANGUAGES_MAX = 16;

struct language_list {
  LANGID languages[TEMPLATE_LANGUAGES_MAX];
  size_t count;
};

BOOL CALLBACK add_language(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR parameter) {
  auto *list = reinterpret_cast<language_list *>(parameter);
  if (list->count < TEMPLATE_LANGUAGES_MAX) list->languages[list->count++] = language;
  return TRUE;
}

}  // namespace

LANGID template_language(LANGID user, const LANGID *available, size_t count) {
  if (!count) return user;
  for (size_t i = 0; i < count; ++i)
    if (available[i] == user) return user;
  // A French-Canadian or Swiss-Italian user reads French or Italian, not the neutral English.
  LANGID primary_default = MAKELANGID(PRIMARYLANGID(user), SUBLANG_DEFAULT);
  const LANGID *same_primary = nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (available[i] == primary_default) return primary_default;
    if (!same_primary && PRIMARYLANGID(available[i]) == PRIMARYLANGID(user) && PRIMARYLANGID(user) != LANG_NEUTRAL)
      same_primary = &available[i];
  }
  if (same_primary) return *same_primary;
  for (size_t i = 0; i < count; ++i)
    if (available[i] == MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL)) return available[i];
  for (size_t i = 0; i < count; ++i)
    if (available[i] == MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)) return available[i];
  return available[0];
}

// FindResourceEx alone would hand a French-Canadian user the neutral English of pages 108 to 112
// (it falls back to neutral entries by itself) and English for the rest (it does not look for
// other French entries), so the language is chosen from the template's own list first.
HWND create_dialog(int template_id, HWND parent, DLGPROC procedure, LPARAM parameter) {
  HMODULE module = GetModuleHandleW(nullptr);
  language_list list = {};
  EnumResourceLanguagesW(module, RT_DIALOG, MAKEINTRESOURCEW(template_id), add_language,
                         reinterpret_cast<LONG_PTR>(&list));
  LANGID language = template_language(GetUserDefaultLangID(), list.languages, list.count);
  HRSRC found = FindResourceExW(module, RT_DIALOG, MAKEINTRESOURCEW(template_id), language);
  if (!found && GetLastError() == ERROR_RESOURCE_LANG_NOT_FOUND)
    found =
        FindResourceExW(module, RT_DIALOG, MAKEINTRESOURCEW(template_id), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
  if (!found) return nullptr;
  HGLOBAL loaded = LoadResource(module, found);
  if (!loaded) return nullptr;
  auto *dialog_template = static_cast<const DLGTEMPLATE *>(LockResource(loaded));
  if (!dialog_template) return nullptr;
  return CreateDialogIndirectParamW(module, dialog_template, parent, procedure, parameter);
}

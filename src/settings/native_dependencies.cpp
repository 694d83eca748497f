#include "settings.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>

namespace {

// The service's dependencies of one kind, one per line; a service with none of that kind reads as
// no text (an empty line).
setting_result get_dependencies(const wchar_t *service_name, SC_HANDLE service, const wchar_t *setting_name,
                                value_t *value, DWORD selector) {
  value->string = nullptr;
  if (!service) return SETTING_FAILED;
  wchar_t *list = nullptr;
  DWORD length = 0;
  if (get_service_dependencies(service_name, service, &list, &length, selector) != config_read::read)
    return SETTING_FAILED;
  heap_ptr<wchar_t> owned_list(list);
  if (!list) return SETTING_DEFAULT;
  wchar_t *text = nullptr;
  DWORD text_length = 0;
  if (list_to_text(list, length, &text, &text_length) != list_conversion::converted) return SETTING_FAILED;
  heap_ptr<wchar_t> owned_text(text);
  return value_from_string(setting_name, value, text);
}

// The same list with a "+" before every entry that lacks one, as a new heap list. Null when out
// of memory.
wchar_t *as_groups(const wchar_t *list, DWORD length) {
  size_t missing = 0;
  for (const wchar_t *entry = list; *entry; entry = next_list_entry(entry))
    if (entry[0] != L'+') ++missing;
  auto *groups = static_cast<wchar_t *>(heap_alloc_zero((length + missing + 1) * sizeof(wchar_t)));
  if (!groups) return nullptr;
  wchar_t *out = groups;
  for (const wchar_t *entry = list; *entry; entry = next_list_entry(entry)) {
    if (entry[0] != L'+') *out++ = L'+';
    size_t characters = wcslen(entry) + 1;
    wmemcpy(out, entry, characters);
    out += characters;
  }
  return groups;
}

// The kept list (without its final null) followed by the given one, as a new heap list; the
// given one alone when nothing is kept. Null when out of memory.
wchar_t *joined_lists(const wchar_t *kept, DWORD kept_length, const wchar_t *given) {
  // A list of at least one entry has a character, its null and the final null.
  DWORD kept_characters = kept && kept_length >= 3 ? kept_length - 1 : 0;
  size_t given_length = list_length(given);
  auto *full = static_cast<wchar_t *>(heap_alloc_zero((kept_characters + given_length + 1) * sizeof(wchar_t)));
  if (!full) return nullptr;
  if (kept_characters) wmemcpy(full, kept, kept_characters);
  wmemcpy(full + kept_characters, given, given_length);
  return full;
}

// Writes the whole dependency list anew: the entries of the kind not being set stay, those of the
// kind being set become the value's lines (none for a reset). Groups get their "+" when typed
// without it.
setting_result set_dependencies(const wchar_t *service_name, SC_HANDLE service, value_t *value, bool groups,
                                const wchar_t *function) {
  if (!service) return SETTING_FAILED;
  wchar_t *kept = nullptr;
  DWORD kept_length = 0;
  if (get_service_dependencies(service_name, service, &kept, &kept_length,
                               groups ? DEPENDENCY_SERVICES : DEPENDENCY_GROUPS) != config_read::read)
    return SETTING_FAILED;
  heap_ptr<wchar_t> owned_kept(kept);

  if (!value->string || !*value->string)
    return write_dependencies(service, kept) == dependencies_write::written ? SETTING_DEFAULT : SETTING_FAILED;
  wchar_t *given = nullptr;
  DWORD given_length = 0;
  if (text_to_list(value->string, static_cast<DWORD>(wcslen(value->string)), &given, &given_length) !=
      list_conversion::converted)
    return SETTING_FAILED;
  heap_ptr<wchar_t> owned_given(given);
  if (groups) {
    owned_given.reset(as_groups(given, given_length));
    if (!owned_given) {
      write_message(stderr, MSG_OUT_OF_MEMORY, L"canon", function);
      return SETTING_FAILED;
    }
  }
  heap_ptr<wchar_t> full(joined_lists(kept, kept_length, owned_given.get()));
  if (!full) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"dependencies", function);
    return SETTING_FAILED;
  }
  return set_service_dependencies(service_name, service, full.get()) != dependencies_write::written ? SETTING_FAILED
                                                                                                    : SETTING_VALUE;
}

}  // namespace

setting_result native_set_dependongroup(const wchar_t *service_name, void *target, const wchar_t *, setting_default_t,
                                        value_t *value, const wchar_t *) {
  return set_dependencies(service_name, static_cast<SC_HANDLE>(target), value, true, L"native_set_dependongroup");
}

setting_result native_get_dependongroup(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                        setting_default_t, value_t *value, const wchar_t *) {
  return get_dependencies(service_name, static_cast<SC_HANDLE>(target), setting_name, value, DEPENDENCY_GROUPS);
}

// Services are taken as typed: an entry with a leading "+" is a group for the check.
setting_result native_set_dependonservice(const wchar_t *service_name, void *target, const wchar_t *, setting_default_t,
                                          value_t *value, const wchar_t *) {
  return set_dependencies(service_name, static_cast<SC_HANDLE>(target), value, false, L"native_set_dependonservice");
}

setting_result native_get_dependonservice(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                          setting_default_t, value_t *value, const wchar_t *) {
  return get_dependencies(service_name, static_cast<SC_HANDLE>(target), setting_name, value, DEPENDENCY_SERVICES);
}

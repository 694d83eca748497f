#include "settings.h"
#include "owned.h"
#include "catalogue.h"

namespace {

constexpr wchar_t ALL_PROCESSORS[] = L"All";

// The processors this system has, all 64 when the mask can't be read.
ULONGLONG system_affinity() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return ~0ULL;
  return system_mask;
}

// The notice for processors the system lacks: what was typed, what the system has and what the
// application will really get. Nothing is printed when a list can't be made.
void notice_missing_processors(const wchar_t *typed, ULONGLONG requested) {
  ULONGLONG available = system_affinity();
  ULONGLONG effective = requested & available;
  if (!effective) effective = available;
  if (effective == requested) return;
  wchar_t *available_list = nullptr, *effective_list = nullptr;
  bool converted = mask_to_list(available, &available_list) == affinity_conversion::converted;
  converted = mask_to_list(effective, &effective_list) == affinity_conversion::converted && converted;
  heap_ptr<wchar_t> owned_available(available_list), owned_effective(effective_list);
  if (!converted || !available_list || !effective_list) return;
  write_message(stderr, MSG_AFFINITY_NOT_APPROPRIATE, typed, available_list, effective_list);
}

}  // namespace

// The list is stored in its canonical form, also when it names processors this system lacks
// (the service may move to a bigger machine); a notice says what it will get here.
setting_result setting_set_affinity(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                    setting_default_t, value_t *value, const wchar_t *) {
  HKEY key = static_cast<HKEY>(target);
  if (!key) return SETTING_FAILED;
  const wchar_t *typed = value->string;
  if (is_default_word(typed) || names_equal(typed, ALL_PROCESSORS))
    return remove_setting_value(service_name, key, setting_name);
  ULONGLONG mask = 0;
  if (list_to_mask(typed, &mask) != affinity_conversion::converted) {
    write_message(stderr, MSG_AFFINITY_INVALID, typed, processor_count() - 1);
    return SETTING_FAILED;
  }
  // A list always names a processor (an empty text was the default word); no mask is no limit.
  if (!mask) return remove_setting_value(service_name, key, setting_name);
  // Without the canonical form the list is stored as typed.
  wchar_t *canonical = nullptr;
  static_cast<void>(mask_to_list(mask, &canonical));
  heap_ptr<wchar_t> owned_canonical(canonical);
  notice_missing_processors(typed, mask);
  return set_string(key, setting_name, canonical ? canonical : typed) != value_write::written ? SETTING_FAILED
                                                                                              : SETTING_VALUE;
}

// Shown in canonical form, whatever form was stored by hand; no value is "All".
setting_result setting_get_affinity(const wchar_t *, void *target, const wchar_t *setting_name, setting_default_t,
                                    value_t *value, const wchar_t *) {
  HKEY key = static_cast<HKEY>(target);
  if (!key) return SETTING_FAILED;
  DWORD type = REG_NONE, bytes = 0;
  LONG error = RegQueryValueExW(key, setting_name, nullptr, &type, nullptr, &bytes);
  if (error == ERROR_FILE_NOT_FOUND)
    return value_from_string(setting_name, value, ALL_PROCESSORS) == SETTING_FAILED ? SETTING_FAILED : SETTING_DEFAULT;
  if (error != ERROR_SUCCESS || type != REG_SZ) return SETTING_FAILED;
  // Room for the stored characters and a terminator they may lack.
  size_t capacity = bytes / sizeof(wchar_t) + 1;
  heap_ptr<wchar_t> stored(static_cast<wchar_t *>(heap_alloc_zero(capacity * sizeof(wchar_t))));
  if (!stored) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"affinity", L"setting_get_affinity");
    return SETTING_FAILED;
  }
  if (get_string(key, setting_name, stored.get(), capacity, false, false, true) != string_read::read)
    return SETTING_FAILED;
  ULONGLONG mask = 0;
  if (list_to_mask(stored.get(), &mask) != affinity_conversion::converted) {
    write_message(stderr, MSG_AFFINITY_INVALID, stored.get(), processor_count() - 1);
    return SETTING_FAILED;
  }
  wchar_t *canonical = nullptr;
  if (mask_to_list(mask, &canonical) != affinity_conversion::converted) return SETTING_FAILED;
  heap_ptr<wchar_t> owned_canonical(canonical);
  return value_from_string(setting_name, value, canonical);
}

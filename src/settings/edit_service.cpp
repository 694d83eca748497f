#include "entry/entry.h"
#include "settings/settings.h"

int edit_service(int, wchar_t **argv) {
  (void)argv;
  return verb_not_available(L"kovi edit");
}

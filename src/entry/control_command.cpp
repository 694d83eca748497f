/*
 * Ignores its arguments and answers every control verb through verb_not_available.
 */
#include "entry/entry.h"

int control_command(DWORD, int, wchar_t **) { return verb_not_available(L"kovi"); }

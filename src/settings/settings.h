// The get/set/reset command, the editor entry and their setting handlers.
#pragma once

#include <windows.h>

// --- edit_service.cpp
// argv[0] is the verb (edit, get, set, reset or unset).
int edit_service(int argc, wchar_t **argv);

// --- affinity.cpp
// Results: 0 converted; 1 no mask output; 2 a processor above 63; 3 bad syntax; 4 a number that
// can't be read. A null text gives the empty mask.
int list_to_mask(const wchar_t *text, ULONGLONG *mask);
// Results: 0 converted (mask 0 gives a null text); 1 no text output; 3 or 4 formatting failed.
// The text is a new zero-filled heap block released by the caller.
int mask_to_list(ULONGLONG mask, wchar_t **text);
int processor_count();

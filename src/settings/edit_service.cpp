#include "entry/entry.h"
#include "settings/settings.h"

// The settings command and the editor are not part of this build: the verb says so and fails.
int edit_service(int argc, wchar_t **argv) { return verb_not_available(argc > 0 ? argv[0] : L"edit"); }

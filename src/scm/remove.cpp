#include "entry/entry.h"
#include "scm/scm.h"

int pre_remove_service(int, wchar_t **) { return verb_not_available(L"kovi remove"); }

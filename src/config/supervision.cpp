#include "config.h"

#include <cwchar>
#include <cwctype>
#include <iterator>

namespace {

bool starts_with_scheme(const wchar_t *text, const wchar_t *scheme) {
  return wcslen(text) >= wcslen(scheme) && names_equal_span(text, wcslen(scheme), scheme);
}

// A port of 1 to 65535 in decimal digits alone, ending at `end`.
bool parse_port(const wchar_t *text, const wchar_t *end, DWORD *port) {
  if (text == end || end - text > 5) return false;
  DWORD value = 0;
  for (const wchar_t *c = text; c < end; ++c) {
    if (*c < L'0' || *c > L'9') return false;
    value = value * 10 + static_cast<DWORD>(*c - L'0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

// host[:port] up to the first '/' (or the end): Results true when it parsed; `need_port` refuses a
// missing port, otherwise `port` keeps what the caller put there.
bool parse_authority(const wchar_t *text, bool need_port, health_target *target, const wchar_t **rest) {
  const wchar_t *end = wcschr(text, L'/');
  if (!end) end = text + wcslen(text);
  const wchar_t *host_end = nullptr;
  const wchar_t *colon = nullptr;
  const wchar_t *host = text;
  if (*text == L'[') {
    const wchar_t *close = wmemchr(text, L']', static_cast<size_t>(end - text));
    if (!close) return false;
    host = text + 1;
    host_end = close;
    if (close + 1 < end) {
      if (close[1] != L':') return false;
      colon = close + 1;
    }
  } else {
    colon = wmemchr(text, L':', static_cast<size_t>(end - text));
    host_end = colon ? colon : end;
  }
  size_t length = static_cast<size_t>(host_end - host);
  if (!length || length >= std::size(target->host)) return false;
  for (const wchar_t *c = host; c < host_end; ++c)
    if (iswspace(*c) || *c == L'@' || *c == L'?' || *c == L'#') return false;
  if (colon) {
    if (!parse_port(colon + 1, end, &target->port)) return false;
  } else if (need_port) {
    return false;
  }
  wmemcpy(target->host, host, length);
  target->host[length] = L'\0';
  *rest = end;
  return true;
}

}  // namespace

health_check_kind parse_health_check(const wchar_t *text, health_target *target) {
  *target = {};
  if (!text || !text[0]) return health_check_kind::none;
  const wchar_t *rest = nullptr;
  if (starts_with_scheme(text, L"http://")) {
    target->port = 80;
    if (!parse_authority(text + 7, false, target, &rest)) return health_check_kind::invalid;
    target->path = *rest ? rest : L"/";
    for (const wchar_t *c = target->path; *c; ++c)
      if (iswspace(*c)) return health_check_kind::invalid;
    return health_check_kind::http;
  }
  if (starts_with_scheme(text, L"tcp://")) {
    if (!parse_authority(text + 6, true, target, &rest)) return health_check_kind::invalid;
    // Nothing may follow the port but one slash.
    if (*rest && wcscmp(rest, L"/") != 0) return health_check_kind::invalid;
    target->path = rest;
    return health_check_kind::tcp;
  }
  return health_check_kind::command;
}

bool parse_time_of_day(const wchar_t *text, DWORD *minutes) {
  if (!text) return false;
  const wchar_t *colon = wcschr(text, L':');
  if (!colon || colon == text || colon - text > 2 || wcslen(colon + 1) != 2) return false;
  DWORD hours = 0;
  for (const wchar_t *c = text; c < colon; ++c) {
    if (*c < L'0' || *c > L'9') return false;
    hours = hours * 10 + static_cast<DWORD>(*c - L'0');
  }
  if (colon[1] < L'0' || colon[1] > L'5' || colon[2] < L'0' || colon[2] > L'9' || hours > 23) return false;
  *minutes = hours * 60 + static_cast<DWORD>(colon[1] - L'0') * 10 + static_cast<DWORD>(colon[2] - L'0');
  return true;
}

// Finding a service by the name a user typed: key name or display name, in any ASCII letter case,
// with the canonical key name handed back.
#include <gtest/gtest.h>

#include "owned.h"
#include "scm.h"
#include "harness/console.h"
#include "harness/registry.h"
#include "harness/services.h"

#include <cwchar>
#include <string>

namespace {

std::wstring upper(std::wstring text) {
  for (wchar_t &c : text)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return text;
}
std::wstring lower(std::wstring text) {
  for (wchar_t &c : text)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return text;
}

// opened stays false and the texts stay empty unless the attempt gets as far as filling them.
struct open_result {
  bool opened = false;
  std::wstring canonical, out, err;
};

// open_service with a fresh canonical buffer (or none), its output captured.
open_result open_typed(const std::wstring &typed, bool with_canonical = true) {
  open_result result;
  // Windows asks for the enumerate right when services are listed through this handle; connecting
  // alone would not allow a search through display names.
  owned_service manager(open_service_manager(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  // Without a manager nothing was tried, so the error text stays empty. A test that expects the
  // failure message then fails, rather than taking this for a refused name.
  if (!manager) return result;
  wchar_t canonical[SERVICE_NAME_CAPACITY] = {};
  captured_output output;
  owned_service service(open_service(manager.get(), typed.c_str(), SERVICE_QUERY_STATUS,
                                     with_canonical ? canonical : nullptr, with_canonical ? SERVICE_NAME_CAPACITY : 0));
  // The capture ends before out() and err() are read, so both hold what open_service wrote.
  output.finish();
  // Only the fact of opening is kept. The handle stays with its local owner and does not outlive
  // this call.
  result.opened = static_cast<bool>(service);
  // Without a canonical buffer the array is still all zeros, so the result is an empty string.
  result.canonical = canonical;
  result.out = output.out();
  result.err = output.err();
  return result;
}

// Built from the message id and the system's own text for the error, so the tests do not depend on
// wording or language.
std::wstring does_not_exist() {
  return expected_message(MSG_OPEN_SERVICE_FAILED, error_text(ERROR_SERVICE_DOES_NOT_EXIST));
}

}  // namespace

TEST(open_service, a_key_name_in_other_letter_case_opens_and_gives_the_stored_case) {
  const std::wstring name = unique_name(L"KoviOpenKey");
  plain_service service(name, L"Kovi open key " + name);
  ASSERT_TRUE(service.created);
  // The name's prefix mixes capitals and small letters, so the lower and upper forms both differ
  // from what is stored.
  for (const std::wstring &typed : {name, lower(name), upper(name)}) {
    open_result result = open_typed(typed);
    EXPECT_TRUE(result.opened) << utf8(typed) << " " << utf8(result.err);
    EXPECT_EQ(result.canonical, name) << utf8(typed);
    EXPECT_EQ(result.err, L"");
  }
}

TEST(open_service, a_display_name_in_other_ascii_letter_case_opens_its_service_by_key_name) {
  const std::wstring name = unique_name(L"KoviOpenDisplay");
  const std::wstring display = L"Kovi Open Display " + name;
  plain_service service(name, display);
  ASSERT_TRUE(service.created);
  // The canonical result is the key name for all three forms, never the display name that was
  // typed.
  for (const std::wstring &typed : {display, lower(display), upper(display)}) {
    open_result result = open_typed(typed);
    EXPECT_TRUE(result.opened) << utf8(typed) << " " << utf8(result.err);
    EXPECT_EQ(result.canonical, name) << utf8(typed);
  }

  // The typed name's own buffer may serve as the canonical buffer: it is rewritten.
  owned_service manager(open_service_manager(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  wchar_t buffer[SERVICE_NAME_CAPACITY] = {};
  // wcscpy checks no length: the display name and its terminator must fit in SERVICE_NAME_CAPACITY
  // characters.
  wcscpy(buffer, upper(display).c_str());
  owned_service opened(open_service(manager.get(), buffer, SERVICE_QUERY_STATUS, buffer, SERVICE_NAME_CAPACITY));
  EXPECT_TRUE(static_cast<bool>(opened));
  // The buffer held the display name in capitals before the call. It can only be right now if the
  // typed text was no longer needed once the key name was written over it.
  EXPECT_EQ(std::wstring(buffer), name);
}

TEST(open_service, a_name_that_matches_neither_fails_with_one_message) {
  const std::wstring name = unique_name(L"KoviOpenNone");
  const std::wstring display = L"Kovi \u00c9t\u00e9 " + name;
  plain_service service(name, display);
  ASSERT_TRUE(service.created);
  // Only the ASCII letters are compared without regard to case; the length must match too.
  std::wstring accented = L"kovi \u00e9t\u00e9 " + lower(name);
  // The first form differs from the display name in one accented letter, the second is one blank
  // too long, the third lacks the first letter, and the last belongs to no service made here.
  for (const std::wstring &typed : {accented, display + L" ", display.substr(1), unique_name(L"kovinone")}) {
    open_result result = open_typed(typed);
    EXPECT_FALSE(result.opened) << utf8(typed);
    EXPECT_EQ(result.err, does_not_exist()) << utf8(typed);
    EXPECT_EQ(result.out, L"");
  }
  // Here the last accented letter is a capital where the stored one is small, which is enough to
  // miss. The next line keeps both accented letters as stored and changes only ASCII ones, so it
  // matches.
  EXPECT_FALSE(open_typed(L"KOVI \u00c9T\u00c9 " + upper(name)).opened);
  EXPECT_TRUE(open_typed(L"kovi \u00c9t\u00e9 " + lower(name)).opened);
}

TEST(open_service, without_a_canonical_buffer_display_names_are_not_searched) {
  const std::wstring name = unique_name(L"KoviOpenPlain");
  const std::wstring display = L"Kovi Open Plain " + name;
  plain_service service(name, display);
  ASSERT_TRUE(service.created);
  // Passing false hands over a null buffer of size 0. The display name is right, yet the result is
  // the same error as for an unknown service.
  open_result result = open_typed(display, false);
  EXPECT_FALSE(result.opened);
  EXPECT_EQ(result.err, does_not_exist());
  EXPECT_TRUE(open_typed(name, false).opened);
}

TEST(open_service, a_key_name_wins_over_an_equal_display_name_of_another_service) {
  const std::wstring first = unique_name(L"KoviOpenFirst");
  plain_service keyed(first, L"Kovi Open First " + first);
  ASSERT_TRUE(keyed.created);
  const std::wstring second = unique_name(L"KoviOpenSecond");
  // The second service's display name is the first one's key name, so a single typed word fits
  // both services.
  plain_service shadowing(second, first);
  if (!shadowing.created)
    GTEST_SKIP() << "this service manager refuses a display name equal to another service's key name";
  // If display names were searched first, the canonical name would come back as the second
  // service's key name.
  open_result result = open_typed(lower(first));
  EXPECT_TRUE(result.opened);
  EXPECT_EQ(result.canonical, first);
}

#include <gtest/gtest.h>

#include "config.h"
#include "owned.h"
#include "catalogue.h"
#include "harness/events.h"
#include "harness/records.h"
#include "harness/registry.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Gives the bytes exactly as they are to be stored. The registry accepts a text without its
// terminator, and passing false produces one: L"abc" becomes 6 bytes instead of 8. Reading one
// element past size() is valid because c_str() ends in a null.
std::vector<BYTE> text_bytes(const std::wstring &text, bool terminator = true) {
  std::vector<BYTE> data(reinterpret_cast<const BYTE *>(text.c_str()),
                         reinterpret_cast<const BYTE *>(text.c_str() + text.size() + (terminator ? 1 : 0)));
  return data;
}

// Takes the low bytes of a little-endian number: 0x030201 with size 3 gives 01 02 03. The size
// must not exceed 8, the width of the source.
std::vector<BYTE> number_bytes(uint64_t number, size_t size) {
  std::vector<BYTE> data(size);
  memcpy(data.data(), &number, size);
  return data;
}

struct string_case {
  const char *what;
  DWORD type;
  std::vector<BYTE> data;  // empty: the value is absent
  size_t capacity;
  bool expand, unquote, must_exist;
  string_read result;
  std::wstring text;
  DWORD event;  // 0: nothing logged
  DWORD error;  // the error whose text ends the event
};

}  // namespace

TEST(open_registry, creates_the_key_also_for_reading) {
  scratch_key scratch;
  ASSERT_FALSE(scratch.has_key());
  // KEY_READ asks for no right to write, yet the key has to exist afterwards: has_key() was false
  // just before, so this call created it, and created it without values.
  HKEY key = open_registry(scratch.name.c_str(), nullptr, KEY_READ);
  ASSERT_NE(key, nullptr);
  RegCloseKey(key);
  EXPECT_TRUE(scratch.has_key());
  EXPECT_TRUE(scratch.value_names().empty());

  key = open_registry(scratch.name.c_str(), SUBKEY_APP_EXIT, KEY_WRITE);
  ASSERT_NE(key, nullptr);
  RegCloseKey(key);
  EXPECT_TRUE(scratch.has_key(SUBKEY_APP_EXIT));
}

// Each key name of a path may have 255 characters, so a service name of up to 255 characters has
// its Parameters and AppExit keys, whatever the length of the path as a whole.
TEST(open_registry, opens_the_keys_of_every_valid_service_name) {
  for (size_t length : {201u, 202u, 209u, 210u, 255u}) {
    SCOPED_TRACE(length);
    scratch_key scratch;
    scratch.name += std::wstring(length - scratch.name.size(), L'n');
    scratch.remove();
    for (const wchar_t *subkey : {static_cast<const wchar_t *>(nullptr), SUBKEY_APP_EXIT}) {
      event_mark mark = mark_events();
      owned_key key(open_registry(scratch.name.c_str(), subkey, KEY_WRITE));
      EXPECT_NE(key.get(), nullptr) << describe(own_events(mark));
      EXPECT_TRUE(scratch.has_key(subkey));
    }
  }

  // A path that no key could have is refused before the registry is asked.
  scratch_key too_long;
  too_long.name += std::wstring(600, L'l');
  event_mark mark = mark_events();
  EXPECT_EQ(open_registry(too_long.name.c_str(), nullptr, KEY_READ), nullptr);
  std::vector<logged_event> events = own_events(mark);
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_EQ(events[0].id, EVT_OUT_OF_MEMORY);
  EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0].inserts, (std::vector<std::wstring>{L"KOVI_REGISTRY", L"open_registry()"}));
}

TEST(get_string, reads_whole_texts_or_nothing) {
  SetEnvironmentVariableW(L"KOVI_TEST_LONG", std::wstring(40, L'x').c_str());
  const std::wstring sixteen(16, L's');
  std::vector<BYTE> odd = text_bytes(L"abc", false);
  odd.push_back('x');
  const string_case cases[] = {
      {"REG_SZ as stored", REG_SZ, text_bytes(L"C:\\app"), 16, true, false, true, string_read::read, L"C:\\app", 0, 0},
      {"REG_SZ is never expanded", REG_SZ, text_bytes(L"%SystemRoot%\\x"), 64, true, false, true, string_read::read,
       L"%SystemRoot%\\x", 0, 0},
      {"REG_EXPAND_SZ expanded when asked", REG_EXPAND_SZ, text_bytes(L"%SystemRoot%\\x"), 260, true, false, true,
       string_read::read, expanded(L"%SystemRoot%\\x"), 0, 0},
      {"REG_EXPAND_SZ as stored otherwise", REG_EXPAND_SZ, text_bytes(L"%SystemRoot%\\x"), 260, false, false, true,
       string_read::read, L"%SystemRoot%\\x", 0, 0},
      {"undefined variables stay", REG_EXPAND_SZ, text_bytes(L"%KOVI_TEST_UNDEFINED%"), 64, true, false, true,
       string_read::read, L"%KOVI_TEST_UNDEFINED%", 0, 0},
      {"enclosing quotes removed", REG_SZ, text_bytes(L"\"C:\\a b\""), 16, false, true, true, string_read::read,
       L"C:\\a b", 0, 0},
      {"quotes kept without the flag", REG_SZ, text_bytes(L"\"C:\\a b\""), 16, false, false, true, string_read::read,
       L"\"C:\\a b\"", 0, 0},
      {"an unpaired quote stays", REG_SZ, text_bytes(L"\"C:\\a"), 16, false, true, true, string_read::read, L"\"C:\\a",
       0, 0},
      {"absent and not required", REG_SZ, {}, 16, true, false, false, string_read::read, L"", 0, 0},
      {"absent though required",
       REG_SZ,
       {},
       16,
       true,
       false,
       true,
       string_read::read_error,
       L"",
       EVT_READ_VALUE_FAILED,
       ERROR_FILE_NOT_FOUND},
      {"exactly the capacity with its terminator", REG_SZ, text_bytes(std::wstring(15, L'f')), 16, false, false, true,
       string_read::read, std::wstring(15, L'f'), 0, 0},
      {"one character more than fits", REG_SZ, text_bytes(sixteen), 16, false, false, true, string_read::read_error,
       L"", EVT_READ_VALUE_FAILED, ERROR_MORE_DATA},
      {"no terminator, with room for one", REG_SZ, text_bytes(L"abc", false), 16, false, false, true, string_read::read,
       L"abc", 0, 0},
      {"no terminator, filling the buffer", REG_SZ, text_bytes(sixteen, false), 16, false, false, true,
       string_read::read_error, L"", EVT_READ_VALUE_FAILED, ERROR_MORE_DATA},
      {"an odd byte count", REG_SZ, odd, 16, false, false, true, string_read::read, L"abc", 0, 0},
      {"any other type is taken as stored", REG_DWORD, number_bytes(0x00420041, 4), 16, true, false, true,
       string_read::read, L"AB", 0, 0},
      {"an expansion longer than the buffer", REG_EXPAND_SZ, text_bytes(L"%KOVI_TEST_LONG%"), 20, true, false, true,
       string_read::expansion_error, L"", EVT_EXPAND_VALUE_FAILED, ERROR_INSUFFICIENT_BUFFER},

  };
  for (const string_case &c : cases) {
    SCOPED_TRACE(c.what);
    scratch_key scratch;
    if (!c.data.empty()) {
      ASSERT_TRUE(scratch.set(L"Value", c.type, c.data.data(), static_cast<DWORD>(c.data.size())));
    }
    owned_key key = scratch.open();
    ASSERT_TRUE(key);
    std::vector<wchar_t> buffer(c.capacity, L'Z');
    event_mark mark = mark_events();
    EXPECT_EQ(get_string(key.get(), L"Value", buffer.data(), c.capacity, c.expand, c.unquote, c.must_exist), c.result);
    EXPECT_EQ(std::wstring(buffer.data(), wcsnlen(buffer.data(), c.capacity)), c.text);
    std::vector<logged_event> events = own_events(mark);
    if (!c.event) {
      EXPECT_TRUE(events.empty()) << describe(events);
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << describe(events);
    EXPECT_EQ(events[0].id, c.event);
    EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
    // The failed expansion names the text as stored, a failed read the value.
    std::wstring first = c.event == EVT_EXPAND_VALUE_FAILED ? L"%KOVI_TEST_LONG%" : L"Value";
    EXPECT_EQ(events[0].inserts, (std::vector<std::wstring>{first, error_text(c.error)}));
  }
  SetEnvironmentVariableW(L"KOVI_TEST_LONG", nullptr);
}

TEST(get_number, reads_at_most_four_bytes_of_any_type) {
  struct number_case {
    const char *what;
    DWORD type;
    std::vector<BYTE> data;
    bool must_exist;
    number_read result;
    DWORD number;
    DWORD error;  // 0: nothing logged
  } cases[] = {
      {"REG_DWORD", REG_DWORD, number_bytes(7, 4), false, NUMBER_READ, 7, 0},
      {"REG_SZ of four bytes", REG_SZ, text_bytes(L"1"), false, NUMBER_READ, 0x31, 0},
      {"two bytes of REG_BINARY", REG_BINARY, number_bytes(0x1234, 2), false, NUMBER_READ, 0x1234, 0},
      {"REG_QWORD", REG_QWORD, number_bytes(5, 8), false, NUMBER_UNREADABLE, 99, ERROR_MORE_DATA},
      {"REG_DWORD of eight bytes", REG_DWORD, number_bytes(5, 8), true, NUMBER_UNREADABLE, 99, ERROR_MORE_DATA},
      {"absent and not required", REG_DWORD, {}, false, NUMBER_ABSENT, 99, 0},
      {"absent though required", REG_DWORD, {}, true, NUMBER_MISSING, 99, ERROR_FILE_NOT_FOUND},
  };
  for (const number_case &c : cases) {
    SCOPED_TRACE(c.what);
    scratch_key scratch;
    if (!c.data.empty()) {
      ASSERT_TRUE(scratch.set(L"Number", c.type, c.data.data(), static_cast<DWORD>(c.data.size())));
    }
    owned_key key = scratch.open();
    DWORD number = 99;
    event_mark mark = mark_events();
    EXPECT_EQ(get_number(key.get(), L"Number", &number, c.must_exist), c.result);
    EXPECT_EQ(number, c.number);
    std::vector<logged_event> events = own_events(mark);
    if (!c.error) {
      EXPECT_TRUE(events.empty()) << describe(events);
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << describe(events);
    EXPECT_EQ(events[0].id, EVT_READ_VALUE_FAILED);
    EXPECT_EQ(events[0].inserts, (std::vector<std::wstring>{L"Number", error_text(c.error)}));
  }
}

TEST(get_number_or_default, warns_by_the_stored_type) {
  // One call of get_number_or_default() with 1500 as the default. Values of more than four bytes
  // give the default whatever their type, but the type decides the event: REG_SZ and REG_QWORD
  // bring the warning passed in by the caller, a REG_DWORD of eight bytes the error of a failed
  // read. L"2500" is too long because it takes 10 bytes with its terminator. Three bytes of
  // REG_BINARY are short enough and count as a number.
  struct default_case {
    const char *what;
    DWORD type;
    std::vector<BYTE> data;
    DWORD number;
    DWORD event;
  } cases[] = {
      {"absent: the default, silently", REG_DWORD, {}, 1500, 0},
      {"REG_DWORD", REG_DWORD, number_bytes(5, 4), 5, 0},
      {"three bytes of REG_BINARY", REG_BINARY, number_bytes(0x030201, 3), 0x030201, 0},
      {"a long REG_SZ", REG_SZ, text_bytes(L"2500"), 1500, EVT_BAD_APP_THROTTLE},
      {"REG_QWORD", REG_QWORD, number_bytes(2500, 8), 1500, EVT_BAD_APP_THROTTLE},
      {"REG_DWORD of eight bytes", REG_DWORD, number_bytes(2500, 8), 1500, EVT_READ_VALUE_FAILED},
  };
  for (const default_case &c : cases) {
    SCOPED_TRACE(c.what);
    scratch_key scratch;
    if (!c.data.empty()) {
      ASSERT_TRUE(scratch.set(VALUE_APP_THROTTLE, c.type, c.data.data(), static_cast<DWORD>(c.data.size())));
    }
    owned_key key = scratch.open();
    // Unlike with get_number(), 99 must be gone after each row: the stored number or the default
    // replaces it.
    DWORD number = 99;
    event_mark mark = mark_events();
    get_number_or_default(scratch.name.c_str(), key.get(), VALUE_APP_THROTTLE, &number, 1500, EVT_BAD_APP_THROTTLE);
    EXPECT_EQ(number, c.number);
    std::vector<logged_event> events = own_events(mark);
    if (!c.event) {
      EXPECT_TRUE(events.empty()) << describe(events);
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << describe(events);
    EXPECT_EQ(events[0].id, c.event);
    if (c.event == EVT_READ_VALUE_FAILED) {
      EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
      EXPECT_EQ(events[0].inserts, (std::vector<std::wstring>{L"AppThrottle", error_text(ERROR_MORE_DATA)}));
    } else {
      EXPECT_EQ(events[0].type, EVENTLOG_WARNING_TYPE);
      // The warning names the service, the value and the default used in its place, the number as
      // decimal text.
      EXPECT_EQ(events[0].inserts, (std::vector<std::wstring>{scratch.name, L"AppThrottle", L"1500"}));
    }
  }
}

TEST(registry_writers, store_their_types_and_report_failures) {
  scratch_key scratch;
  {
    owned_key key = scratch.open();
    EXPECT_EQ(set_number(key.get(), L"N", 42), value_write::written);
    EXPECT_EQ(set_expand_string(key.get(), L"E", L"%TEMP%\\x"), value_write::written);
    EXPECT_EQ(set_string(key.get(), L"S", L"0-2"), value_write::written);
    const wchar_t list[] = L"A=1\0B=2\0";
    EXPECT_EQ(set_multi_string(key.get(), L"M", list, 9), value_write::written);
  }
  DWORD type = 0;
  EXPECT_EQ(scratch.number(L"N", &type), 42u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(scratch.text(L"E", &type), L"%TEMP%\\x");
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(scratch.read(L"E", &type).size(), 9 * sizeof(wchar_t));
  EXPECT_EQ(scratch.text(L"S", &type), L"0-2");
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(scratch.read(L"M", &type).size(), 9 * sizeof(wchar_t));
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));

  owned_key key = scratch.open();
  delete_value(key.get(), L"N");
  delete_value(key.get(), L"never there");
  EXPECT_FALSE(scratch.has_value(L"N"));

  HKEY read_only = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, scratch.path().c_str(), 0, KEY_READ, &read_only), ERROR_SUCCESS);
  event_mark mark = mark_events();
  EXPECT_EQ(set_number(read_only, L"N", 1), value_write::failed);
  EXPECT_EQ(set_expand_string(read_only, L"E", L"x"), value_write::failed);
  RegCloseKey(read_only);
  std::vector<logged_event> events = own_events(mark);
  ASSERT_EQ(events.size(), 2u) << describe(events);
  EXPECT_EQ(events[0].id, EVT_WRITE_VALUE_FAILED);
  EXPECT_EQ(events[0].inserts, (std::vector<std::wstring>{L"N", error_text(ERROR_ACCESS_DENIED)}));
  EXPECT_EQ(events[1].inserts[0], L"E");
}

TEST(list_to_text, turns_separators_into_line_breaks) {
  struct case_t {
    const char *what;
    std::wstring list, text;
  } cases[] = {
      {"two entries", std::wstring(L"A=1\0B=2\0\0", 9), std::wstring(L"A=1\r\nB=2\0\0", 10)},
      {"one entry", std::wstring(L"A=1\0\0", 5), std::wstring(L"A=1\0\0", 5)},
      {"no final nulls", std::wstring(L"A=1\0B=2", 7), std::wstring(L"A=1\r\nB=2", 8)},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    wchar_t *text = nullptr;
    DWORD length = 99;
    ASSERT_EQ(list_to_text(c.list.data(), static_cast<DWORD>(c.list.size()), &text, &length),
              list_conversion::converted);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::wstring(text, length), c.text);
    // One null more than the size says: even a list without its final nulls gives a terminated text.
    EXPECT_EQ(text[length], L'\0');
    heap_free(text);
  }
  wchar_t *text = reinterpret_cast<wchar_t *>(1);
  DWORD length = 99;
  EXPECT_EQ(list_to_text(L"", 0, &text, &length), list_conversion::converted);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(text_to_list, collapses_crlf_blank_lines_and_keeps_bare_lf_ones) {
  struct case_t {
    const char *what;
    std::wstring text, list;
  } cases[] = {
      {"blank lines and breaks at both ends", L"\r\nA=1\r\n\r\nB=2\r\n", std::wstring(L"A=1\0B=2\0\0\0", 10)},
      {"no final break", L"A=1\r\nB=2", std::wstring(L"A=1\0B=2\0\0", 9)},
      {"several breaks at the start", L"\r\n\r\nA", std::wstring(L"A\0\0", 3)},
      {"a run of breaks between lines", L"A\r\n\r\n\r\nB", std::wstring(L"A\0B\0\0", 5)},
      {"a run of breaks that ends the text", L"A\r\n\r\n", std::wstring(L"A\0\0\0", 4)},
      {"a lone break ends the text and stays", L"\r\n", std::wstring(L"\0\0\0", 3)},
      {"bare LF blank line ends the list early", L"A=1\n\nB=2", std::wstring(L"A=1\0\0B=2\0\0", 10)},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    std::wstring text = c.text;
    wchar_t *list = nullptr;
    DWORD length = 0;
    ASSERT_EQ(text_to_list(text.data(), static_cast<DWORD>(text.size()), &list, &length), list_conversion::converted);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::wstring(list, length), c.list);
    heap_free(list);
  }
  wchar_t *list = reinterpret_cast<wchar_t *>(1);
  DWORD length = 99;
  wchar_t empty[1] = {};
  EXPECT_EQ(text_to_list(empty, 0, &list, &length), list_conversion::converted);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(text_to_list, round_trips_with_list_to_text) {
  const std::wstring lists[] = {std::wstring(L"A=1\0\0", 5), std::wstring(L"A=1\0B=2\0\0", 9),
                                std::wstring(L"PATH=%PATH%;C:\\bin\0X=\0Y=3\0\0", 27)};
  for (const std::wstring &original : lists) {
    wchar_t *text = nullptr;
    DWORD text_length = 0;
    ASSERT_EQ(list_to_text(original.data(), static_cast<DWORD>(original.size()), &text, &text_length),
              list_conversion::converted);
    wchar_t *list = nullptr;
    DWORD list_length = 0;
    // The text as a dialog hands it over: its characters up to the terminator.
    ASSERT_EQ(text_to_list(text, static_cast<DWORD>(wcslen(text)), &list, &list_length), list_conversion::converted);
    EXPECT_EQ(std::wstring(list, list_length), original);
    heap_free(text);
    heap_free(list);
  }
}

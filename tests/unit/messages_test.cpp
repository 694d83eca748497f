#include <gtest/gtest.h>

#include "base.h"
#include "harness/events.h"
#include "harness/harness.h"
#include "catalogue.h"
#include "message_count.h"

#include <cstdarg>
#include <map>
#include <string>
#include <thread>

namespace {

constexpr LANGID ENGLISH = 1033, FRENCH = 1036, ITALIAN = 1040;

// Every text of one language version of the table, straight from the resource.
std::map<DWORD, std::wstring> message_table(LANGID language) {
  std::map<DWORD, std::wstring> texts;
  // A null module means the running executable, so the table has to be linked into the test
  // program itself. A language without a table gives an empty map, which the size checks then
  // report.
  HRSRC resource = FindResourceExW(nullptr, RT_MESSAGETABLE, MAKEINTRESOURCEW(1), language);
  if (!resource) return texts;
  auto *data = static_cast<const MESSAGE_RESOURCE_DATA *>(LockResource(LoadResource(nullptr, resource)));
  // OffsetToEntries counts bytes from the start of the resource data, hence the byte pointer.
  const BYTE *base = reinterpret_cast<const BYTE *>(data);
  for (DWORD b = 0; b < data->NumberOfBlocks; ++b) {
    const MESSAGE_RESOURCE_BLOCK &block = data->Blocks[b];
    const BYTE *entry = base + block.OffsetToEntries;
    // Both ends of a block belong to it: LowId 5 and HighId 7 describe three entries.
    for (DWORD id = block.LowId; id <= block.HighId; ++id) {
      auto *e = reinterpret_cast<const MESSAGE_RESOURCE_ENTRY *>(entry);
      EXPECT_EQ(e->Flags, 1) << "entry " << std::hex << id << " is not stored as UTF-16";
      auto *text = reinterpret_cast<const wchar_t *>(e->Text);
      // Length covers the whole entry, with its 4 bytes of Length and Flags and any zero padding.
      // An entry of 28 bytes holds at most (28 - 4) / 2 = 12 characters, and wcsnlen stops earlier
      // at the padding.
      texts[id] = std::wstring(text, wcsnlen(text, (e->Length - 4) / sizeof(wchar_t)));
      // Entries vary in size and have no index, so the next one is found only by adding this one's
      // length.
      entry += e->Length;
    }
  }
  return texts;
}

size_t count_blocks(LANGID language) {
  HRSRC resource = FindResourceExW(nullptr, RT_MESSAGETABLE, MAKEINTRESOURCEW(1), language);
  if (!resource) return 0;
  // A block covers one unbroken run of identifiers, so this number changes when a gap in the
  // numbering appears or closes, even if the number of texts stays the same.
  return static_cast<const MESSAGE_RESOURCE_DATA *>(LockResource(LoadResource(nullptr, resource)))->NumberOfBlocks;
}

// The printf-style or numbered inserts of a text, in order.
std::vector<std::wstring> inserts_of(const std::wstring &text) {
  std::vector<std::wstring> found;
  // Written as i + 1 < size so that an empty text does not wrap around and a lone percent sign at
  // the end is not read past. For "%1 of %s, 5%%" the result is "%1", "%s".
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != L'%') continue;
    wchar_t c = text[i + 1];
    if (c == L'%') {
      // Steps over the second percent sign; otherwise "%%s" would count as an insert.
      ++i;
      continue;
    }
    if (c == L's' || c == L'd' || (c >= L'1' && c <= L'9')) found.push_back(text.substr(i, 2));
    ++i;
  }
  return found;
}

std::wstring format(DWORD id, ...) {
  std::vector<wchar_t> buffer(MESSAGE_BOX_CAPACITY);
  va_list inserts;
  va_start(inserts, id);
  message_format result = format_message(buffer.data(), buffer.size(), id, inserts);
  va_end(inserts);
  return result == message_format::formatted ? std::wstring(buffer.data()) : std::wstring();
}

message_format format_into(wchar_t *buffer, size_t capacity, DWORD id, ...) {
  va_list inserts;
  va_start(inserts, id);
  message_format result = format_message(buffer, capacity, id, inserts);
  va_end(inserts);
  return result;
}

// The array is the output and also the last named parameter, from which va_start finds the
// inserts. Callers end the list with a null pointer.
WORD collect(const wchar_t **strings, ...) {
  va_list inserts;
  va_start(inserts, strings);
  WORD count = collect_event_inserts(inserts, strings);
  va_end(inserts);
  return count;
}

}  // namespace

// Every message of the source is in the table, and each language has the same identifiers in the
// same blocks as English.
TEST(message_table, holds_every_identifier_of_the_source_in_three_languages) {
  std::map<DWORD, std::wstring> english = message_table(ENGLISH);
  EXPECT_EQ(english.size(), KOVI_MESSAGE_COUNT);
  for (LANGID language : {FRENCH, ITALIAN}) {
    std::map<DWORD, std::wstring> other = message_table(language);
    EXPECT_EQ(other.size(), english.size()) << "language " << language;
    EXPECT_EQ(count_blocks(language), count_blocks(ENGLISH)) << "language " << language;
    for (const auto &[id, text] : english) {
      auto it = other.find(id);
      if (it == other.end()) {
        ADD_FAILURE() << "language " << language << " lacks 0x" << std::hex << id;
        continue;
      }
      std::vector<std::wstring> expected = inserts_of(text);
      // The French confirmation also names the service.
      if (language == FRENCH && id == MSG_CONFIRM_REMOVE) expected.insert(expected.begin(), L"%s");
      EXPECT_EQ(inserts_of(it->second), expected) << "language " << language << " id 0x" << std::hex << id;
    }
  }
}

TEST(message_table, every_text_ends_with_cr_lf_and_labels_with_percent_zero) {
  size_t labels = 0;
  for (LANGID language : {ENGLISH, FRENCH, ITALIAN}) {
    for (const auto &[id, text] : message_table(language)) {
      ASSERT_GE(text.size(), 2u);
      EXPECT_EQ(text.substr(text.size() - 2), L"\r\n") << "language " << language << " id 0x" << std::hex << id;
      if (text.size() >= 4 && text.substr(text.size() - 4) == L"%0\r\n") {
        // A prompt ends where the typing begins; it is no label.
        if (id == MSG_PASSWORD_PROMPT || id == MSG_PASSWORD_CONFIRM_PROMPT) continue;
        if (language == ENGLISH) ++labels;
        EXPECT_EQ((id & 0xFFFF) >= 0x1F5 && (id & 0xFFFF) <= 0x25F, true) << std::hex << id;
      }
    }
  }
  EXPECT_EQ(labels, 29u);
}

TEST(message_table, every_identifier_loads_in_each_language) {
  for (LANGID language : {ENGLISH, FRENCH, ITALIAN}) {
    std::map<DWORD, std::wstring> texts = message_table(language);
    for (const auto &[id, stored] : texts) {
      message_text loaded = load_message_text_in(id, language);
      ASSERT_TRUE(loaded) << "language " << language << " id 0x" << std::hex << id;
      // %0 ends a label when it is loaded, and FormatMessage gives a stored bare line feed as CR LF.
      std::wstring expected;
      // Rebuilds what loading should give from the stored text: "Name%0\r\n" becomes "Name", and
      // "a\nb\r\n" becomes "a\r\nb\r\n". A line feed that already follows a carriage return gets
      // no second one.
      for (size_t i = 0; i < stored.size(); ++i) {
        if (stored.compare(i, 2, L"%0") == 0) break;
        if (stored[i] == L'\n' && (i == 0 || stored[i - 1] != L'\r')) expected += L'\r';
        expected += stored[i];
      }
      EXPECT_EQ(std::wstring(loaded.get()), expected) << "language " << language << " id 0x" << std::hex << id;
    }
  }
}

TEST(load_message_text, gives_labels_without_and_texts_with_their_line_break) {
  // No language is given here, so the wording depends on the system and only the presence of a
  // text is checked.
  message_text label = load_message_text(MSG_TAB_APPLICATION);
  ASSERT_TRUE(label);
  message_text english = load_message_text_in(MSG_TAB_APPLICATION, ENGLISH);
  ASSERT_TRUE(english);
  EXPECT_STREQ(english.get(), L"Application");
  message_text installed = load_message_text_in(MSG_INSTALL_SUCCEEDED, ENGLISH);
  ASSERT_TRUE(installed);
  EXPECT_STREQ(installed.get(), L"Service \"%s\" installed successfully!\r\n");
}

TEST(load_message_text, names_an_unknown_identifier_by_its_decimal_number) {
  // 0x4000FFFF is 1073807359 in decimal, and the table has no such entry.
  message_text text = load_message_text(0x4000FFFF);
  ASSERT_TRUE(text);
  EXPECT_STREQ(text.get(), L"system error 1073807359");
}

TEST(load_message_text, falls_back_to_english_for_a_language_the_table_lacks) {
  // 1031 is German. A language named outright gets no substitute, while 0 leaves the choice open.
  message_text german = load_message_text_in(MSG_INSTALL_SUCCEEDED, 1031);
  EXPECT_FALSE(german);
  message_text fallback = load_message_text_in(MSG_INSTALL_SUCCEEDED, 0);
  ASSERT_TRUE(fallback);
  EXPECT_STREQ(fallback.get(), L"Service \"%s\" installed successfully!\r\n");
}

TEST(format_message, fills_wide_inserts_with_the_windows_meaning_of_percent_s) {
  std::wstring text = format(MSG_INSTALL_SUCCEEDED, L"caf\u00e9 \u4e2d");
  LANGID language = GetUserDefaultLangID();
  // The whole sentence is compared only where the user's language is neither French nor Italian;
  // the insert itself must survive in every language.
  if (language != FRENCH && language != ITALIAN) {
    EXPECT_EQ(text, L"Service \"caf\u00e9 \u4e2d\" installed successfully!\r\n");
  }
  EXPECT_NE(text.find(L"caf\u00e9 \u4e2d"), std::wstring::npos);
}

TEST(format_message, refuses_a_text_that_does_not_fit) {
  std::wstring long_insert(200, L'x');
  std::vector<wchar_t> small(64);
  EXPECT_EQ(format_into(small.data(), small.size(), MSG_INSTALL_SUCCEEDED, long_insert.c_str()),
            message_format::too_long);
  EXPECT_EQ(format_into(small.data(), small.size(), MSG_INSTALL_SUCCEEDED, L"short"), message_format::formatted);
  EXPECT_EQ(format_into(small.data(), small.size(), 0x4000FFFF), message_format::formatted);
}

TEST(error_text, uses_one_buffer_per_thread) {
  const wchar_t *first = error_text(ERROR_ACCESS_DENIED);
  ASSERT_NE(first, nullptr);
  // Copied at once, because the next call on this thread overwrites the buffer that first points
  // to.
  std::wstring denied = first;
  const wchar_t *second = error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(first, second);
  EXPECT_NE(denied, std::wstring(second));

  const wchar_t *other = nullptr;
  std::thread([&] { other = error_text(ERROR_ACCESS_DENIED); }).join();
  // Only the address is compared. The other thread has ended, so its text must not be read through
  // this pointer.
  EXPECT_NE(other, first);
}

TEST(error_text, ends_system_texts_with_their_line_break_and_names_unknown_codes) {
  std::wstring success = error_text(ERROR_SUCCESS);
  ASSERT_GE(success.size(), 2u);
  EXPECT_EQ(success.substr(success.size() - 2), L"\r\n");
  // Bit 29 is set in 0x2000ABCD, which Windows keeps free for applications, so no system text
  // exists for it.
  EXPECT_STREQ(error_text(0x2000ABCD), L"system error 536914893");
}

TEST(event_log_write, stores_at_most_fifteen_inserts) {
  const wchar_t *strings[EVENT_INSERTS_MAX + 1] = {};
  EXPECT_EQ(collect(strings, L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"8", L"9", L"10", L"11", L"12", L"13", L"14",
                    L"15", L"16", nullptr),
            15);
  EXPECT_STREQ(strings[14], L"15");
  EXPECT_EQ(collect(strings, L"a", nullptr, L"b", nullptr), 1);

  event_mark mark = mark_events();
  event_log_write(EVENTLOG_WARNING_TYPE, EVT_LOAD_LIBRARY_FAILED, L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"8", L"9",
                  L"10", L"11", L"12", L"13", L"14", L"15", L"16", nullptr);
  logged_event event;
  ASSERT_TRUE(wait_for_event(mark, EVT_LOAD_LIBRARY_FAILED, 5000, &event, GetCurrentProcessId()))
      << describe(events_since(mark));
  EXPECT_EQ(event.type, EVENTLOG_WARNING_TYPE);
  ASSERT_EQ(event.inserts.size(), 15u);
  EXPECT_EQ(event.inserts.front(), L"1");
  EXPECT_EQ(event.inserts.back(), L"15");
}

TEST(event_log_write, keeps_multi_line_inserts_whole) {
  event_mark mark = mark_events();
  // Kept as a copy, since error_text reuses its buffer and the text is compared again after the
  // event has been read back.
  std::wstring reason = error_text(ERROR_ACCESS_DENIED);
  event_log_write(EVENTLOG_ERROR_TYPE, EVT_OPEN_KEY_FAILED, L"SYSTEM\\x", reason.c_str(), nullptr);
  logged_event event;
  ASSERT_TRUE(wait_for_event(mark, EVT_OPEN_KEY_FAILED, 5000, &event, GetCurrentProcessId()));
  EXPECT_EQ(event.type, EVENTLOG_ERROR_TYPE);
  ASSERT_EQ(event.inserts.size(), 2u);
  EXPECT_EQ(event.inserts[0], L"SYSTEM\\x");
  EXPECT_EQ(event.inserts[1], reason);
}

TEST(event_log_write, registers_the_event_source_once_for_all_threads) {
  // Wine traces each registration; on Windows nothing outside the program shows it.
  if (!under_wine()) GTEST_SKIP() << "registrations of an event source are only visible in Wine's trace";
  wchar_t path[MAX_PATH * 4] = {};
  ASSERT_GT(GetEnvironmentVariableW(L"KOVI_EVENT_TRACE", path, static_cast<DWORD>(std::size(path))), 0u);
  event_mark mark = mark_events();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 5; ++i)
        event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_ROTATED, L"one", L"two", L"three", nullptr);
    });
  for (std::thread &thread : threads) thread.join();
  ASSERT_TRUE(wait_until(10000, [&] { return count_events(mark, EVT_ROTATED, GetCurrentProcessId()) == 20; }));

  // Lines of this process after the mark: "pid:tid:fixme:advapi:RegisterEventSourceW ...".
  std::string trace = read_file_bytes(path);
  char prefix[16];
  snprintf(prefix, sizeof prefix, "%04lx:", GetCurrentProcessId());
  size_t registrations = 0;
  for (size_t at = static_cast<size_t>(mark.position); at < trace.size();) {
    size_t end = trace.find('\n', at);
    if (end == std::string::npos) break;
    std::string line = trace.substr(at, end - at);
    at = end + 1;
    if (line.compare(0, strlen(prefix), prefix) == 0 && line.find(":RegisterEventSourceW") != std::string::npos)
      ++registrations;
  }
  // None when an earlier test of this process has registered it already.
  EXPECT_LE(registrations, 1u);
}

// kovi logs on a service's files as a user reads them: the last lines, every copy in order (the
// compressed ones decompressed), the lines since a time, UTF-16 output, and what it refuses.
#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "catalogue.h"
#include "harness/console.h"
#include "harness/harness.h"
#include "harness/rotation.h"
#include "harness/services.h"

namespace {

std::string lines(const char *prefix, int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) text += std::string(prefix) + " " + std::to_string(i) + "\n";
  return text;
}

// The bytes as a gzip file holds them, in two members, as a reader of concatenated files meets them.
std::string gzip(const std::string &plain) {
  std::string out;
  size_t half = plain.size() / 2;
  for (const std::string &part : {plain.substr(0, half), plain.substr(half)}) {
    z_stream z = {};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string buffer(deflateBound(&z, static_cast<uLong>(part.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(part.data()));
    z.avail_in = static_cast<uInt>(part.size());
    z.next_out = reinterpret_cast<Bytef *>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    deflate(&z, Z_FINISH);
    out.append(buffer.data(), z.total_out);
    deflateEnd(&z);
  }
  return out;
}

// A service of kovi's whose output files the test writes itself: out.log, a plain copy and a
// compressed one, in a scratch folder.
struct logged_files {
  test_service service{L"kovilogs"};
  std::wstring directory = scratch_directory(L"logs");
  std::wstring out = directory + L"\\out.log";
  std::string old_copy = lines("old", 1, 5), compressed_copy = lines("gz", 1, 5), current = lines("line", 1, 30);

  logged_files() {
    for (const output_file &file : files_in(directory)) DeleteFileW((directory + L"\\" + file.name).c_str());
    write_file_bytes(directory + L"\\out-20270101T000000.000.log", old_copy);
    write_file_bytes(directory + L"\\out-20270102T000000.000.log.gz", gzip(compressed_copy));
    write_file_bytes(out, current);
  }
  ~logged_files() {
    for (const output_file &file : files_in(directory)) DeleteFileW((directory + L"\\" + file.name).c_str());
    RemoveDirectoryW(directory.c_str());
  }
  bool configure() {
    return service.created && service.set_application(testapp_exe(), L"", directory) &&
        service.set_string(L"AppStdout", out);
  }
  run_result logs(std::vector<std::wstring> words) {
    words.insert(words.begin(), {L"logs", service.name});
    return run_kovi(words);
  }
};

}  // namespace

TEST(kovi_logs, prints_the_last_lines_every_copy_in_order_and_the_copies_since_a_time) {
  logged_files files;
  ASSERT_TRUE(files.configure());
  struct row {
    std::vector<std::wstring> words;
    std::string expected;
  } rows[] = {
      {{}, lines("line", 11, 30)},
      {{L"-n", L"3"}, lines("line", 28, 30)},
      {{L"-n", L"0"}, ""},
      // Fewer lines in the current file than asked for: the copies before it give the rest.
      {{L"-n", L"33"}, lines("gz", 3, 5) + lines("line", 1, 30)},
      {{L"-n", L"1000"}, files.old_copy + files.compressed_copy + files.current},
      {{L"--all"}, files.old_copy + files.compressed_copy + files.current},
      // A copy ends when its rotation made it: the first one ended before the time asked for.
      {{L"--since", L"2027-01-01T12:00Z"}, files.compressed_copy + files.current},
      {{L"--since", L"2027-01-01T12:00Z", L"-n", L"2"}, lines("line", 29, 30)},
      {{L"--since", L"-1h"}, files.current},
  };
  for (const row &r : rows) {
    run_result result = files.logs(r.words);
    std::wstring shown;
    for (const std::wstring &word : r.words) shown += word + L" ";
    EXPECT_EQ(result.exit_code, 0u) << utf8(shown) << utf8(result.err);
    EXPECT_EQ(result.out_bytes, r.expected) << utf8(shown);
    EXPECT_EQ(result.err, L"") << utf8(shown);
  }
}

TEST(kovi_logs, gives_back_every_byte_of_plain_and_compressed_copies_and_utf16_output_as_text) {
  logged_files files;
  ASSERT_TRUE(files.configure());
  // Bytes that are no text in any code page pass through as they are when the output is redirected.
  std::string binary = noise(300000, 7);
  write_file_bytes(files.directory + L"\\out-20270103T000000.000.log.gz", gzip(binary));
  run_result all = files.logs({L"--all"});
  EXPECT_EQ(all.exit_code, 0u) << utf8(all.err);
  EXPECT_TRUE(all.out_bytes == files.old_copy + files.compressed_copy + binary + files.current)
      << all.out_bytes.size() << " bytes";

  // An application writing wide text: each file starts with its mark, and the reader gets text.
  const std::wstring wide = L"première ligne\nzweite Zeile\n";
  std::string bytes = "\xFF\xFE";
  bytes.append(reinterpret_cast<const char *>(wide.data()), wide.size() * sizeof(wchar_t));
  const std::wstring errors = files.directory + L"\\err.log";
  write_file_bytes(errors, bytes);
  ASSERT_TRUE(files.service.set_string(L"AppStderr", errors));
  run_result text = files.logs({L"--stderr"});
  EXPECT_EQ(text.exit_code, 0u) << utf8(text.err);
  EXPECT_EQ(text.out, wide);
  run_result last = files.logs({L"--stderr", L"-n", L"1"});
  EXPECT_EQ(last.out, L"zweite Zeile\n");
  DeleteFileW(errors.c_str());
}

TEST(kovi_logs, with_stamps_on_only_the_lines_since_the_time_are_printed) {
  logged_files files;
  ASSERT_TRUE(files.configure());
  ASSERT_TRUE(files.service.set_number(L"AppTimestampLines", 2));
  const std::string stamped =
      "2027-01-05T10:00:00.000Z first\n"
      "a line the application wrote without a line break before it\n"
      "2027-01-05T10:30:00.000+01:00 second\n"
      "2027-01-05T11:00:00.000Z third\n"
      "continued\n"
      "2027-01-05T11:30:00.000Z fourth\n";
  write_file_bytes(files.out, stamped);
  run_result since = files.logs({L"--since", L"2027-01-05T10:45Z"});
  EXPECT_EQ(since.exit_code, 0u) << utf8(since.err);
  EXPECT_EQ(since.out_bytes, "2027-01-05T11:00:00.000Z third\ncontinued\n2027-01-05T11:30:00.000Z fourth\n");
  // Each stamped line is judged by its own stamp (a clock set back shows in them), an unstamped
  // line goes with the line before it.
  run_result early = files.logs({L"--since", L"2027-01-05T09:45:00Z"});
  EXPECT_EQ(early.out_bytes,
            stamped.substr(0, stamped.find("2027-01-05T10:30")) + stamped.substr(stamped.find("2027-01-05T11")));
  run_result last = files.logs({L"--since", L"2027-01-05T09:45:00Z", L"-n", L"1"});
  EXPECT_EQ(last.out_bytes, "2027-01-05T11:30:00.000Z fourth\n");
}

TEST(kovi_logs, refuses_what_it_cannot_read_with_a_message_and_a_failure) {
  logged_files files;
  ASSERT_TRUE(files.configure());
  const std::wstring usage = expected_usage();
  struct row {
    std::vector<std::wstring> words;
    DWORD exit_code;
    std::wstring err;
  } rows[] = {
      {{L"--stderr"}, 1, expected_message(MSG_LOGS_NO_FILE, files.service.name.c_str(), L"AppStderr")},
      {{L"--since", L"yesterday"}, 1, expected_message(MSG_LOGS_BAD_SINCE, L"yesterday")},
      {{L"-n", L"-3"}, 1, expected_message(MSG_LOGS_BAD_COUNT, L"-3")},
      {{L"-n"}, 1, usage},
      {{L"--all", L"-n", L"3"}, 1, usage},
      {{L"--tail"}, 1, usage},
  };
  for (const row &r : rows) {
    run_result result = files.logs(r.words);
    EXPECT_EQ(result.exit_code, r.exit_code) << utf8(r.words[0]);
    EXPECT_EQ(result.err, r.err) << utf8(r.words[0]);
    EXPECT_EQ(result.out, L"") << utf8(r.words[0]);
  }

  // A copy that is no whole gzip stream is named; the rest is printed.
  const std::wstring broken = files.directory + L"\\out-20270104T000000.000.log.gz";
  write_file_bytes(broken, gzip(lines("lost", 1, 3)).substr(0, 20));
  run_result partial = files.logs({L"--all"});
  EXPECT_EQ(partial.exit_code, 1u);
  EXPECT_EQ(partial.out_bytes, files.old_copy + files.compressed_copy + files.current);
  EXPECT_EQ(partial.err, expected_message(MSG_LOGS_NOT_READ, broken.c_str(), error_text(ERROR_INVALID_DATA)));

  // Nothing written yet and no copies: nothing to read.
  for (const output_file &file : files_in(files.directory)) DeleteFileW((files.directory + L"\\" + file.name).c_str());
  run_result missing = files.logs({});
  EXPECT_EQ(missing.exit_code, 1u);
  EXPECT_EQ(missing.err, expected_message(MSG_LOGS_NOT_READ, files.out.c_str(), error_text(ERROR_FILE_NOT_FOUND)));

  ASSERT_TRUE(files.service.delete_value(L"AppStdout"));
  run_result unset = files.logs({});
  EXPECT_EQ(unset.exit_code, 1u);
  EXPECT_EQ(unset.err, expected_message(MSG_LOGS_NO_FILE, files.service.name.c_str(), L"AppStdout"));

  const std::wstring name = unique_name(L"kovilogsforeign");
  plain_service foreign(name, name, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, L"\"" + testapp_exe() + L"\"");
  ASSERT_TRUE(foreign.created);
  run_result not_kovi = run_kovi({L"logs", name});
  EXPECT_EQ(not_kovi.exit_code, 1u);
  EXPECT_EQ(not_kovi.err,
            expected_message(MSG_NOT_MANAGED_SERVICE, name.c_str(), L"KOVI", (L"\"" + testapp_exe() + L"\"").c_str()));

  run_result unknown = run_kovi({L"logs", unique_name(L"kovinosuchservice")});
  EXPECT_EQ(unknown.exit_code, 3u);
  EXPECT_EQ(unknown.err, expected_message(MSG_OPEN_SERVICE_FAILED, error_text(ERROR_SERVICE_DOES_NOT_EXIST)));
}

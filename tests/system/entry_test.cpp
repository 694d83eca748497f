// kovi.exe started as a user starts it: verbs, usage and languages.
#include <gtest/gtest.h>

#include "harness/console.h"
#include "harness/harness.h"
#include "build_info.h"
#include "catalogue.h"
#include "version.h"

#include <cwchar>
#include <regex>

namespace {

// The usage as it reaches a redirected standard error: UTF-16, every line break CR LF.
const wchar_t ENGLISH_USAGE[] =
    L"KOVI: The steady service manager\r\nVersion " KOVI_VERSION_TEXT L" 64-bit, " KOVI_BUILD_DATE_TEXT
    L"\r\nUsage: kovi <option> [<args> ...]\r\n"
    L"\r\nTo show service installation GUI:\r\n\r\n        kovi install [<servicename>]\r\n"
    L"\r\nTo install a service without confirmation:\r\n\r\n        kovi install <servicename> <app> [<args> ...]\r\n"
    L"\r\nTo show service editing GUI:\r\n\r\n        kovi edit <servicename>\r\n"
    L"\r\nTo retrieve or edit service parameters directly:\r\n"
    L"\r\n        kovi get <servicename> <parameter> [<subparameter>]\r\n"
    L"\r\n        kovi set <servicename> <parameter> [<subparameter>] <value>\r\n"
    L"\r\n        kovi set <servicename> ObjectName <account> -\r\n"
    L"        (reads the password from standard input: a password on the command\r\n"
    L"        line is visible to other users of the machine)\r\n"
    L"\r\n        kovi reset <servicename> <parameter> [<subparameter>]\r\n"
    L"\r\nTo show service removal GUI:\r\n\r\n        kovi remove [<servicename>]\r\n"
    L"\r\nTo remove a service without confirmation:\r\n\r\n        kovi remove <servicename> confirm\r\n"
    L"\r\nTo manage a service:\r\n\r\n        kovi start <servicename>\r\n\r\n        kovi stop <servicename>\r\n"
    L"\r\n        kovi restart <servicename>\r\n\r\n        kovi status <servicename>\r\n"
    L"\r\n        kovi rotate <servicename>\r\n"
    L"\r\nTo read a service's output, also its rotated and compressed copies, and to follow it:\r\n"
    L"\r\n        kovi logs <servicename> [--stderr] [-n <lines> | --all] [--since <time>] [-f [--until-stop]]\r\n"
    L"\r\nTo list the services that run an application with kovi:\r\n\r\n        kovi list\r\n"
    L"\r\nTo print the commands that recreate a service on another computer:\r\n"
    L"\r\n        kovi dump <servicename>\r\n"
    L"\r\nTo describe services as JSON documents, and to bring services to a document:\r\n"
    L"\r\n        kovi export [<servicename> ...]\r\n\r\n        kovi apply <file>|-\r\n"
    L"\r\n        kovi test <file>|-\r\n\r\n        kovi schema\r\n\r\n        kovi list --json\r\n";

// The usage of one language from the table, as it comes out on the console.
std::wstring usage_in(LANGID language) {
  message_text text = load_message_text_in(MSG_USAGE, language);
  if (!text) return {};
  std::vector<wchar_t> buffer(MESSAGE_BOX_CAPACITY);
  _snwprintf(buffer.data(), buffer.size() - 1, text.get(), KOVI_VERSION_TEXT, L"64-bit", KOVI_BUILD_DATE_TEXT);
  std::wstring out;
  for (const wchar_t *p = buffer.data(); *p; ++p) {
    if (p[0] == L'\r' && p[1] == L'\n') continue;
    if (*p == L'\n') out += L'\r';
    out += *p;
  }
  return out;
}

}  // namespace

TEST(kovi_exe, without_a_verb_from_a_console_prints_the_usage_and_exits_1) {
  for (const std::vector<std::wstring> &arguments : {std::vector<std::wstring>{}, {L"starts"}, {L"star", L"svc"}}) {
    run_result run = run_kovi(arguments);
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.err, ENGLISH_USAGE) << (arguments.empty() ? "" : utf8(arguments[0]));
    EXPECT_EQ(run.out, L"");
  }
}

// The version built, the commit and its date; a word more is a mistake of the caller.
TEST(kovi_exe, version_prints_the_version_the_commit_and_its_date) {
  const std::wstring expected =
      expected_message(MSG_VERSION, KOVI_VERSION_TEXT, KOVI_COMMIT_TEXT, KOVI_BUILD_DATE_TEXT);
  EXPECT_EQ(expected.rfind(L"kovi " KOVI_VERSION_TEXT L"\r\n", 0), 0u) << utf8(expected);
  for (const wchar_t *verb : {L"version", L"--version", L"VERSION"}) {
    run_result run = run_kovi({verb});
    EXPECT_EQ(run.exit_code, 0u) << utf8(verb);
    EXPECT_EQ(run.out, expected) << utf8(verb);
    EXPECT_EQ(run.err, L"") << utf8(verb);
  }
  run_result extra = run_kovi({L"version", L"now"});
  EXPECT_EQ(extra.exit_code, 1u);
  EXPECT_EQ(extra.err, ENGLISH_USAGE);
  // What the build wrote: a commit of this repository and a calendar date, not fixed texts.
  EXPECT_TRUE(std::regex_match(utf8(KOVI_COMMIT_TEXT), std::regex("^[0-9a-f]{12}(-modified)?$")))
      << utf8(KOVI_COMMIT_TEXT);
  EXPECT_TRUE(std::regex_match(utf8(KOVI_BUILD_DATE_TEXT), std::regex("^20[0-9]{2}-[01][0-9]-[0-3][0-9]$")));
  EXPECT_TRUE(std::regex_match(KOVI_VERSION_NARROW, std::regex("^[0-9]+\\.[0-9]+\\.[0-9]+$")));
}

// Every place that names the version names the one built: the version resource's fixed part and
// texts, the manifest's identity and the DSC manifest shipped beside kovi.exe.
TEST(kovi_exe, names_one_version_in_its_resources_and_its_dsc_manifest) {
  HMODULE image =
      LoadLibraryExW(kovi_exe().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  HRSRC version = FindResourceW(image, MAKEINTRESOURCEW(1), RT_VERSION);
  ASSERT_NE(version, nullptr);
  std::string block(static_cast<const char *>(LockResource(LoadResource(image, version))),
                    SizeofResource(image, version));
  // VS_VERSIONINFO: three WORDs, L"VS_VERSION_INFO" and its terminator, padded to 32 bits.
  const size_t fixed_at = (6 + sizeof L"VS_VERSION_INFO" + 3) & ~size_t{3};
  ASSERT_GE(block.size(), fixed_at + sizeof(VS_FIXEDFILEINFO));
  VS_FIXEDFILEINFO fixed = {};
  memcpy(&fixed, block.data() + fixed_at, sizeof fixed);
  EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
  const DWORD high = MAKELONG(KOVI_VERSION_MINOR, KOVI_VERSION_MAJOR);
  const DWORD low = MAKELONG(0, KOVI_VERSION_PATCH);
  EXPECT_EQ(fixed.dwFileVersionMS, high);
  EXPECT_EQ(fixed.dwFileVersionLS, low);
  EXPECT_EQ(fixed.dwProductVersionMS, high);
  EXPECT_EQ(fixed.dwProductVersionLS, low);
  // The texts are UTF-16 in the block: "FileVersion" and "ProductVersion" each followed by it.
  std::wstring texts(reinterpret_cast<const wchar_t *>(block.data()), block.size() / sizeof(wchar_t));
  for (const wchar_t *key : {L"FileVersion", L"ProductVersion"}) {
    size_t at = texts.find(key);
    ASSERT_NE(at, std::wstring::npos) << utf8(key);
    size_t value = texts.find(KOVI_VERSION_TEXT, at);
    EXPECT_NE(value, std::wstring::npos) << utf8(key);
    EXPECT_LT(value - at, std::wcslen(key) + 4) << utf8(key);
  }

  HRSRC manifest = FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(manifest, nullptr);
  std::string xml(static_cast<const char *>(LockResource(LoadResource(image, manifest))),
                  SizeofResource(image, manifest));
  FreeLibrary(image);
  const std::string identity = "name=\"kovi\" version=\"" + std::to_string(KOVI_VERSION_MAJOR) + "." +
      std::to_string(KOVI_VERSION_MINOR) + "." + std::to_string(KOVI_VERSION_PATCH) + ".0\"";
  EXPECT_NE(xml.find(identity), std::string::npos) << xml.substr(0, 300);

  const std::string dsc = read_file_bytes(module_directory() + L"\\kovi.dsc.resource.json");
  EXPECT_NE(dsc.find("\"version\": \"" KOVI_VERSION_NARROW "\","), std::string::npos);
}

// Without a console (a script, a scheduled task, a service running kovi) the usage goes to a
// standard error that is a pipe or a file: a message box there would wait for ever for a click.
TEST(kovi_exe, without_a_console_writes_the_usage_to_a_redirected_standard_error) {
  run_options detached;
  detached.with_console = false;
  detached.timeout_ms = 30000;
  struct usage_case {
    std::vector<std::wstring> arguments;
    const run_options *options;
  };
  // (Without any standard input kovi first offers itself to the service control dispatcher. Under
  // Wine a process that does so while the service manager starts another service is taken for that
  // service, so that path is left out here: other tests start services meanwhile.)
  const usage_case cases[] = {
      {{}, &detached},
      {{L"start"}, &detached},
      {{L"stauts", L"x"}, &detached},
  };
  for (const usage_case &c : cases) {
    std::string what = c.arguments.empty() ? "no verb" : utf8(c.arguments[0]);
    run_result run = run_kovi(c.arguments, *c.options);
    EXPECT_FALSE(run.timed_out) << what;
    EXPECT_EQ(run.exit_code, 1u) << what;
    EXPECT_EQ(run.err, ENGLISH_USAGE) << what;
    EXPECT_EQ(run.out, L"") << what;
  }

  // Standard error a file, as with 2>file.
  const std::wstring folder = scratch_directory(L"koviusage");
  const std::wstring path = folder + L"\\err.txt";
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = file;
  std::wstring line = L"\"" + kovi_exe() + L"\" start";
  PROCESS_INFORMATION process = {};
  BOOL started = CreateProcessW(kovi_exe().c_str(), line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                                nullptr, &startup, &process);
  CloseHandle(file);
  ASSERT_TRUE(started);
  bool ended = WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(process.hProcess, 99);
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_TRUE(ended) << "kovi start without a console did not end";
  EXPECT_EQ(exit_code, 1u);
  EXPECT_EQ(widen(read_file_bytes(path)), ENGLISH_USAGE);
  DeleteFileW(path.c_str());
  RemoveDirectoryW(folder.c_str());
}

// The build also runs this test with the user's language set to French, Italian and German
// (KOVI_EXPECT_LANGID names the language the test process must then have).
TEST(kovi_exe, speaks_the_users_language_french_and_italian_else_english) {
  LANGID user = GetUserDefaultLangID();
  wchar_t expected[16] = {};
  if (GetEnvironmentVariableW(L"KOVI_EXPECT_LANGID", expected, static_cast<DWORD>(std::size(expected)))) {
    ASSERT_EQ(user, static_cast<LANGID>(wcstoul(expected, nullptr, 10)));
  }
  LANGID shown = (user == 1036 || user == 1040) ? user : 1033;
  run_result run = run_kovi({});
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(run.err, usage_in(shown)) << "user language " << user;
  EXPECT_EQ(usage_in(1033), ENGLISH_USAGE);
  EXPECT_NE(usage_in(1036), usage_in(1033));
  EXPECT_NE(usage_in(1040), usage_in(1033));
}

TEST(kovi_exe, is_a_64_bit_image_with_its_resources_and_only_system_imports) {
  HMODULE image =
      LoadLibraryExW(kovi_exe().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  EXPECT_NE(FindResourceW(image, MAKEINTRESOURCEW(101), RT_GROUP_ICON), nullptr);
  EXPECT_NE(FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST), nullptr);
  EXPECT_NE(FindResourceW(image, MAKEINTRESOURCEW(1), RT_VERSION), nullptr);
  HRSRC manifest = FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST);
  if (manifest) {
    std::string xml(static_cast<const char *>(LockResource(LoadResource(image, manifest))),
                    SizeofResource(image, manifest));
    EXPECT_NE(xml.find("level=\"asInvoker\""), std::string::npos);
  }
  for (LANGID language : {LANGID{1033}, LANGID{1036}, LANGID{1040}})
    EXPECT_NE(FindResourceExW(image, RT_MESSAGETABLE, MAKEINTRESOURCEW(1), language), nullptr) << language;
  FreeLibrary(image);

  // The headers and the import table, read from the file.
  std::string bytes = read_file_bytes(kovi_exe());
  ASSERT_GT(bytes.size(), 0x400u);
  auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(bytes.data());
  auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(bytes.data() + dos->e_lfanew);
  EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI);
  const IMAGE_DATA_DIRECTORY &imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  auto *sections = IMAGE_FIRST_SECTION(nt);
  auto file_offset = [&](DWORD rva) -> size_t {
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
      const IMAGE_SECTION_HEADER &s = sections[i];
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.Misc.VirtualSize)
        return rva - s.VirtualAddress + s.PointerToRawData;
    }
    return 0;
  };
  const char *system_dlls[] = {"advapi32.dll", "kernel32.dll", "msvcrt.dll",   "shell32.dll", "user32.dll",
                               "shlwapi.dll",  "comdlg32.dll", "comctl32.dll", "gdi32.dll"};
  size_t offset = file_offset(imports.VirtualAddress);
  ASSERT_NE(offset, 0u);
  for (auto *d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(bytes.data() + offset); d->Name; ++d) {
    std::string name = bytes.data() + file_offset(d->Name);
    bool known = false;
    for (const char *dll : system_dlls) known = known || _stricmp(name.c_str(), dll) == 0;
    EXPECT_TRUE(known) << "kovi.exe imports " << name;
  }
}

namespace {

struct found_box {
  DWORD pid;
  HWND box;
};

BOOL CALLBACK find_box(HWND window, LPARAM parameter) {
  auto *found = reinterpret_cast<found_box *>(parameter);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  wchar_t class_name[32] = {};
  GetClassNameW(window, class_name, static_cast<int>(std::size(class_name)));
  if (pid == found->pid && wcscmp(class_name, L"#32770") == 0) {
    found->box = window;
    return FALSE;
  }
  return TRUE;
}

struct box_contents {
  std::wstring text;
  std::vector<HICON> icons;
};

BOOL CALLBACK read_static(HWND control, LPARAM parameter) {
  auto *contents = reinterpret_cast<box_contents *>(parameter);
  wchar_t class_name[32] = {};
  GetClassNameW(control, class_name, static_cast<int>(std::size(class_name)));
  if (_wcsicmp(class_name, L"Static") != 0) return TRUE;
  std::vector<wchar_t> text(8192);
  SendMessageW(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  contents->text += text.data();
  if (HICON icon = reinterpret_cast<HICON>(SendMessageW(control, STM_GETICON, 0, 0))) contents->icons.push_back(icon);
  return TRUE;
}

}  // namespace

// Started without a console (as from the desktop), kovi shows its usage in a message box with its
// own icon.
TEST(kovi_exe, without_a_console_shows_the_usage_in_a_box_with_its_own_icon) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr;
  ASSERT_TRUE(CreatePipe(&in_read, &in_write, &inherit, 0));
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  std::wstring line = L"\"" + kovi_exe() + L"\"";
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(CreateProcessW(kovi_exe().c_str(), line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                             nullptr, &startup, &process));
  CloseHandle(in_read);
  CloseHandle(process.hThread);

  found_box found = {process.dwProcessId, nullptr};
  bool shown = wait_until(20000, [&] {
    EnumWindows(find_box, reinterpret_cast<LPARAM>(&found));
    return found.box != nullptr;
  });
  box_contents contents;
  if (shown) {
    wait_until(5000, [&] {
      contents = {};
      EnumChildWindows(found.box, read_static, reinterpret_cast<LPARAM>(&contents));
      return !contents.text.empty();
    });
    wchar_t caption[64] = {};
    GetWindowTextW(found.box, caption, static_cast<int>(std::size(caption)));
    EXPECT_STREQ(caption, L"KOVI");
    EXPECT_NE(contents.text.find(L"KOVI: The steady service manager"), std::wstring::npos) << utf8(contents.text);
    EXPECT_NE(contents.text.find(L"Version " KOVI_VERSION_TEXT L" 64-bit, " KOVI_BUILD_DATE_TEXT), std::wstring::npos);
    // The program's own icon, not one of the system's.
    ASSERT_EQ(contents.icons.size(), 1u);
    for (LPCWSTR system_icon : {IDI_APPLICATION, IDI_ERROR, IDI_QUESTION, IDI_WARNING, IDI_INFORMATION})
      EXPECT_NE(contents.icons[0], LoadIconW(nullptr, system_icon));
    PostMessageW(found.box, WM_COMMAND, IDOK, 0);
  }
  EXPECT_TRUE(shown) << "no message box appeared";
  if (WaitForSingleObject(process.hProcess, 20000) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  EXPECT_EQ(exit_code, 1u);
  CloseHandle(process.hProcess);
  CloseHandle(in_write);
}

// The edit group's verbs, in any letter case, reach the settings command, which looks the service
// up first: one that is not there fails with exit code 3 (which elevates only `edit` with the
// service alone, for a user who is not an administrator).
TEST(kovi_exe, edit_get_set_reset_and_unset_look_the_service_up) {
  const std::wstring missing = unique_name(L"kovinone");
  const std::vector<std::vector<std::wstring>> commands = {{L"edit", missing},
                                                           {L"GET", missing, L"AppThrottle"},
                                                           {L"set", missing, L"AppThrottle", L"0"},
                                                           {L"Reset", missing, L"AppThrottle"},
                                                           {L"unset", missing, L"AppThrottle"}};
  for (const std::vector<std::wstring> &command : commands) {
    run_result run = run_kovi(command);
    EXPECT_EQ(run.exit_code, 3u) << utf8(command[0]);
    EXPECT_EQ(run.out, L"");
    EXPECT_EQ(run.err, expected_message(MSG_OPEN_SERVICE_FAILED, error_text(ERROR_SERVICE_DOES_NOT_EXIST)))
        << utf8(command[0]);
  }
}

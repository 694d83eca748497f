#include "settings.h"
#include "owned.h"
#include "catalogue.h"
#include "accounts.h"

#include <cstdlib>
#include <cwchar>

namespace {

// The first line of a dump that is not all ASCII when it goes to a file or a pipe: the prompt
// that runs the file reads the lines after it as UTF-8.
constexpr wchar_t DUMP_UTF8_LINE[] = L"@chcp 65001 >nul\n";

bool is_ascii(const wchar_t *text) {
  for (; *text; ++text)
    if (*text > 0x7F) return false;
  return true;
}

}  // namespace

namespace {

struct owned_line {
  prompt_line line = {};
  owned_line() = default;
  owned_line(const owned_line &) = delete;
  owned_line &operator=(const owned_line &) = delete;
  ~owned_line() { prompt_line_free(&line); }
};

// A setting's value as its get handler gave it: a text is a heap copy.
struct fetched_value {
  const settings_t *setting;
  value_t value = {};
  explicit fetched_value(const settings_t *row) : setting(row) {}
  fetched_value(const fetched_value &) = delete;
  fetched_value &operator=(const fetched_value &) = delete;
  ~fetched_value() {
    if (setting->type != REG_DWORD) heap_free(value.string);
  }
  const wchar_t *text() const { return value.string ? value.string : L""; }
};

// What the dump has so far: every line, and whether a setting had to be left out.
struct dump_state {
  const setting_service_t *service;
  HKEY parameters;
  // The Application as stored, which the install line gives.
  const wchar_t *application = L"";
  owned_line output;
  bool incomplete = false;
};

// Results: EXIT_CODE_SUCCESS read, EXIT_CODE_GET_FAILED (reported by the dispatch or the handler).
int fetch(const dump_state &dump, fetched_value *fetched) {
  const settings_t *setting = fetched->setting;
  setting_result result = setting->native
      ? get_native_setting(dump.service->name, dump.service->handle.get(), setting, &fetched->value, nullptr)
      : get_setting(dump.service->name, dump.parameters, setting, &fetched->value, nullptr);
  return result == SETTING_FAILED ? EXIT_CODE_GET_FAILED : EXIT_CODE_SUCCESS;
}

// The longest line a command prompt reads; it ignores a longer one.
constexpr size_t PROMPT_LINE_LIMIT = 8191;

// A line for the dump, unless it is longer than a command prompt reads: that is named on standard
// error and left out. False when out of memory (not reported here).
bool add_line(dump_state *dump, const wchar_t *setting, const prompt_line &line) {
  if (line.length > PROMPT_LINE_LIMIT) {
    write_message(stderr, MSG_DUMP_LINE_TOO_LONG, setting, dump->service->name, static_cast<int>(line.length),
                  static_cast<int>(PROMPT_LINE_LIMIT));
    dump->incomplete = true;
    return true;
  }
  return prompt_line_append(&dump->output.line, line.text, line.length) &&
      prompt_line_append(&dump->output.line, L"\n", 1);
}

// "kovi set <service> <setting>" and then the words: the given ones, and the lines of `lines`
// one word each (CR LF between them), unless it is null.
bool add_set_line(dump_state *dump, const wchar_t *setting, const wchar_t *const *words, size_t count,
                  const wchar_t *lines) {
  owned_line line;
  const wchar_t *head[] = {L"kovi", L"set", dump->service->name, setting};
  for (const wchar_t *word : head)
    if (!prompt_line_word(&line.line, word)) return false;
  for (size_t i = 0; i < count; ++i)
    if (!prompt_line_word(&line.line, words[i])) return false;
  for (const wchar_t *p = lines; p && *p;) {
    size_t length = wcscspn(p, L"\r\n");
    if (length) {
      heap_ptr<wchar_t> word(static_cast<wchar_t *>(heap_alloc_zero((length + 1) * sizeof(wchar_t))));
      if (!word) return false;
      wmemcpy(word.get(), p, length);
      if (!prompt_line_word(&line.line, word.get())) return false;
    }
    p += length;
    while (*p == L'\r' || *p == L'\n') ++p;
  }
  return add_line(dump, setting, line.line);
}

bool is_row(const settings_t *setting, const wchar_t *name) { return names_equal(setting->name, name); }

// The value a text setting has right after an install: what the dump leaves out.
bool installed_text(const dump_state &dump, const settings_t *setting, const wchar_t *text) {
  const wchar_t *application = dump.application;
  // The install takes the application without the quotes around it, if it has them, and the
  // application's folder as the startup directory.
  size_t length = wcslen(application);
  bool quoted = length >= 2 && application[0] == L'"' && application[length - 1] == L'"';
  if (is_row(setting, L"Application")) return !quoted;
  if (is_row(setting, L"AppDirectory")) {
    heap_ptr<wchar_t> folder(static_cast<wchar_t *>(heap_alloc_zero(APPLICATION_CAPACITY * sizeof(wchar_t))));
    if (!folder) return false;
    copy_text(folder.get(), APPLICATION_CAPACITY, quoted ? application + 1 : application);
    if (quoted) folder.get()[length - 2] = L'\0';
    cut_to_directory(folder.get());
    return wcscmp(text, folder.get()) == 0;
  }
  if (is_row(setting, L"DisplayName")) return wcscmp(text, dump.service->name) == 0;
  if (is_row(setting, L"Start")) return names_equal(text, startup_names[STARTUP_AUTOMATIC]);
  // Only the interactive flag can be set; every other type is what an install gives, or nothing
  // the set command could give.
  if (is_row(setting, L"Type")) return !names_equal(text, L"SERVICE_INTERACTIVE_PROCESS");
  if (is_row(setting, L"ObjectName")) return !*text || is_local_system(text);
  // No processor list: every processor, which get calls "All".
  if (is_row(setting, L"AppAffinity")) return !*text || names_equal(text, L"All");
  if (!*text) return true;
  return setting->default_value.text && wcscmp(text, setting->default_value.text) == 0;
}

// A setting that can't be read is named and left out; the others still make their lines.
// Results: EXIT_CODE_SUCCESS, EXIT_CODE_NO_MEMORY (reported).
int dump_setting(dump_state *dump, const settings_t *setting) {
  fetched_value fetched(setting);
  if (fetch(*dump, &fetched) != EXIT_CODE_SUCCESS) {
    write_message(stderr, MSG_DUMP_UNREADABLE, setting->name, dump->service->name);
    dump->incomplete = true;
    return EXIT_CODE_SUCCESS;
  }
  bool written = true;
  if (setting->type == REG_DWORD) {
    if (fetched.value.numeric == setting->default_value.number) return EXIT_CODE_SUCCESS;
    const wchar_t *words[] = {number_text(fetched.value.numeric).text};
    written = add_set_line(dump, setting->name, words, 1, nullptr);
  } else {
    const wchar_t *text = fetched.text();
    if (installed_text(*dump, setting, text)) return EXIT_CODE_SUCCESS;
    if (setting->additional & SETTING_MULTILINE) {
      written = add_set_line(dump, setting->name, nullptr, 0, text);
    } else if (wcspbrk(text, L"\r\n")) {
      write_message(stderr, MSG_DUMP_LINE_BREAK, setting->name, dump->service->name);
      dump->incomplete = true;
    } else {
      const wchar_t *words[] = {text};
      written = add_set_line(dump, setting->name, words, 1, nullptr);
      // The account goes first, as the subparameter; its password is never shown.
      if (is_row(setting, L"ObjectName") && !takes_no_password(text))
        write_message(stderr, MSG_DUMP_PASSWORD_NEEDED, dump->service->name, text);
    }
  }
  if (written) return EXIT_CODE_SUCCESS;
  write_message(stderr, MSG_OUT_OF_MEMORY, L"dump", L"dump_command()");
  return EXIT_CODE_NO_MEMORY;
}

// The default action unless it is the install's Restart, then every exit code of its own in
// numeric order. Exit actions that can't be read are named and left out. Results: EXIT_CODE_SUCCESS,
// EXIT_CODE_NO_MEMORY (reported).
int dump_exit_actions(dump_state *dump, const settings_t *setting) {
  stored_exit_actions stored;
  int result = read_exit_actions(dump->service->name, &stored);
  if (result == EXIT_CODE_GET_FAILED) {
    dump->incomplete = true;
    return EXIT_CODE_SUCCESS;
  }
  if (result != EXIT_CODE_SUCCESS) return result;
  bool written = true;
  if (stored.has_default && stored.default_action != EXIT_ACTION_RESTART) {
    const wchar_t *words[] = {L"default", exit_action_names[stored.default_action]};
    written = add_set_line(dump, setting->name, words, 2, nullptr);
  }
  for (size_t i = 0; written && i < stored.count; ++i) {
    number_text code(stored.codes[i].code);
    const wchar_t *words[] = {code.text, exit_action_names[stored.codes[i].action]};
    written = add_set_line(dump, setting->name, words, 2, nullptr);
  }
  if (written) return EXIT_CODE_SUCCESS;
  write_message(stderr, MSG_OUT_OF_MEMORY, L"dump", L"dump_command()");
  return EXIT_CODE_NO_MEMORY;
}

// "kovi install <service> <application>". The application's arguments follow as a set command:
// the install quotes each of its words for the application, while set stores a text as it stands.
// Results: EXIT_CODE_SUCCESS; EXIT_CODE_FAILURE the line can't be made (reported); EXIT_CODE_NO_MEMORY.
int dump_install(dump_state *dump) {
  if (wcspbrk(dump->application, L"\r\n")) {
    write_message(stderr, MSG_DUMP_LINE_BREAK, VALUE_APPLICATION, dump->service->name);
    return EXIT_CODE_FAILURE;
  }
  owned_line line;
  const wchar_t *words[] = {L"kovi", L"install", dump->service->name, dump->application};
  bool written = true;
  for (const wchar_t *word : words) written = written && prompt_line_word(&line.line, word);
  written = written && add_line(dump, VALUE_APPLICATION, line.line);
  // The other lines would change a service that was never installed.
  if (written && dump->incomplete) return EXIT_CODE_FAILURE;
  if (written) return EXIT_CODE_SUCCESS;
  write_message(stderr, MSG_OUT_OF_MEMORY, L"dump", L"dump_command()");
  return EXIT_CODE_NO_MEMORY;
}

}  // namespace

int dump_command(const wchar_t *service_name) {
  // Reading needs no more than the rights of `get`, and changes nothing.
  setting_service_t service;
  service_load_result opened = open_setting_service(service_name, false, &service);
  if (opened != service_load_result::loaded) return load_exit_code(opened);
  LONG error = ERROR_SUCCESS;
  owned_key parameters;
  if (service.managed) parameters.reset(open_registry_existing(service.name, nullptr, KEY_READ, &error));
  if (service.managed && !parameters && error != ERROR_FILE_NOT_FOUND) return EXIT_CODE_NOT_READ;
  dump_state dump;
  dump.service = &service;
  dump.parameters = parameters.get();
  fetched_value application(find_setting(VALUE_APPLICATION));
  if (parameters && fetch(dump, &application)) return EXIT_CODE_GET_FAILED;
  // Without an Application there is no install line to begin with.
  if (!application.value.string) {
    write_message(stderr, MSG_NOT_MANAGED_SERVICE, service.name, L"KOVI", service.image_path.get());
    return EXIT_CODE_FAILURE;
  }
  dump.application = application.value.string;
  int result = dump_install(&dump);
  for (const settings_t *setting = settings; !result && setting->name; ++setting) {
    // The binary is the program itself, and the name can't change.
    if (is_row(setting, L"ImagePath") || is_row(setting, L"Name")) continue;
    result = is_row(setting, L"AppExit") ? dump_exit_actions(&dump, setting) : dump_setting(&dump, setting);
  }
  // What could not be read, or written as a line a command prompt reads, has been named on
  // standard error: the lines printed recreate the rest, and the exit code says that it is not
  // all. Without the install line nothing is printed.
  if (result) return result;
  // Written to a file or a pipe the text is UTF-8, which a command prompt reads as its own code
  // page unless it is told otherwise first; ASCII reads the same in every code page.
  if (!stream_is_console(stdout) && !is_ascii(dump.output.line.text)) print_formatted(stdout, L"%s", DUMP_UTF8_LINE);
  print_formatted(stdout, L"%s", dump.output.line.text);
  return dump.incomplete ? EXIT_CODE_FAILURE : EXIT_CODE_SUCCESS;
}

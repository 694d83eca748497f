// What the document verbs share: the JSON type, the value of one setting in document form, a
// service's actual state and its described state, and the conversions between them.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "document.h"
#include "owned.h"
#include "settings.h"

// Objects keep the order of their keys: a document comes out in the order of the settings table.
using json = nlohmann::ordered_json;

// --- document_json.cpp
std::string utf8_of(const std::wstring &text);
std::wstring wide_of(const std::string &text);
// JSON text on standard output: UTF-8, or the same characters to a console.
void write_json_text(const std::string &text);
// One compact JSON value and a line feed.
void write_json_line(const json &value);
// The bytes of a file, or of standard input for "-". False when they could not be read (reported).
bool read_source(const wchar_t *source, std::string *bytes);
// Makes the bytes of a source UTF-8 without a mark: UTF-8 as it is (its mark taken off), UTF-16
// with its mark (little- or big-endian, as Windows PowerShell writes files) converted. False for
// anything else (reported, naming the encoding found).
bool decode_source(const wchar_t *source, std::string *bytes);
// The name a message gives a source.
std::wstring source_label(const wchar_t *source);

// How a setting's value is written in a document.
enum class setting_kind {
  // Name: the service's "name" itself.
  name,
  number,
  text,
  list,
  // AppExit: an object of exit code (or "default") to action.
  exit_actions,
};
setting_kind kind_of(const settings_t *row);
bool is_row(const settings_t *row, setting_handler set_handler);
// The rows of the settings table, in its order.
size_t setting_count();
// The index of the row with this set handler, or of the row of this name.
size_t row_with(setting_handler set_handler);
size_t row_named(const wchar_t *name);

struct exit_actions {
  DWORD default_action = EXIT_ACTION_RESTART;
  std::map<DWORD, DWORD> codes;
  bool operator==(const exit_actions &) const = default;
};

// One setting's value: the field of its kind.
struct setting_value {
  DWORD number = 0;
  std::wstring text;
  std::vector<std::wstring> list;
  exit_actions actions;
  // A stored value of a type kovi does not read for the setting (a hand edit, an old script):
  // that type's name. Such a value matches no wanted one.
  std::wstring unreadable;
};

// --- service_state.cpp
// A service as it is.
struct service_state {
  std::wstring name;
  bool exists = false;
  DWORD current_state = SERVICE_STOPPED;
  // By row of the settings table.
  std::vector<setting_value> values;
};
// The service open for what a verb needs: its handle, key name and Parameters key.
struct opened_service {
  owned_service handle;
  std::wstring name;
  owned_key parameters;
};
enum class open_outcome { opened, missing, not_managed, failed };
// Opens the service by its key name with `access` (SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS at
// least). A service without an Application is not kovi's. `missing` and `not_managed` are not
// reported here; `failed` is.
open_outcome open_described_service(SC_HANDLE manager, const std::wstring &name, DWORD access, bool writable,
                                    opened_service *service);
// Reads every setting through the get handlers; a value stored with a type the setting does not
// take is marked unreadable instead. False when one could not be read (reported).
bool read_service_state(const opened_service &service, service_state *state);
// The value a setting has in a fresh install of the service, which is also what a document that
// leaves the setting out asks for.
setting_value default_value(const settings_t *row, const std::wstring &name, const std::wstring &application);
// Whether two values of a setting mean the same: words and account names without regard to case,
// processor lists by the processors they name.
bool values_match(const settings_t *row, const setting_value &actual, const setting_value &wanted);
json value_json(const settings_t *row, const setting_value &value);
// The document of a service: its name and every setting away from its default, in table order.
json state_document(const service_state &state);

// --- read_document.cpp
// A service as a document describes it.
struct described_service {
  std::wstring name;
  bool exist = true;
  // By row of the settings table: whether the document gives the setting, and its value.
  std::vector<bool> given;
  std::vector<setting_value> values;
  bool has_password = false;
  std::wstring password;
  described_service() = default;
  described_service(const described_service &) = delete;
  described_service &operator=(const described_service &) = delete;
  described_service(described_service &&) = default;
  ~described_service();
  // What the document asks for: the given value, else the setting's default.
  setting_value wanted(size_t row) const;
};
// The longest text of a row without a capacity of its own, of a list entry and of a password.
constexpr size_t TEXT_LIMIT = 16382;
constexpr size_t NAME_LIMIT = SERVICE_NAME_CAPACITY - 1;
// The longest text a row takes: what its capacity holds.
size_t text_limit(const settings_t *row);
// The words a text setting takes (null-ended), or null for a free text.
const wchar_t *const *setting_words(const settings_t *row);
// Reads and checks a whole document; every fault is reported. False when the document is refused.
// With `names_only` the document only names services (a state is asked for), so it need not give
// each one its application.
bool read_document(const wchar_t *source, std::vector<described_service> *services, bool names_only = false);

// --- check_plans.cpp
// A described service beside the service as it is.
struct plan {
  described_service *wanted;
  opened_service service;
  service_state actual;
};
// What only the machine can tell about a document, found before anything is written: accounts
// that LSA does not know or that need a password the document does not give, names and display
// names that another service (or another service of the document) has, services named in
// DependOnService that don't exist. False when one of them is found (each reported).
bool plans_acceptable(SC_HANDLE manager, const std::vector<plan> &plans);

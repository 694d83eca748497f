#include "document_internal.h"
#include "accounts.h"
#include "catalogue.h"
#include "scm.h"

#include <cwchar>

namespace {

constexpr DWORD READ_ACCESS = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS;
constexpr DWORD CHANGE_ACCESS = READ_ACCESS | SERVICE_CHANGE_CONFIG | SERVICE_STOP | DELETE;

bool compared(const described_service &wanted, const settings_t *row) {
  if (kind_of(row) == setting_kind::name) return false;
  // The binary is left as it is unless the document names one.
  return !is_row(row, native_set_imagepath) || wanted.given[static_cast<size_t>(row - settings)];
}

// The rows whose actual value is not the described one, in table order.
std::vector<size_t> differing_rows(const described_service &wanted, const service_state &actual) {
  std::vector<size_t> rows;
  for (size_t i = 0; settings[i].name; ++i)
    if (compared(wanted, &settings[i]) && !values_match(&settings[i], actual.values[i], wanted.wanted(i)))
      rows.push_back(i);
  return rows;
}

// Results: 0 every service read, EXIT_CODE_DOCUMENT_REFUSED a service that the document can't
// describe (reported), EXIT_CODE_FAILURE a service could not be read (reported).
int make_plans(SC_HANDLE manager, std::vector<described_service> *services, bool changing, std::vector<plan> *plans) {
  int result = 0;
  for (described_service &wanted : *services) {
    plan &planned = plans->emplace_back();
    planned.wanted = &wanted;
    planned.actual.name = wanted.name;
    switch (open_described_service(manager, wanted.name, changing ? CHANGE_ACCESS : READ_ACCESS, changing,
                                   &planned.service)) {
      case open_outcome::opened:
        if (!read_service_state(planned.service, &planned.actual)) result = result ? result : EXIT_CODE_FAILURE;
        break;
      case open_outcome::missing: break;
      case open_outcome::not_managed:
        write_message(stderr, MSG_DOCUMENT_NOT_MANAGED, wanted.name.c_str());
        result = EXIT_CODE_DOCUMENT_REFUSED;
        break;
      case open_outcome::failed: result = result ? result : EXIT_CODE_FAILURE; break;
    }
  }
  return result;
}

// A copy of a text that a set handler may change (the account's handler wipes its password),
// wiped when it goes.
struct handler_text {
  std::vector<wchar_t> characters;
  explicit handler_text(const std::wstring &text) : characters(text.begin(), text.end()) {
    characters.push_back(L'\0');
  }
  handler_text(const handler_text &) = delete;
  handler_text &operator=(const handler_text &) = delete;
  ~handler_text() { SecureZeroMemory(characters.data(), characters.size() * sizeof(wchar_t)); }
  wchar_t *get() { return characters.data(); }
};

std::wstring joined_lines(const std::vector<std::wstring> &lines) {
  std::wstring text;
  for (const std::wstring &line : lines) {
    if (!text.empty()) text += L"\r\n";
    text += line;
  }
  return text;
}

// Calls the row's set handler as `kovi set` does, without its report: a null text is a reset.
bool call_set(const opened_service &service, const settings_t *row, handler_text *text, const wchar_t *additional) {
  void *target =
      row->native ? static_cast<void *>(service.handle.get()) : static_cast<void *>(service.parameters.get());
  value_t value = {};
  value.string = text ? text->get() : nullptr;
  // The row's limits hold for a document as for a command line.
  if (!setting_value_acceptable(row, &value, !text)) return false;
  return row->set(service.name.c_str(), target, row->name, row->default_value, &value, additional) != SETTING_FAILED;
}

bool write_exit_actions(const opened_service &service, const settings_t *row, const exit_actions &actual,
                        const exit_actions &wanted) {
  bool written = true;
  for (const auto &[code, action] : actual.codes)
    if (!wanted.codes.contains(code)) written = call_set(service, row, nullptr, number_text(code).text) && written;
  for (const auto &[code, action] : wanted.codes) {
    auto found = actual.codes.find(code);
    if (found != actual.codes.end() && found->second == action) continue;
    handler_text text(exit_action_names[action]);
    written = call_set(service, row, &text, number_text(code).text) && written;
  }
  if (actual.default_action != wanted.default_action) {
    handler_text text(exit_action_names[wanted.default_action]);
    written = call_set(service, row, &text, L"default") && written;
  }
  return written;
}

// Brings one setting to its described value through its set handler.
bool write_setting(const opened_service &service, const described_service &described, size_t index,
                   const setting_value &actual) {
  const settings_t *row = &settings[index];
  setting_value wanted = described.wanted(index);
  switch (kind_of(row)) {
    case setting_kind::exit_actions: return write_exit_actions(service, row, actual.actions, wanted.actions);
    case setting_kind::number: {
      // The default is not stored: the value goes, as a reset does it.
      if (wanted.number == row->default_value.number) return call_set(service, row, nullptr, nullptr);
      handler_text text(number_text(wanted.number).text);
      return call_set(service, row, &text, nullptr);
    }
    case setting_kind::list: {
      if (wanted.list.empty()) return call_set(service, row, nullptr, nullptr);
      handler_text text(joined_lines(wanted.list));
      return call_set(service, row, &text, nullptr);
    }
    case setting_kind::name: return true;
    case setting_kind::text: break;
  }
  if (is_row(row, native_set_objectname)) {
    if (is_local_system(wanted.text.c_str())) return call_set(service, row, nullptr, nullptr);
    // The account goes as the subparameter, its password (or none) as the value.
    if (!described.has_password) return call_set(service, row, nullptr, wanted.text.c_str());
    handler_text password(described.password);
    return call_set(service, row, &password, wanted.text.c_str());
  }
  // A text setting without a default of its own has none when it is empty, as after a reset.
  if (wanted.text.empty() && !row->default_value.text) return call_set(service, row, nullptr, nullptr);
  handler_text text(wanted.text);
  return call_set(service, row, &text, nullptr);
}

// Writes every differing setting. The dependency lists go last: some service managers (Wine's)
// drop them on every other change of the configuration; elsewhere the order does not matter.
bool write_settings(const opened_service &service, const described_service &described, const service_state &actual,
                    const std::vector<size_t> &rows) {
  bool written = true;
  for (bool dependencies : {false, true}) {
    for (size_t index : rows) {
      const settings_t *row = &settings[index];
      if ((row->native && (row->additional & SETTING_MULTILINE)) != dependencies) continue;
      if (write_setting(service, described, index, actual.values[index])) continue;
      write_message(stderr, MSG_DOCUMENT_SETTING_FAILED, row->name, service.name.c_str());
      written = false;
    }
  }
  return written;
}

json row_names(const std::vector<size_t> &rows) {
  json names = json::array();
  for (size_t index : rows) names.push_back(utf8_of(settings[index].name));
  return names;
}

// Stops the service if it runs, then deletes it. False when it did not stop or could not be
// deleted (reported).
bool remove_described_service(const opened_service &service, DWORD current_state) {
  if (current_state != SERVICE_STOPPED) {
    SERVICE_STATUS status = {};
    ControlService(service.handle.get(), SERVICE_CONTROL_STOP, &status);
    if (poll_control_result(SERVICE_CONTROL_STOP, service.handle.get(), &status, current_state,
                            CONTROL_WAIT_LIMIT_MS) != CONTROL_REACHED) {
      write_message(stderr, MSG_DOCUMENT_STOP_FAILED, service.name.c_str());
      return false;
    }
  }
  if (DeleteService(service.handle.get())) return true;
  DWORD error = GetLastError();
  write_message(stderr, MSG_DELETE_SERVICE_FAILED, error_text(error));
  return false;
}

// Installs the service with its application, arguments and folder, as `kovi install` does.
bool install_described_service(const described_service &described) {
  owned_record record(alloc_kovi_service());
  if (!record) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"service", L"apply_command()");
    return false;
  }
  kovi_service_t *service = record.get();
  set_service_defaults(service);
  size_t application = row_named(VALUE_APPLICATION);
  size_t parameters = row_named(VALUE_APP_PARAMETERS);
  size_t directory = row_named(VALUE_APP_DIRECTORY);
  if (!copy_text(service->name, SERVICE_NAME_CAPACITY, described.name.c_str()) ||
      !copy_text(service->application, APPLICATION_CAPACITY, described.wanted(application).text.c_str()) ||
      !copy_text(service->app_parameters, APP_PARAMETERS_CAPACITY, described.wanted(parameters).text.c_str()) ||
      !copy_text(service->app_directory, APP_DIRECTORY_CAPACITY, described.wanted(directory).text.c_str())) {
    write_message(stderr, MSG_DOCUMENT_SETTING_FAILED, VALUE_APPLICATION, described.name.c_str());
    return false;
  }
  return create_service(service) == install_result::installed;
}

// Converges one service. Results: true when it is as described afterwards.
bool converge(SC_HANDLE manager, plan *planned, document_output output) {
  const described_service &wanted = *planned->wanted;
  json result = json::object();
  result["name"] = utf8_of(planned->actual.exists ? planned->actual.name : wanted.name);
  result["_exist"] = wanted.exist;
  std::vector<size_t> changed;
  bool done = true, restart_needed = false, installed = false, removed = false;
  if (!wanted.exist) {
    if (planned->actual.exists) {
      done = remove_described_service(planned->service, planned->actual.current_state);
      removed = done;
    }
  } else {
    if (!planned->actual.exists) {
      done = install_described_service(wanted);
      installed = done;
      if (done) {
        planned->service = {};
        done = open_described_service(manager, wanted.name, CHANGE_ACCESS, true, &planned->service) ==
                open_outcome::opened &&
            read_service_state(planned->service, &planned->actual);
      }
    }
    if (done) {
      std::vector<size_t> differing = differing_rows(wanted, planned->actual);
      bool written = write_settings(planned->service, wanted, planned->actual, differing);
      // What the service is now, read back: only that counts as converged, and only what it
      // shows changed was changed, also when a write failed half-way.
      service_state after;
      done = differing.empty() ? written : read_service_state(planned->service, &after);
      if (!differing.empty() && done) {
        for (size_t index : differing)
          if (!values_match(&settings[index], planned->actual.values[index], after.values[index]))
            changed.push_back(index);
        // The rows whose write failed were reported by it.
        for (size_t index : written ? differing_rows(wanted, after) : std::vector<size_t>{})
          write_message(stderr, MSG_DOCUMENT_SETTING_FAILED, settings[index].name, planned->service.name.c_str());
        done = written && differing_rows(wanted, after).empty();
        planned->actual = std::move(after);
      }
      restart_needed = !changed.empty() && planned->actual.current_state != SERVICE_STOPPED;
    }
    if (installed) {
      // The install itself set the application and its folder.
      changed.clear();
      for (size_t i = 0; settings[i].name; ++i)
        if (wanted.given[i] && compared(wanted, &settings[i]) &&
            !values_match(&settings[i], wanted.values[i], default_value(&settings[i], wanted.name, L"")))
          changed.push_back(i);
    }
  }
  if (output == document_output::engine) {
    json state = wanted.exist && done ? state_document(planned->actual) : json::object({{"name", result["name"]}});
    state["_exist"] = wanted.exist ? planned->actual.exists || installed : !done;
    write_json_line(state);
    json names = row_names(changed);
    if (installed || removed) names.push_back("_exist");
    write_json_line(names);
    return done;
  }
  result["changed"] = installed || removed || !changed.empty();
  if (installed) result["installed"] = true;
  if (removed) result["removed"] = true;
  result["settings"] = row_names(changed);
  result["restartNeeded"] = restart_needed;
  if (!done) result["converged"] = false;
  write_json_line(result);
  return done;
}

// The lock every apply holds from reading the services to its last write, machine-wide (the
// Global namespace reaches every session), so that two applies to one service never mix: the
// second waits, then plans against what the first wrote.
constexpr wchar_t APPLY_LOCK_NAME[] = L"Global\\kovi-apply";
constexpr DWORD APPLY_LOCK_WAIT_MS = 120000;

struct apply_lock {
  owned_handle mutex;
  bool held = false;
  apply_lock() = default;
  apply_lock(const apply_lock &) = delete;
  apply_lock &operator=(const apply_lock &) = delete;
  ~apply_lock() {
    if (held) ReleaseMutex(mutex.get());
  }
};

// Results: true with the lock held; false when it could not be had in time (reported).
bool take_apply_lock(apply_lock *lock) {
  lock->mutex.reset(CreateMutexW(nullptr, FALSE, APPLY_LOCK_NAME));
  if (!lock->mutex) {
    DWORD error = GetLastError();
    write_message(stderr, MSG_DOCUMENT_LOCK_FAILED, error_text(error));
    return false;
  }
  // An apply that ended without releasing it (killed) leaves it abandoned: it is ours then, and
  // what that apply wrote is read back by the planning like anything else.
  switch (WaitForSingleObject(lock->mutex.get(), APPLY_LOCK_WAIT_MS)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED: lock->held = true; return true;
    case WAIT_TIMEOUT: write_message(stderr, MSG_DOCUMENT_LOCK_TIMEOUT, APPLY_LOCK_WAIT_MS / 1000); return false;
    default: {
      DWORD error = GetLastError();
      write_message(stderr, MSG_DOCUMENT_LOCK_FAILED, error_text(error));
      return false;
    }
  }
}

// Results: EXIT_CODE_SUCCESS, or the document verbs' codes with everything reported. A change
// takes the apply lock before it reads any service.
int read_and_plan(const wchar_t *source, bool changing, apply_lock *lock, owned_service *manager,
                  std::vector<described_service> *services, std::vector<plan> *plans) {
  if (!read_document(source, services)) {
    write_message(stderr, MSG_DOCUMENT_REFUSED);
    return EXIT_CODE_DOCUMENT_REFUSED;
  }
  if (changing && !take_apply_lock(lock)) return EXIT_CODE_FAILURE;
  DWORD access = SC_MANAGER_CONNECT | (changing ? SC_MANAGER_CREATE_SERVICE : 0);
  manager->reset(open_service_manager_reported(access));
  if (!*manager) return EXIT_CODE_NO_MANAGER;
  int result = make_plans(manager->get(), services, changing, plans);
  // What the service manager and LSA would refuse half-way through is refused before the first write.
  if (!result && !plans_acceptable(manager->get(), *plans)) result = EXIT_CODE_DOCUMENT_REFUSED;
  if (result == EXIT_CODE_DOCUMENT_REFUSED) write_message(stderr, MSG_DOCUMENT_REFUSED);
  return result;
}

json difference(const settings_t *row, const setting_value &actual, const setting_value &wanted) {
  json entry = json::object();
  entry["actual"] = value_json(row, actual);
  // Stored with a type kovi does not read: which one.
  if (!actual.unreadable.empty()) entry["unreadable"] = utf8_of(actual.unreadable);
  entry["wanted"] = value_json(row, wanted);
  return entry;
}

json existence_difference(bool actual, bool wanted) { return json::object({{"actual", actual}, {"wanted", wanted}}); }

}  // namespace

int apply_command(const wchar_t *source, document_output output) {
  apply_lock lock;
  owned_service manager;
  std::vector<described_service> services;
  std::vector<plan> plans;
  int result = read_and_plan(source, true, &lock, &manager, &services, &plans);
  if (result) return result;
  bool converged = true;
  for (plan &planned : plans) converged = converge(manager.get(), &planned, output) && converged;
  return converged ? static_cast<int>(EXIT_CODE_SUCCESS) : static_cast<int>(EXIT_CODE_NOT_CONVERGED);
}

int test_command(const wchar_t *source, document_output output) {
  owned_service manager;
  std::vector<described_service> services;
  std::vector<plan> plans;
  int result = read_and_plan(source, false, nullptr, &manager, &services, &plans);
  if (result) return result;
  bool all_match = true;
  for (plan &planned : plans) {
    const described_service &wanted = *planned.wanted;
    json differences = json::object();
    std::vector<size_t> rows;
    if (planned.actual.exists != wanted.exist) {
      differences["_exist"] = existence_difference(planned.actual.exists, wanted.exist);
    } else if (wanted.exist) {
      rows = differing_rows(wanted, planned.actual);
      for (size_t index : rows)
        differences[utf8_of(settings[index].name)] =
            difference(&settings[index], planned.actual.values[index], wanted.wanted(index));
    }
    bool matches = differences.empty();
    all_match = all_match && matches;
    std::string name = utf8_of(planned.actual.exists ? planned.actual.name : wanted.name);
    if (output == document_output::engine) {
      json state = planned.actual.exists ? state_document(planned.actual) : json::object({{"name", name}});
      state["_exist"] = planned.actual.exists;
      state["_inDesiredState"] = matches;
      write_json_line(state);
      json names = row_names(rows);
      if (planned.actual.exists != wanted.exist) names.push_back("_exist");
      write_json_line(names);
      continue;
    }
    json line = json::object();
    line["name"] = name;
    line["inDesiredState"] = matches;
    line["differences"] = differences;
    // A password can't be read back: whether it is the stored one is not known, and an account
    // that differs has another password anyway.
    if (wanted.has_password) {
      size_t account = row_with(native_set_objectname);
      bool account_differs = differences.contains(utf8_of(settings[account].name)) || !planned.actual.exists;
      line["password"] = account_differs ? "differs" : "unknown";
      // Matching settings do not make the password the document's: say what apply would not do.
      if (!account_differs) write_message(stderr, MSG_DOCUMENT_PASSWORD_NOT_COMPARED, planned.actual.name.c_str());
    }
    write_json_line(line);
  }
  if (output == document_output::engine) return EXIT_CODE_SUCCESS;
  return all_match ? static_cast<int>(EXIT_CODE_SUCCESS) : static_cast<int>(EXIT_CODE_DIFFERS);
}

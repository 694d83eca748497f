#include "document_internal.h"
#include "catalogue.h"
#include "scm.h"

namespace {

// How a service came to be exported: named by the user, asked about by an engine, or found in the
// list of kovi's services.
enum class named_by { user, engine, list };

// Results: 0 with the document in *document (null for a listed service that has gone since the
// list was made, or is no longer kovi's), or the verb's code for this service (reported), with the
// document of the rest when only values of a type kovi does not read were found.
int export_one(SC_HANDLE manager, const std::wstring &name, named_by naming, json *document) {
  opened_service service;
  switch (open_described_service(manager, name, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS, false, &service)) {
    case open_outcome::opened: break;
    case open_outcome::missing:
      if (naming == named_by::engine) *document = json::object({{"name", utf8_of(name)}, {"_exist", false}});
      if (naming != named_by::user) return 0;
      write_message(stderr, MSG_OPEN_SERVICE_FAILED, error_text(ERROR_SERVICE_DOES_NOT_EXIST));
      return EXIT_CODE_NO_SERVICE;
    case open_outcome::not_managed:
      if (naming == named_by::list) return 0;
      write_message(stderr, MSG_DOCUMENT_NOT_MANAGED, name.c_str());
      return EXIT_CODE_FAILURE;
    case open_outcome::failed: return EXIT_CODE_FAILURE;
  }
  service_state state;
  if (!read_service_state(service, &state)) return EXIT_CODE_FAILURE;
  *document = state_document(state);
  // A value kovi does not read is left out of the document, which holds the rest.
  int result = 0;
  for (size_t i = 0; settings[i].name; ++i) {
    if (state.values[i].unreadable.empty()) continue;
    write_message(stderr, MSG_DOCUMENT_VALUE_UNREADABLE, state.name.c_str(), settings[i].name,
                  state.values[i].unreadable.c_str());
    result = EXIT_CODE_FAILURE;
  }
  return result;
}

}  // namespace

int export_command(int count, wchar_t **names, document_output output, const wchar_t *source) {
  std::vector<std::wstring> wanted;
  named_by naming = source ? named_by::engine : count ? named_by::user : named_by::list;
  if (source) {
    // The instances a configuration engine asks about: their names are what counts.
    std::vector<described_service> services;
    if (!read_document(source, &services, true)) {
      write_message(stderr, MSG_DOCUMENT_REFUSED);
      return EXIT_CODE_DOCUMENT_REFUSED;
    }
    for (const described_service &service : services) wanted.push_back(service.name);
  } else if (count) {
    wanted.assign(names, names + count);
  } else {
    service_list list;
    int result = read_service_list(&list);
    if (result) return result;
    for (size_t i = 0; i < list.count; ++i) wanted.emplace_back(list.rows[i].name);
  }
  owned_service manager(open_service_manager_reported(SC_MANAGER_CONNECT));
  if (!manager) return EXIT_CODE_NO_MANAGER;
  int result = EXIT_CODE_SUCCESS;
  json documents = json::array();
  for (const std::wstring &name : wanted) {
    json document;
    int exported = export_one(manager.get(), name, naming, &document);
    if (exported) result = result ? result : exported;
    if (document.is_null()) continue;
    if (source && !document.contains("_exist")) document["_exist"] = true;
    if (output == document_output::engine)
      write_json_line(document);
    else
      documents.push_back(std::move(document));
  }
  if (output == document_output::plain)
    write_json_text(documents.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
  return result;
}

int list_json_command() {
  service_list list;
  int result = read_service_list(&list);
  if (result) return result;
  json services = json::array();
  for (size_t i = 0; i < list.count; ++i) {
    const listed_service &row = list.rows[i];
    const wchar_t *state = service_state_name(row.state);
    json service = json::object();
    service["name"] = utf8_of(row.name);
    service["state"] = utf8_of(state ? state : L"?");
    service["pid"] = row.process_id;
    service["application"] = utf8_of(row.application);
    services.push_back(std::move(service));
  }
  write_json_text(services.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
  return EXIT_CODE_SUCCESS;
}

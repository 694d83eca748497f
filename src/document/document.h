// Service documents: a service described as one JSON object (its name and its settings, by the
// names of get and set), read by `kovi apply` and `kovi test`, written by `kovi export`, described
// by `kovi schema`; and the service list as JSON. Nothing here runs unless one of these verbs is
// given: the service path never reaches this layer.
#pragma once

#include <windows.h>

// Exit codes of apply and test beyond the common ones of base.h.
enum : int {
  // test: at least one service differs from its description.
  EXIT_CODE_DIFFERS = 1,
  // apply, test: the command line names no document, or more than one (the usage is shown). Not 1,
  // which test gives for drift and a detection script reads as "remediate".
  EXIT_CODE_DOCUMENT_USAGE = 4,
  // The document was refused (reported): nothing was changed on any service.
  EXIT_CODE_DOCUMENT_REFUSED = 5,
  // apply: at least one service could not be brought to its description (reported); the others were.
  EXIT_CODE_NOT_CONVERGED = 6,
};

// How a verb prints: for people and scripts (a JSON array, one result object a line), or for a
// configuration engine that passes one instance on standard input and reads states back.
enum class document_output { plain, engine };

// `kovi export [<servicename>...]`: the documents of the named services, or of every service
// kovi runs, as a JSON array; settings at their default are left out. With the engine output and
// `source` given, the states of the services the document on `source` names, one JSON object a
// line, a missing one with "_exist": false. Results: EXIT_CODE_SUCCESS, EXIT_CODE_FAILURE a
// service is not kovi's or could not be read (reported; the others are printed),
// EXIT_CODE_NO_MANAGER, EXIT_CODE_NO_SERVICE a named service does not exist,
// EXIT_CODE_DOCUMENT_REFUSED.
int export_command(int count, wchar_t **names, document_output output, const wchar_t *source);
// `kovi apply <file>|-`. Results: EXIT_CODE_SUCCESS every service is as described,
// EXIT_CODE_FAILURE nothing was changed: a service could not be read, the apply lock was not had
// in time, the output could not be written or the verb failed unexpectedly (reported),
// EXIT_CODE_NO_MANAGER, EXIT_CODE_DOCUMENT_REFUSED, EXIT_CODE_NOT_CONVERGED.
int apply_command(const wchar_t *source, document_output output);
// `kovi test <file>|-`: changes nothing. Results: EXIT_CODE_SUCCESS every service matches,
// EXIT_CODE_DIFFERS (with the engine output: EXIT_CODE_SUCCESS, the answer is in the state),
// EXIT_CODE_DOCUMENT_REFUSED, EXIT_CODE_NO_MANAGER, EXIT_CODE_FAILURE a service could not be read.
int test_command(const wchar_t *source, document_output output);
// `kovi schema`: the JSON Schema of one service, the instance a configuration engine passes;
// `kovi schema --document`: that of a whole document (an array of services, or one), as kovi
// export writes it. Both are made from the settings table.
enum class schema_scope { service, document };
int schema_command(schema_scope scope);
// `kovi list --json`. Results as list_command.
int list_json_command();

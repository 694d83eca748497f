#!/usr/bin/env python3
"""The schema of `kovi schema --document` refuses the documents kovi refuses, as far as JSON Schema
can say it, and takes the ones kovi takes.

    document_schema_test.py KOVI_EXE RUN_SH

Each document is given to `kovi test -` under the test run's Wine prefix (exit code 5: refused;
0 or 1: read and compared) and validated with the schema by python3-jsonschema (draft 2020-12).
"""
import json
import subprocess
import sys

import jsonschema

kovi, run_sh = sys.argv[1], sys.argv[2]


def kovi_run(arguments, document=""):
    return subprocess.run([run_sh, kovi, *arguments], input=document.encode("utf-8"), capture_output=True,
                          timeout=120)


APP = "C:\\\\kovi\\\\app.exe"


def service(extra, name="kovischema_absent"):
    return '{"name": "%s", "Application": "%s"%s}' % (name, APP, (", " + extra) if extra else "")


# (what the document shows, the document, whether kovi takes it). None of the services exists.
CASES = [
    ("a plain service", "[" + service("") + "]", True),
    ("one object instead of an array", service(""), True),
    ("keys and words in other letter case",
     '[{"NAME": "kovischema_absent", "application": "%s", "start": "service_demand_start",'
     ' "appexit": {"DEFAULT": "exit", "3": "ignore"}}]' % APP, True),
    ("a service that must not exist needs no application", '[{"name": "kovischema_absent", "_exist": false}]', True),
    ("a password beside its account", "[" + service('"ObjectName": "NT AUTHORITY\\\\LocalService", "password": "x"') + "]", True),
    ("environment entries, one of a hidden drive folder", "[" + service('"AppEnvironment": ["=C:=C:\\\\", "A="]') + "]",
     True),
    ("an affinity list", "[" + service('"AppAffinity": "0-3,5,63"') + "]", True),
    ("the highest exit code", "[" + service('"AppExit": {"4294967295": "Exit"}') + "]", True),
    ("a number at its maximum", "[" + service('"AppStdoutShareMode": 7') + "]", True),
    ("no name", '[{"Application": "%s"}]' % APP, False),
    ("a name with a tab", '[{"name": "we\\tb", "Application": "%s"}]' % APP, False),
    ("a name with a line break", '[{"name": "we\\nb", "Application": "%s"}]' % APP, False),
    ("a name with a backslash", '[{"name": "we\\\\b", "Application": "%s"}]' % APP, False),
    ("no application", '[{"name": "kovischema_absent", "AppThrottle": 1}]', False),
    ("an empty application", '[{"name": "kovischema_absent", "Application": ""}]', False),
    ("an unknown setting", "[" + service('"AppThrotle": 1') + "]", False),
    ("a number as text", "[" + service('"AppThrottle": "1"') + "]", False),
    ("a number out of range", "[" + service('"AppThrottle": 4294967296') + "]", False),
    ("a negative number", "[" + service('"AppRotateKeep": -1') + "]", False),
    ("a fraction", "[" + service('"AppThrottle": 1.5') + "]", False),
    ("a share mode beyond its flags", "[" + service('"AppStdoutShareMode": 8') + "]", False),
    ("a null in a text", "[" + service('"AppParameters": "a\\u0000b"') + "]", False),
    ("a display name too long", "[" + service('"DisplayName": "%s"' % ("x" * 256)) + "]", False),
    ("a text where a list is wanted", "[" + service('"DependOnService": "Tcpip"') + "]", False),
    ("an empty list entry", "[" + service('"AppEnvironmentExtra": ["A=1", ""]') + "]", False),
    ("a line break in a list entry", "[" + service('"AppEnvironmentExtra": ["A=1\\nB=2"]') + "]", False),
    ("an environment entry without =", "[" + service('"AppEnvironment": ["PATH"]') + "]", False),
    ("an environment entry of no name", "[" + service('"AppEnvironment": ["=x"]') + "]", False),
    ("an exit action that is none of the four", "[" + service('"AppExit": {"3": "Reboot"}') + "]", False),
    ("an exit code that is no number", "[" + service('"AppExit": {"three": "Exit"}') + "]", False),
    ("an exit code beyond 32 bits", "[" + service('"AppExit": {"4294967296": "Exit"}') + "]", False),
    ("an unknown start word", "[" + service('"Start": "SERVICE_BOOT_START"') + "]", False),
    ("a processor beyond 63", "[" + service('"AppAffinity": "0-64"') + "]", False),
    ("an affinity that is no list", "[" + service('"AppAffinity": "1,,2"') + "]", False),
    ("_exist that is no boolean", "[" + service('"_exist": "false"') + "]", False),
    ("a password without its account", "[" + service('"password": "x"') + "]", False),
    ("a number among the services", "[" + service("") + ", 5]", False),
    ("a text instead of services", '"kovischema_absent"', False),
]

# What kovi refuses and JSON Schema cannot say (README, "What the schema cannot say").
BEYOND_SCHEMA = [
    ("one exit code written twice", "[" + service('"AppExit": {"3": "Exit", "03": "Ignore"}') + "]"),
    ("one key twice", "[" + service('"AppThrottle": 1, "AppThrottle": 2') + "]"),
    ("one key twice in other letter case", "[" + service('"AppThrottle": 1, "appthrottle": 2') + "]"),
    ("two services of one name", "[" + service("") + ", " + service("") + "]"),
    ("a range that runs backwards", "[" + service('"AppAffinity": "5-3"') + "]"),
    ("a whole number written as a fraction", "[" + service('"AppThrottle": 11.0') + "]"),
]


def main():
    printed = kovi_run(["schema", "--document"])
    if printed.returncode != 0:
        print("kovi schema --document failed:", printed.returncode, printed.stderr.decode(errors="replace"))
        return 1
    schema = json.loads(printed.stdout)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    failures = []
    for label, document, taken in CASES:
        code = kovi_run(["test", "-"], document).returncode
        kovi_takes = code in (0, 1)
        if kovi_takes != taken or (code not in (0, 1, 5)):
            failures.append("%s: kovi test exited with %d" % (label, code))
        schema_takes = validator.is_valid(json.loads(document))
        if schema_takes != taken:
            failures.append("%s: the schema %s it" % (label, "takes" if schema_takes else "refuses"))
    for label, document in BEYOND_SCHEMA:
        code = kovi_run(["test", "-"], document).returncode
        if code != 5:
            failures.append("%s: kovi test exited with %d, not 5" % (label, code))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

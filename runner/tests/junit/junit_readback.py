"""The runner's -junit file read back by real consumers: junitparser (what CI tooling in
Python reads it with) and xmllint (a strict XML 1.0 parser).

    junit_readback.py junitparser|xmllint RUNNER_FIXTURE

Runs the runner fixture under the options a CI job would combine with -junit (-json, -v,
-count, -failfast, -shuffle, -timeout, -isolate=false), interrupted, with a report that
cannot be written and with a path that cannot be written, and checks every file it leaves.
Exits 77 (ctest's SKIP_RETURN_CODE) when the consumer is not installed (Debian:
python3-junitparser, libxml2-utils), 0 when every check holds, 1 otherwise.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
SUITE = "qelt-evolver/tests/fixture"
REPLACEMENT = "\ufffd"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def run(fixture, args, folder, pids, stdout=None, while_running=None):
    """Runs the fixture with -junit FILE in `folder`, its output in files (a helper process a
    case leaves may hold a pipe open); returns (status, stdout, stderr, path)."""
    path = os.path.join(folder, "report.xml")
    env = dict(os.environ, RUNNER_FIXTURE_PIDS=pids)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([fixture, *args, "-junit", path],
                                stdout=stdout if stdout is not None else out, stderr=err, env=env)
        if while_running:
            while_running(proc)
        proc.wait(timeout=60)
        out.seek(0)
        err.seek(0)
        return (proc.returncode, out.read().decode("utf-8", "replace"),
                err.read().decode("utf-8", "replace"), path)


def end_recorded(pids):
    """Ends the processes the fixture's cases started (a run in the runner's own process
    leaves its helpers running)."""
    if os.path.exists(pids):
        for line in open(pids):
            try:
                os.kill(int(line.split()[1]), signal.SIGKILL)
            except (ProcessLookupError, IndexError, ValueError):
                pass
        os.unlink(pids)


def leftovers(folder):
    """What is in `folder` beside the report: a temporary file left behind would be there."""
    return sorted(n for n in os.listdir(folder) if n != "report.xml")


class Scenario:
    """One run of the fixture, its expected exit status and the cases it must list."""

    def __init__(self, name, args, status, cases, stdout=None, interrupt=False):
        self.name, self.args, self.status, self.cases = name, args, status, cases
        self.stdout, self.interrupt = stdout, interrupt


def interrupt_when_sleeping(pids_path):
    def send(proc):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if os.path.exists(pids_path) and "sleeping" in open(pids_path).read():
                proc.send_signal(signal.SIGINT)
                return
            time.sleep(0.02)
        proc.kill()
    return send


def scenarios():
    # The time limits are long beside what the cases before the sleeping one take, so that a
    # loaded machine cannot make a quick case the one that runs past the limit; the sleeping
    # case sleeps for an hour, so it is the one every time.
    mixed = ["TestFirstPasses", "TestRecordsTwo", "TestThrows", "TestLastPasses",
             "TestRecordsOddText", "TestDereferencesNull", "TestMis_WritesOutput"]
    select = "-run=^(" + "|".join(mixed) + ")$"
    return [
        Scenario("every kind, twice, with -json", [select, "-count", "2", "-json"], 1,
                 mixed + mixed),
        Scenario("verbose, shuffled", [select, "-v", "-shuffle", "5"], 1, sorted(mixed)),
        Scenario("in this process", ["-run=^(TestFirstPasses|TestRecordsTwo|TestThrows)$",
                                     "-isolate=false"], 1,
                 ["TestFirstPasses", "TestRecordsTwo", "TestThrows"]),
        Scenario("-failfast", ["-run=^(TestFirstPasses|TestRecordsTwo|TestLastPasses)$",
                               "-failfast"], 1, ["TestFirstPasses", "TestRecordsTwo"]),
        Scenario("all passing", ["-run=^(TestFirstPasses|TestLastPasses)$"], 0,
                 ["TestFirstPasses", "TestLastPasses"]),
        Scenario("supervised time-out", ["-run=^(TestFirstPasses|TestSleepsPastTimeout)$",
                                         "-timeout", "5s"], 1,
                 ["TestFirstPasses", "TestSleepsPastTimeout"]),
        Scenario("time-out in this process",
                 ["-run=^(TestFirstPasses|TestSleepsPastTimeout)$", "-timeout", "3s",
                  "-isolate=false"], 1, ["TestFirstPasses", "TestSleepsPastTimeout"]),
        Scenario("time-out in this process, verbose",
                 ["-run=^(TestFirstPasses|TestSleepsPastTimeout)$", "-timeout", "3s",
                  "-isolate=false", "-v"], 1, ["TestFirstPasses", "TestSleepsPastTimeout"]),
        Scenario("interrupted", ["-run=^(TestFirstPasses|TestSleepsPastTimeout)$"],
                 128 + signal.SIGINT, ["TestFirstPasses", "TestSleepsPastTimeout"],
                 interrupt=True),
        Scenario("a report that cannot be written", ["-run=^(TestFirstPasses|TestRecordsTwo)$"],
                 2, ["TestFirstPasses", "TestRecordsTwo"], stdout=open("/dev/full", "wb")),
        # A filter that selects nothing: a usage error, and the file says why.
        Scenario("no case selected", ["-run", "NoSuchCase", "-json"], 2, ["selection"]),
        Scenario("no case left by -skip", ["-run", "Passes", "-skip", "Passes"], 2,
                 ["selection"]),
    ]


def read_with_junitparser(path, scenario):
    from junitparser import Error, Failure, JUnitXml

    xml = JUnitXml.fromfile(path)
    suites = list(xml)
    if not check(len(suites) == 1, f"{scenario.name}: {len(suites)} suites, want 1"):
        return
    suite = suites[0]
    check(suite.name == SUITE, f"{scenario.name}: suite named {suite.name!r}")
    cases = list(suite)
    names = [c.name for c in cases]
    got = sorted(names) if "shuffle" in " ".join(scenario.args) else names
    check(got == scenario.cases, f"{scenario.name}: cases {names}, want {scenario.cases}")
    check(all(c.classname == SUITE for c in cases), f"{scenario.name}: a case's classname")
    check(all(c.time >= 0 for c in cases), f"{scenario.name}: a case's time")
    written = (suite.tests, suite.failures, suite.errors, suite.time)
    suite.update_statistics()  # what the cases add up to, counted by the reader
    check(written[:3] == (suite.tests, suite.failures, suite.errors),
          f"{scenario.name}: the suite's counts {written[:3]}, the cases give "
          f"{(suite.tests, suite.failures, suite.errors)}")
    check(written[3] >= sum(c.time for c in cases) - 1e-3, f"{scenario.name}: the suite's time")

    for case in cases:
        kinds = {type(r).__name__: r for r in case.result}
        passed = case.is_passed
        if case.name in ("TestFirstPasses", "TestLastPasses"):
            check(passed, f"{scenario.name}: {case.name} did not pass: {case.result}")
        elif case.name == "TestRecordsTwo":
            f = kinds.get("Failure")
            check(f is not None and f.message == "fixture_main.cpp:65: got 1, want 2"
                  and f.text == "fixture_main.cpp:65: got 1, want 2\n"
                                "fixture_main.cpp:66: ratio 0.500\n" and "Error" not in kinds,
                  f"{scenario.name}: TestRecordsTwo: {case.result}")
        elif case.name == "TestThrows":
            e = kinds.get("Error")
            check(e is not None and e.type == "threw" and e.message ==
                  "case threw an exception of type std::logic_error: broken invariant"
                  and "Failure" not in kinds, f"{scenario.name}: TestThrows: {case.result}")
        elif case.name == "TestRecordsOddText":
            f = kinds.get("Failure")
            want = "fixture_main.cpp:101: tab\t \" \\ " + REPLACEMENT + " " + REPLACEMENT + " \u00e9"
            # An attribute's tab survives as a character reference.
            check(f is not None and f.message == want and f.text == want + "\n",
                  f"{scenario.name}: TestRecordsOddText: {f and (f.message, f.text)}")
        elif case.name == "TestDereferencesNull":
            e, f = kinds.get("Error"), kinds.get("Failure")
            check(e is not None and e.type == "died" and
                  e.message == "case died of signal SIGSEGV (segmentation fault)" and
                  f is not None and f.message == "fixture_main.cpp:74: about to crash",
                  f"{scenario.name}: TestDereferencesNull: {case.result}")
        elif case.name == "TestMis_WritesOutput":
            check(passed and case.system_out == "to standard error\n"
                  "half-line without newlineprinted by printf\n",
                  f"{scenario.name}: TestMis_WritesOutput: {case.system_out!r}")
        elif case.name == "selection":
            e = kinds.get("Error")
            check(e is not None and e.type == "no case selected" and
                  e.message.startswith("no case to run: ") and e.text == e.message + "\n"
                  and "Failure" not in kinds and suite.errors == 1,
                  f"{scenario.name}: selection: {case.result}")
        elif case.name == "TestSleepsPastTimeout":
            e, f = kinds.get("Error"), kinds.get("Failure")
            want_type = "interrupted" if scenario.status != 1 else "timed out"
            check(e is not None and e.type == want_type and
                  f is not None and f.message == "fixture_main.cpp:94: going to sleep",
                  f"{scenario.name}: TestSleepsPastTimeout: {case.result}")


def read_with_xmllint(path, scenario):
    xmllint = shutil.which("xmllint")
    ok = subprocess.run([xmllint, "--noout", path], capture_output=True, text=True)
    check(ok.returncode == 0, f"{scenario.name}: xmllint: {ok.stderr.strip()}")
    count = subprocess.run([xmllint, "--xpath", "count(/testsuites/testsuite/testcase)", path],
                           capture_output=True, text=True)
    check(count.stdout.strip() == str(len(scenario.cases)),
          f"{scenario.name}: xmllint counts {count.stdout.strip()} testcases")
    tests = subprocess.run([xmllint, "--xpath", "string(/testsuites/testsuite/@tests)", path],
                           capture_output=True, text=True)
    check(tests.stdout.strip() == str(len(scenario.cases)),
          f"{scenario.name}: the suite's tests attribute is {tests.stdout.strip()}")


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("junitparser", "xmllint"):
        print(__doc__)
        return 2
    consumer, fixture = sys.argv[1], sys.argv[2]
    if consumer == "junitparser":
        try:
            import junitparser  # noqa: F401
        except ImportError:
            print("skipped: junitparser is not installed (Debian: python3-junitparser)")
            return SKIP
        read = read_with_junitparser
    else:
        if shutil.which("xmllint") is None:
            print("skipped: xmllint is not installed (Debian: libxml2-utils)")
            return SKIP
        read = read_with_xmllint

    pids = tempfile.mktemp(prefix="junit_readback_pids_")
    for scenario in scenarios():
        folder = tempfile.mkdtemp(prefix="junit_readback_")
        try:
            status, out, err, path = run(
                fixture, scenario.args, folder, pids, scenario.stdout,
                interrupt_when_sleeping(pids) if scenario.interrupt else None)
            check(status == scenario.status,
                  f"{scenario.name}: exit status {status}, want {scenario.status}: {err}")
            check(leftovers(folder) == [], f"{scenario.name}: left {leftovers(folder)}")
            if "-json" in scenario.args:
                check(all(json.loads(line) is not None for line in out.splitlines()),
                      f"{scenario.name}: standard output is not JSON lines only")
            if check(os.path.exists(path), f"{scenario.name}: no file written"):
                read(path, scenario)
        finally:
            end_recorded(pids)
            shutil.rmtree(folder)

    # A path that cannot be written: one line on standard error, exit 2, nothing run.
    folder = tempfile.mkdtemp(prefix="junit_readback_")
    try:
        bad = os.path.join(folder, "missing", "report.xml")
        proc = subprocess.run([fixture, "-run", "First", "-junit", bad], capture_output=True,
                              text=True, timeout=60)
        check(proc.returncode == 2, f"unwritable path: exit status {proc.returncode}")
        check(proc.stdout == "", f"unwritable path: the run ran: {proc.stdout!r}")
        check(len(proc.stderr.splitlines()) == 1 and
              "cannot write the JUnit report " + bad in proc.stderr,
              f"unwritable path: {proc.stderr!r}")
        check(os.listdir(folder) == [], f"unwritable path: left {os.listdir(folder)}")
    finally:
        shutil.rmtree(folder)

    for failure in failures:
        print("FAILED:", failure)
    print(f"{consumer}: {'ok' if not failures else f'{len(failures)} checks failed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Loads the two kernel images under Wine's user-mode kernel and checks what
that kernel lets us observe.

Wine runs real .sys files in winedevice.exe. It implements the I/O manager,
symbolic links and named events, but not registry callbacks (CmRegisterCallback
answers STATUS_NOT_IMPLEMENTED) and it never calls a process notify routine,
models no IRQL, ignores ProbeForWrite and hands METHOD_NEITHER buffers over as
copies. So this test checks loading, the control devices, the polls' size
rules, unloading and reloading, and the registry monitor's failed load; the
record paths are the user-mode kernel's tests' business.

Exit status: 0 passed, 1 failed, 77 skipped (Wine is not installed).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
PROCESS = "QuorvelProcessMonitor"
REGISTRY = "QuorvelRegistryMonitor"
PROCESS_LINK = r"\\.\QuorvelProcessMonitor"
REGISTRY_LINK = r"\\.\QuorvelRegistryMonitor"
PROCESS_EVENT = r"Global\QuorvelProcDrvProcessEvent"
IOCTL_QUORVEL_GET_PROCINFO = "0x0022E00B"
ERROR_FILE_NOT_FOUND = 2
STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034
STATUS_UNSUCCESSFUL = 0xC0000001
COMMAND_TIMEOUT = 180


class Failure(Exception):
    pass


class WineSession:
    """A fresh 32-bit prefix with a persistent wineserver. Every program that
    Wine starts on its own (services.exe, winedevice.exe) inherits the
    standard error of the first command, which goes to the session log: that
    is where the drivers' DbgPrint lines arrive."""

    def __init__(self, root, wine, wineserver):
        self.wine = wine
        self.wineserver = wineserver
        self.prefix = os.path.join(root, "prefix")
        self.log_path = os.path.join(root, "session.log")
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": self.prefix,
            "WINEARCH": "win32",
            # No Mono or Gecko installer dialogs; no display is needed.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "WINEDEBUG": "warn+debugstr",
        })
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.timings = []

    def timed(self, label, function):
        start = time.monotonic()
        result = function()
        self.timings.append((label, time.monotonic() - start))
        return result

    def start(self):
        # The prefix is made first, by a server of its own that then exits;
        # only then the persistent server and the session's first command.
        quiet = dict(self.env, WINEDEBUG="-all")
        subprocess.run([self.wine, "wineboot", "-i"], env=quiet, check=True,
                       timeout=COMMAND_TIMEOUT, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run([self.wineserver, "-w"], env=quiet, timeout=COMMAND_TIMEOUT)
        subprocess.run([self.wineserver, "-p"], env=quiet, check=True, timeout=COMMAND_TIMEOUT)
        with open(self.log_path, "wb") as log:
            subprocess.run([self.wine, "sc", "query"], env=self.env, timeout=COMMAND_TIMEOUT,
                           stdout=subprocess.DEVNULL, stderr=log)

    def stop(self):
        subprocess.run([self.wineserver, "-k"], env=self.env, timeout=COMMAND_TIMEOUT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run(self, *args, with_stderr=False):
        """Runs a Windows program; returns its exit code and standard output
        (and standard error behind it, when asked)."""
        quiet = dict(self.env, WINEDEBUG="-all")
        done = subprocess.run([self.wine, *args], env=quiet, timeout=COMMAND_TIMEOUT,
                              stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT if with_stderr else subprocess.DEVNULL)
        return done.returncode, done.stdout.decode("utf-8", "replace").replace("\r", "")

    def debug_lines(self):
        """The kernel debug output so far, one DbgPrint line per entry."""
        with open(self.log_path, "rb") as log:
            text = log.read().decode("utf-8", "replace")
        lines = []
        for line in text.splitlines():
            match = re.search(r":warn:debugstr:\w+ [0-9a-fA-F]+:[0-9a-fA-F]+: (.*)$", line)
            if match:
                lines.append(match.group(1))
        return lines

    def log_text(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def windows_path(self, path):
        return "C:\\quorvel\\" + os.path.basename(path)

    def install(self, path):
        target = os.path.join(self.prefix, "drive_c", "quorvel")
        os.makedirs(target, exist_ok=True)
        shutil.copy(path, target)
        return self.windows_path(path)


def service_state(session, name):
    _, output = session.run("sc", "query", name)
    match = re.search(r"STATE\s*:\s*\d+\s+(\w+)", output)
    return match.group(1) if match else "UNKNOWN"


def wait_for(predicate, what, seconds=30):
    """Waits until predicate() holds; a Failure when it does not in time."""
    if not eventually(predicate, seconds):
        raise Failure("timed out waiting for " + what)


def eventually(predicate, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def expect(self, condition, what, detail=""):
        if condition:
            self.passed += 1
            print("PASS", what)
        else:
            self.failed += 1
            print("FAIL", what, ("- " + detail) if detail else "")
        sys.stdout.flush()


def probe(session, probe_path, *steps):
    _, output = session.run(probe_path, *steps)
    return output.splitlines()


def parse_poll(line):
    """(status, bytes) of a poll line; a failed request whose status block
    was not written back counts as 0 bytes, since the client receives none."""
    match = re.search(r"status=0x([0-9a-f]+) information=(\d+|unset)", line)
    if not match:
        return None, None
    status = int(match.group(1), 16)
    information = match.group(2)
    if information == "unset":
        return status, 0 if status & 0x80000000 else None
    return status, int(information)


def count_lines(session, text):
    return sum(1 for line in session.debug_lines() if line == text)


def test_process_monitor(session, checks, image, probe_path):
    binary = session.install(image)
    code, output = session.run("sc", "create", PROCESS, "type=", "kernel", "binPath=", binary)
    checks.expect(code == 0, "sc create " + PROCESS, output.strip())

    loaded = PROCESS + ": Successfully Loaded"
    code, output = session.timed("process monitor: sc start",
                                 lambda: session.run("sc", "start", PROCESS))
    checks.expect(code == 0 and "RUNNING" in output, "process monitor starts", output.strip())
    wait_for(lambda: count_lines(session, loaded) >= 1, "the load line")
    checks.expect(count_lines(session, loaded) == 1, "load line: " + loaded)

    lines = session.timed("process monitor: probe", lambda: probe(
        session, probe_path, "open:" + PROCESS_LINK, "event:" + PROCESS_EVENT,
        "poll:%s:%s:2079" % (PROCESS_LINK, IOCTL_QUORVEL_GET_PROCINFO),
        "poll:%s:%s:4096" % (PROCESS_LINK, IOCTL_QUORVEL_GET_PROCINFO),
        "poll:%s:0x0022E00F:4096" % PROCESS_LINK))
    if len(lines) != 5:
        raise Failure("probe answered %r" % lines)
    checks.expect(lines[0].endswith(": ok"), "the link opens for reading and writing", lines[0])
    checks.expect(lines[1].startswith("event %s: ok" % PROCESS_EVENT),
                  "the named event opens as " + PROCESS_EVENT, lines[1])
    checks.expect(lines[1].endswith("non-signalled"), "the event starts non-signalled", lines[1])
    status, information = parse_poll(lines[2])
    checks.expect(status == STATUS_UNSUCCESSFUL and information == 0,
                  "a 2079-byte poll fails with 0xC0000001 and 0 bytes", lines[2])
    status, information = parse_poll(lines[3])
    checks.expect(status == 0 and information == 0,
                  "a 4096-byte poll on the empty queue succeeds with 0 bytes", lines[3])
    status, information = parse_poll(lines[4])
    checks.expect(status == STATUS_UNSUCCESSFUL and information == 0,
                  "another control code fails with 0xC0000001 and 0 bytes", lines[4])
    exceptions = [line for line in session.debug_lines() if "EXCEPTION" in line]
    checks.expect(not exceptions, "no poll raised an exception", repr(exceptions))

    code, output = session.timed("process monitor: sc stop",
                                 lambda: session.run("sc", "stop", PROCESS))
    checks.expect(eventually(lambda: service_state(session, PROCESS) == "STOPPED"),
                  "process monitor stops")
    # The unload removes the notify routine (Wine reports the removal) and
    # deletes the link and the device.
    checks.expect(re.search(r"PsSetCreateProcessNotifyRoutine stub: \w+ 1", session.log_text())
                  is not None, "the unload removes the notify routine")
    lines = probe(session, probe_path, "open:" + PROCESS_LINK, "ntopen:\\Device\\" + PROCESS)
    checks.expect(lines[0].endswith("error %d" % ERROR_FILE_NOT_FOUND),
                  "after the unload the link is gone", lines[0])
    checks.expect(lines[1].endswith("status=0x%08x" % STATUS_OBJECT_NAME_NOT_FOUND),
                  "after the unload the device is gone", lines[1])

    code, output = session.timed("process monitor: second sc start",
                                 lambda: session.run("sc", "start", PROCESS))
    checks.expect(code == 0 and "RUNNING" in output, "process monitor starts again",
                  output.strip())
    wait_for(lambda: count_lines(session, loaded) >= 2, "the second load line")
    lines = probe(session, probe_path, "open:" + PROCESS_LINK)
    checks.expect(lines[0].endswith(": ok"), "the link opens after the reload", lines[0])
    session.run("sc", "stop", PROCESS)
    wait_for(lambda: service_state(session, PROCESS) == "STOPPED", "the driver to stop")
    errors = [line for line in session.debug_lines()
              if line.startswith(PROCESS) and "ERROR" in line]
    checks.expect(not errors, "the process monitor printed no ERROR line", repr(errors))


def test_registry_monitor(session, checks, image, probe_path, client_path):
    binary = session.install(image)
    code, output = session.run("sc", "create", REGISTRY, "type=", "kernel", "binPath=", binary)
    checks.expect(code == 0, "sc create " + REGISTRY, output.strip())

    expected = REGISTRY + ": ERROR CmRegisterCallback - c0000002"
    code, output = session.timed("registry monitor: sc start",
                                 lambda: session.run("sc", "start", REGISTRY))
    checks.expect(code != 0, "the registry monitor's load fails", output.strip())
    wait_for(lambda: count_lines(session, expected) >= 1, "the ERROR line")
    mine = [line for line in session.debug_lines() if line.startswith(REGISTRY)]
    checks.expect(mine == [expected], "its only line is: " + expected, repr(mine))
    checks.expect(service_state(session, REGISTRY) == "STOPPED", "it is not left running")

    lines = probe(session, probe_path, "open:" + REGISTRY_LINK, "ntopen:\\Device\\" + REGISTRY)
    checks.expect(lines[0].endswith("error %d" % ERROR_FILE_NOT_FOUND),
                  "no link is left (the client's open fails: file not found)", lines[0])
    checks.expect(lines[1].endswith("status=0x%08x" % STATUS_OBJECT_NAME_NOT_FOUND),
                  "no device is left", lines[1])

    if client_path:
        # The monitoring client opens the registry monitor's link first.
        code, output = session.timed("quorvel.exe watch", lambda: session.run(
            session.install(client_path), "watch", "--seconds", "1", with_stderr=True))
        checks.expect(code != 0 and "cannot open " + REGISTRY_LINK in output
                      and "is the driver loaded?" in output,
                      "quorvel.exe watch fails: the registry monitor's link is not found",
                      output.strip())
    else:
        print("NOTE quorvel.exe not given: the client's own open is not tried")

    # A second attempt meets no leftover name and fails the same way.
    session.run("sc", "start", REGISTRY)
    wait_for(lambda: count_lines(session, expected) >= 2, "the second ERROR line")
    leftovers = [line for line in session.debug_lines()
                 if line.startswith(REGISTRY + ": ERROR Io")]
    checks.expect(not leftovers, "a second load fails at the callback again, not at the names",
                  repr(leftovers))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--registry", required=True, help="QuorvelRegistryMonitor.sys")
    parser.add_argument("--process", required=True, help="QuorvelProcessMonitor.sys")
    parser.add_argument("--probe", required=True, help="QuorvelProbe.exe")
    parser.add_argument("--client", help="quorvel.exe, when it has been built")
    parser.add_argument("--keep", action="store_true", help="keep the prefix and its log")
    args = parser.parse_args()

    wine = shutil.which("wine")
    wineserver = shutil.which("wineserver")
    if not wine or not wineserver:
        print("SKIPPED: Wine is not installed; scripts/install-deps.sh installs wine32:i386")
        return SKIP
    for path in (args.registry, args.process, args.probe):
        if not os.path.exists(path):
            print("FAIL missing", path)
            return 1

    root = tempfile.mkdtemp(prefix="quorvel-wine-")
    session = WineSession(root, wine, wineserver)
    checks = Checks()
    try:
        session.timed("fresh prefix and session start", session.start)
        test_process_monitor(session, checks, args.process, args.probe)
        client = args.client if args.client and os.path.exists(args.client) else None
        test_registry_monitor(session, checks, args.registry, args.probe, client)
    except (Failure, subprocess.TimeoutExpired, subprocess.CalledProcessError) as error:
        checks.expect(False, "the session ran to its end", str(error))
    finally:
        session.stop()
        if checks.failed:
            print("--- kernel debug output")
            for line in session.debug_lines():
                print("   ", line)
        if args.keep or checks.failed:
            print("prefix and log kept in", root)
        else:
            shutil.rmtree(root, ignore_errors=True)

    print("--- timings")
    for label, seconds in session.timings:
        print("  %-36s %6.2f s" % (label, seconds))
    print("%d passed, %d failed" % (checks.passed, checks.failed))
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

"""pkcs11-tool -L through the module on the card bench (a private pcscd): with
the default wait of ten polls, C_Initialize finds the service at its first
poll; with pcsc-lite pointed at a socket nobody listens on, it polls exactly
the configured number of times and goes on; with pcsc-lite pointed at no
socket at all (no pcscd, nothing starts one) it does not wait, and its trace
says why.

usage: check_service_wait.py MODULE   (run inside tests/sim/harness)"""
import os
import socket
import subprocess
import sys
import tempfile

from p11check import Checks, machine_root


def wait_polls(trace):
    """The polls of the service wait that found no service, or None when
    the trace has no complete wait."""
    text = open(trace).read() if os.path.exists(trace) else ""
    begin = text.find("Pkcs11 - Wait for service ...\n")
    end = text.find("Pkcs11 - Wait for service ... done")
    if begin < 0 or end < begin:
        return None
    return text.count("PCSC - Establish context failed", begin, end)


def run(module, config, trace, **extra):
    env = machine_root(config + "[Trace]\npkcs11=%s\n" % trace)
    env.update(extra)
    return subprocess.run(["pkcs11-tool", "--module", module, "-L"], env=env, capture_output=True, text=True,
                          timeout=60)


def main():
    module = sys.argv[1]
    folder = tempfile.mkdtemp()
    check = Checks()

    trace = os.path.join(folder, "reachable.txt")
    result = run(module, "", trace)
    check("pkcs11-tool -L succeeds with the service up", result.returncode == 0, result.stdout + result.stderr)
    check("the first poll finds the service", wait_polls(trace) == 0, str(wait_polls(trace)))
    check("the reader's slot is listed", os.environ.get("SIM_READER0", "?") in result.stdout, result.stdout)

    # A socket file that refuses connections: pcscd stopped, its socket left.
    dead = os.path.join(folder, "dead-pcscd.comm")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(dead)
    server.close()
    trace = os.path.join(folder, "unreachable.txt")
    result = run(module, "[Pkcs11]\nWaitForSmartCardService=2\n", trace, PCSCLITE_CSOCK_NAME=dead)
    check("pkcs11-tool -L succeeds without a service", result.returncode == 0, result.stdout + result.stderr)
    check("without a service the wait polls twice and stops", wait_polls(trace) == 2, str(wait_polls(trace)))
    check("the trace says why it waits", "The smart-card service does not answer (pcscd's socket '%s')" % dead
          in open(trace).read())

    # The default wait of ten polls, where no pcscd runs and none is started.
    trace = os.path.join(folder, "absent.txt")
    result = run(module, "", trace, PCSCLITE_CSOCK_NAME=os.path.join(folder, "no-pcscd.comm"))
    text = open(trace).read() if os.path.exists(trace) else ""
    check("pkcs11-tool -L succeeds without pcscd", result.returncode == 0, result.stdout + result.stderr)
    check("without pcscd's socket nothing is polled", wait_polls(trace) == 0, str(wait_polls(trace)))
    check("the trace says why it does not wait",
          "Pkcs11 - Not waiting for the smart-card service: pcscd's socket" in text and "is absent" in text, text)
    return check.result()


if __name__ == "__main__":
    sys.exit(main())

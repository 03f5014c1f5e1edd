#!/usr/bin/python3
"""OpenSSH through the module, as the README tells a user: a soft token in
a fresh folder gets a key pair (pkcs11-tool); ssh-keygen -D lists its public
key; an agent refuses a module outside /usr/lib* and /usr/local/lib* unless
it was started with -P naming the module's folder; added with ssh-add -s
(the PIN through SSH_ASKPASS) the agent lists the key and signs with it, and
ssh-keygen -Y verify accepts the signature.

usage: check_ssh.py MODULE"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from p11check import Checks, machine_root  # noqa: E402

PIN = "246810"


def run(args, env, **kw):
    done = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                          **kw)
    return done.returncode, done.stdout + done.stderr


class Agent:
    """An ssh-agent of the check's own in the foreground, ended by its pid."""

    def __init__(self, work, name, env, allowed=None):
        self.socket = os.path.join(work, name + ".sock")
        argv = ["ssh-agent", "-D", "-a", self.socket] + (["-P", allowed] if allowed else [])
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(self.socket):
                break
            time.sleep(0.05)
        self.env = dict(env, SSH_AUTH_SOCK=self.socket)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=30)


def main():
    module = os.path.abspath(sys.argv[1])
    for tool in ("ssh-keygen", "ssh-agent", "ssh-add", "pkcs11-tool"):
        if shutil.which(tool) is None:
            print("SKIPPED: %s is missing (openssh-client, opensc)" % tool)
            return 77
    work = tempfile.mkdtemp()
    token = os.path.join(work, "tokens", "me.tkn")
    env = machine_root("[Soft Tokens]\n1=%s\n" % token)
    os.makedirs(env["HOME"], exist_ok=True)
    os.makedirs(os.path.dirname(token), mode=0o700, exist_ok=True)
    open(token, "w").close()
    askpass = os.path.join(work, "askpass")
    with open(askpass, "w") as f:
        f.write("#!/bin/sh\necho %s\n" % PIN)
    os.chmod(askpass, 0o700)
    env.update(SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force")
    check = Checks()

    rc, out = run(["pkcs11-tool", "--module", module, "--slot", "100", "--login", "--pin", PIN, "--keypairgen",
                   "--key-type", "rsa:2048", "--id", "01", "--label", "me"], env)
    check("pkcs11-tool makes a key pair on the new soft token", rc == 0, out)
    rc, listed = run(["ssh-keygen", "-D", module], env)
    check("ssh-keygen -D lists the token's public key", rc == 0 and listed.startswith("ssh-rsa AAAA")
          and listed.split()[2:3] == ["me"], listed)

    plain = Agent(work, "plain", env)
    rc, out = run(["ssh-add", "-s", module], plain.env)
    plain.stop()
    check("an agent started without -P refuses the module outside /usr/lib*", rc != 0 and "refused" in out, out)

    agent = Agent(work, "allowed", env, os.path.dirname(module) + "/*")
    rc, out = run(["ssh-add", "-s", module], agent.env)
    check("ssh-agent -P '<module folder>/*' takes the module from ssh-add -s", rc == 0 and "Card added" in out, out)
    rc, out = run(["ssh-add", "-L"], agent.env)
    check("the agent lists the token's key", rc == 0 and listed.split()[1] in out, out)
    public = os.path.join(work, "me.pub")
    with open(public, "w") as f:
        f.write(out)
    data = os.path.join(work, "data.txt")
    with open(data, "w") as f:
        f.write("signed by the token\n")
    rc, out = run(["ssh-keygen", "-Y", "sign", "-f", public, "-n", "file", data], agent.env)
    agent.stop()
    check("ssh-keygen -Y sign signs through the agent with the token's key",
          rc == 0 and os.path.exists(data + ".sig"), out)
    signers = os.path.join(work, "allowed_signers")
    with open(signers, "w") as f:
        f.write("me " + open(public).read())
    with open(data) as text:
        verify = subprocess.run(["ssh-keygen", "-Y", "verify", "-f", signers, "-I", "me", "-n", "file", "-s",
                                 data + ".sig"], stdin=text, env=env, capture_output=True, text=True, timeout=60)
    check("ssh-keygen -Y verify accepts the signature", verify.returncode == 0 and "Good" in verify.stdout,
          verify.stdout + verify.stderr)
    shutil.rmtree(work, ignore_errors=True)
    return check.result()


if __name__ == "__main__":
    sys.exit(main())

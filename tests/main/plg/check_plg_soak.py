"""Signing under load through vrn.so, as a busy browser signs: threads of
one process, each with two plug-in objects (two pages), signing at the same
moment with a non-repudiation certificate on the soft token (every "Sign"
logs the token out first and logs in with the page's PIN again), every
answer 0 and every signature verified by openssl cms -verify against the
small PKI that issued the certificate, with its content the page's data;
then fresh processes of eight threads whose first signatures start
together, every one answering 0.

    check_plg_soak.py BUILD [--rounds N] [--processes N] [--threads N]

The defaults fit CI; bench/soak_signing.sh runs the same with larger counts.
"""
import argparse
import glob
import os
import subprocess
import sys

import signbench as sb
from mainbench import Bench, Checks

SLOWDOWN = 10 if os.environ.get("VRN_SANITIZED") == "ON" else 1


def soak_bench(build):
    """The soft token with one key and two certificates of it from a small
    PKI: one with the non-repudiation usage, one for digital signatures
    only; the PKI's root and issuing CA as one file for openssl."""
    bench = Bench(build, config="[Soft Tokens]\n1={root}/tokens/soak.tkn\n")
    pki = sb.Pki(os.path.join(bench.root, "pki"))
    public = sb.soft_token_key(bench, "soak")
    certificates = {}
    for name, usage in (("nonrep", "digitalSignature,nonRepudiation"), ("digital", "digitalSignature")):
        path = pki.issue(public, "/O=Bench Org/CN=Soak %s" % name, usage, name)
        sb.write_certificate(bench, path, name)
        certificates[name] = sb.b64(path)
    chain = os.path.join(bench.root, "chain.pem")
    with open(chain, "w") as f:
        for pem in (pki.root, pki.ca):
            f.write(open(pem).read())
    return bench, certificates, chain


def plgsoak(bench, *arguments, timeout):
    program = os.path.join(bench.build, "tests", "main", "plgsoak")
    return subprocess.run([program, bench.library, *arguments], env=bench.env(), cwd=bench.work,
                          capture_output=True, text=True, timeout=timeout)


def verified(folder, name, chain):
    """openssl cms -verify of one signature against the PKI: its content
    must be the data the page signed."""
    der = os.path.join(folder, "sig-%s.der" % name)
    sb.ok("openssl", "base64", "-d", "-A", "-in", os.path.join(folder, "sig-%s.b64" % name), "-out", der)
    content = os.path.join(folder, "content-%s.txt" % name)
    code, text = sb.openssl_text("cms", "-verify", "-binary", "-inform", "DER", "-in", der, "-CAfile", chain,
                                 "-purpose", "any", "-out", content)
    data = open(os.path.join(folder, "data-%s.txt" % name), "rb").read()
    return code == 0 and "Verification successful" in text and open(content, "rb").read() == data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--processes", type=int, default=50)
    parser.add_argument("--threads", type=int, default=4)
    options = parser.parse_args()
    check = Checks()
    bench, certificates, chain = soak_bench(options.build)

    # Pages of one process with a non-repudiation certificate.
    folder = os.path.join(bench.root, "signatures")
    os.makedirs(folder)
    done = plgsoak(bench, "pages", str(options.threads), "2", str(options.rounds), certificates["nonrep"],
                   sb.SOFT_PIN, folder, timeout=600 * SLOWDOWN)
    answers = [line for line in done.stdout.splitlines() if line.startswith("sign ")]
    failed = [line for line in answers if not line.endswith("=0")]
    expected = options.threads * 2 * options.rounds
    check("%d threads with 2 objects each, %d rounds of non-repudiation signatures: every answer 0"
          % (options.threads, options.rounds),
          done.returncode == 0 and len(answers) == expected and not failed,
          "%d of %d failed: %s\n%s" % (len(failed), len(answers), " ".join(failed[:20]), done.stderr[-2000:]))
    names = sorted(os.path.basename(p)[4:-4] for p in glob.glob(os.path.join(folder, "sig-*.b64")))
    bad = [name for name in names if not verified(folder, name, chain)]
    check("every signature verifies with openssl cms -verify and carries its page's data",
          len(names) == expected - len(failed) and names and not bad, "not verified: %s" % " ".join(bad[:20]))
    lost = bench.trace_lines("Failed to login session") + bench.trace_lines("DlgEnterPin ... CANCEL")
    check("no page lost its login to another page's logout: no PIN prompt was left unanswered", not lost,
          "\n".join(lost[:10]))

    # Fresh processes whose eight threads make their first signature at once.
    lost = []
    for process in range(options.processes):
        done = plgsoak(bench, "first", "8", certificates["digital"], sb.SOFT_PIN, timeout=120 * SLOWDOWN)
        firsts = [line for line in done.stdout.splitlines() if line.startswith("first ")]
        if done.returncode != 0 or len(firsts) != 8:
            lost.append("process %d: %s" % (process, " ".join(l for l in firsts if not l.endswith("=0"))
                                             or done.stderr[-300:]))
    check("%d fresh processes of 8 threads: every first signature answers 0" % options.processes, not lost,
          "\n".join(lost[:20]))
    return check.result()


if __name__ == "__main__":
    sys.exit(main())

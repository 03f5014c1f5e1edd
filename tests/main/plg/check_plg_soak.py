"""Signing under load through vrn.so, as a busy browser signs: threads of
one process, each with two plug-in objects (two pages), signing at the same
moment with a non-repudiation certificate on the soft token (every "Sign"
logs the token out first and logs in with the page's PIN again), every
answer 0 and every signature verified by openssl cms -verify against the
small PKI that issued the certificate, with its content the page's data;
then fresh processes of eight threads whose first signatures start
together, every one answering 0.

    check_plg_soak.py BUILD [--rounds N] [--processes N] [--threads N]
    check_plg_soak.py BUILD --card [--rounds N] [--threads N]

With --card (under tests/sim/harness with the CosmopolIC image) the pages
sign with the key of the card's second slot, which logs the slot out after
each signature, through a digitalSignature certificate the small PKI issues
for its public key: every "Sign" logs in with the page's PIN again, one at
a time, every answer 0, every signature verified, and the card saw a PIN
for each of them.

The defaults fit CI; bench/soak_signing.sh runs the same with larger counts.
"""
import argparse
import glob
import json
import os
import subprocess
import sys

import signbench as sb
from mainbench import Bench, Checks

SLOWDOWN = 10 if os.environ.get("VRN_SANITIZED") == "ON" else 1
# The CosmopolIC image: its second slot's key logs the slot out after each
# signature; the slot's PIN.
CONSENT_SLOT = 2
CONSENT_PIN = "5678"
INS_VERIFY = 0x20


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
    return bench, certificates, chain_file(bench, pki)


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


def card_bench(build):
    """The card bench's CosmopolIC card, whose second slot's key logs the
    slot out after each signature, and a digitalSignature certificate of
    the small PKI for that key."""
    bench = Bench(build, readers=True)
    pki = sb.Pki(os.path.join(bench.root, "pki"))
    listed = bench.pkcs11_tool("--slot", str(CONSENT_SLOT), "--list-objects", "--type", "pubkey")
    key_id = next(line.split()[1] for line in listed.stdout.splitlines() if line.strip().startswith("ID:"))
    der = os.path.join(bench.root, "consent.pub.der")
    read = bench.pkcs11_tool("--slot", str(CONSENT_SLOT), "--read-object", "--type", "pubkey", "--id", key_id,
                             "-o", der)
    if read.returncode != 0:
        raise RuntimeError("the card's key: %s" % read.stderr)
    pem = os.path.join(bench.root, "consent.pub.pem")
    sb.ok("openssl", "pkey", "-pubin", "-inform", "DER", "-in", der, "-out", pem)
    certificate = pki.issue(pem, "/O=Bench Org/CN=Soak card signer", "digitalSignature", "consent")
    return bench, sb.b64(certificate), chain_file(bench, pki)


def chain_file(bench, pki):
    chain = os.path.join(bench.root, "chain.pem")
    with open(chain, "w") as f:
        for pem in (pki.root, pki.ca):
            f.write(open(pem).read())
    return chain


def card_verifies():
    """The card's VERIFY commands with a PIN since its log was cleared."""
    entries = json.loads(sb.ok("simctl", "log", "--json"))
    return sum(1 for e in entries if len(e["c"]) > 10 and int(e["c"][2:4], 16) == INS_VERIFY)


def pages(check, bench, options, certificate, pin, chain, what):
    """Threads with two objects each signing at once, every answer 0 and
    every signature verified; the count of signatures."""
    folder = os.path.join(bench.root, "signatures")
    os.makedirs(folder)
    done = plgsoak(bench, "pages", str(options.threads), "2", str(options.rounds), certificate, pin, folder,
                   timeout=600 * SLOWDOWN)
    answers = [line for line in done.stdout.splitlines() if line.startswith("sign ")]
    failed = [line for line in answers if not line.endswith("=0")]
    expected = options.threads * 2 * options.rounds
    check("%d threads with 2 objects each, %d rounds of %s: every answer 0" % (options.threads, options.rounds, what),
          done.returncode == 0 and len(answers) == expected and not failed,
          "%d of %d failed: %s\n%s" % (len(failed), len(answers), " ".join(failed[:20]), done.stderr[-2000:]))
    names = sorted(os.path.basename(p)[4:-4] for p in glob.glob(os.path.join(folder, "sig-*.b64")))
    bad = [name for name in names if not verified(folder, name, chain)]
    check("every signature verifies with openssl cms -verify and carries its page's data",
          len(names) == expected - len(failed) and names and not bad, "not verified: %s" % " ".join(bad[:20]))
    lost = bench.trace_lines("Failed to login session") + bench.trace_lines("DlgEnterPin ... CANCEL")
    check("no page lost its login to another page's logout: no PIN prompt was left unanswered", not lost,
          "\n".join(lost[:10]))
    return len(names)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--card", action="store_true")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--processes", type=int, default=50)
    parser.add_argument("--threads", type=int, default=4)
    options = parser.parse_args()
    check = Checks()
    if options.card:
        bench, certificate, chain = card_bench(options.build)
        sb.ok("simctl", "log", "--clear")
        made = pages(check, bench, options, certificate, CONSENT_PIN, chain,
                     "signatures with a card key that logs out after use")
        verifies = card_verifies()
        check("each signature logged in again: the card saw a PIN for every one (%d for %d)" % (verifies, made),
              made > 0 and verifies >= made)
        return check.result()
    bench, certificates, chain = soak_bench(options.build)

    # Pages of one process with a non-repudiation certificate.
    pages(check, bench, options, certificates["nonrep"], sb.SOFT_PIN, chain, "non-repudiation signatures")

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

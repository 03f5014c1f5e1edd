"""Reads the card serial numbers a test wrote (lines "serial <digits>") and
checks each: 16 digits, a valid Luhn check digit (ISO/IEC 7812-1), and the
digits roughly uniform over all numbers.

usage: check_luhn.py LOG COUNT"""
import sys


def luhn_valid(number):
    total = 0
    for i, c in enumerate(reversed(number)):
        d = int(c)
        if i % 2 == 1:
            d *= 2
            if d > 9:
                d -= 9
        total += d
    return total % 10 == 0


def main(path, count):
    numbers = [line.split()[1] for line in open(path) if line.startswith("serial ")]
    if len(numbers) != count:
        print("expected %d numbers, got %d" % (count, len(numbers)))
        return 1
    bad = [n for n in numbers if len(n) != 16 or not n.isdigit() or not luhn_valid(n)]
    if bad:
        print("bad numbers:", bad[:5])
        return 1
    digits = "".join(n[:15] for n in numbers)
    share = [digits.count(str(d)) / len(digits) for d in range(10)]
    if min(share) < 0.08 or max(share) > 0.12:
        print("digits not uniform:", share)
        return 1
    if len(set(numbers)) != len(numbers):
        print("repeated numbers")
        return 1
    print("ok %d numbers" % len(numbers))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2])))

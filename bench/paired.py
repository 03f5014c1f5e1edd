"""Paired rounds for the comparison scripts: one run of each side in turn,
the side that goes first alternating, and the median the rows show."""


def paired_rounds(rounds, ours, theirs):
    """(ours, theirs) of each round where both sides gave a figure (None is
    a failed run)."""
    pairs = []
    for round in range(rounds):
        if round % 2 == 0:
            a, b = ours(), theirs()
        else:
            b, a = theirs(), ours()
        if a is not None and b is not None:
            pairs.append((a, b))
    return pairs


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def show_rows(header, rows, notes, rows_file):
    """Prints the rows under the header (what, ours, the peer, ratio,
    range) and the notes; with rows_file also writes both as JSON for
    bench/compare.sh."""
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    for r in [header] + rows:
        print("  ".join(r[i].ljust(widths[i]) if i == 0 else r[i].rjust(widths[i]) for i in range(len(r))))
    for n in notes:
        print(n)
    if rows_file:
        import json
        with open(rows_file, "w") as f:
            json.dump({"rows": rows, "notes": notes}, f)

#!/usr/bin/env python3
"""Turns the benchmarks' rows into the table bench/run.sh prints, adding each row's goal and
whether it is met.

Reads rows on standard input, one a line:
    case | ours | peer | ours / peer | limit | ours / limit [| note]
or the shorter form the first-run and engine-start rows use:
    case | ours | peer | ours / peer | note
Writes Markdown table rows:
    | case | ours | peer | ours ÷ peer | limit | ours ÷ limit | goal | met? | note |

    table.py --header   the header alone
    table.py [--busy]   rows measured with every core busy: the case says so, and goals that
                        hold for a quiet machine only are not judged
"""
import re
import sys

HEADER = ("| case | ours | peer | ours ÷ peer | limit | ours ÷ limit | goal | met? | note |\n"
          "|---|---|---|---|---|---|---|---|---|")


def number(text):
    """The leading figure of a ratio cell; None for "-", "failed" and the like."""
    m = re.match(r"\s*([0-9]+(?:\.[0-9]+)?)", text)
    return float(m.group(1)) if m else None


def ms(text):
    """The last "<n> ms" figure of a cell."""
    found = re.findall(r"([0-9]+(?:\.[0-9]+)?) ms", text)
    return float(found[-1]) if found else None


def mb(text):
    """The "PSS <n> MB" figure of a cell."""
    found = re.search(r"PSS ([0-9]+(?:\.[0-9]+)?) MB", text)
    return float(found.group(1)) if found else None


def at_most(value, bound):
    return None if value is None else value <= bound


def both(a, b):
    return None if a is None or b is None else a and b


# (case pattern, peer cell starts with, goal text, judge(row) -> True/False/None or a verdict's
# text, quiet machine only)
GOALS = [
    (r"install \S+ files, wall", "", "≤ 0.5 × peer and ≤ 1.2 × limit (quiet machine)",
     lambda r: both(at_most(r["peer_ratio"], 0.5), at_most(r["limit_ratio"], 1.2)), True),
    (r"install \S+ files, processor", "", "≤ 1 × peer",
     lambda r: at_most(r["peer_ratio"], 1.0), False),
    (r"install .*files, peak memory", "", "≤ 1 × limit",
     lambda r: at_most(r["limit_ratio"], 1.0), False),
    (r"verify \S+ MiB, wall", "one SHA-512 pass", "≤ 1.1 × peer (quiet machine)",
     lambda r: at_most(r["peer_ratio"], 1.1), True),
    (r"engine start", "", "≤ peer + 100 ms (quiet machine)",
     lambda r: None if ms(r["ours"]) is None or ms(r["peer"]) is None else ms(r["ours"]) - ms(r["peer"]) <= 100, True),
    (r"page call refused, .* too (large|deep)", "", "≤ 1 × peer and < 1 ms",
     lambda r: both(at_most(r["peer_ratio"], 1.0), None if ms(r["ours"]) is None else ms(r["ours"]) < 1), False),
    (r"page call refused, .*", "", "≤ 1 × peer",
     lambda r: at_most(r["peer_ratio"], 1.0), False),
    (r"download \S+, CPU", "", "≤ 1.2 × peer",
     lambda r: at_most(r["peer_ratio"], 1.2), False),
    (r"download \S+, wall", "", "≤ 1 × peer (quiet machine)",
     lambda r: at_most(r["peer_ratio"], 1.0), True),
    (r"download \S+, peak memory", "", "≤ 1 × limit",
     lambda r: at_most(r["limit_ratio"], 1.0), False),
    # On a fast start the engine page is ready before the launcher page has drawn, and the
    # window's first frame holds the engine page: the first-page row judges that start.
    (r"window, \S+ start: launcher page painted, after the window mapped", "", "≤ 100 ms (quiet machine)",
     lambda r: "not judged: not seen, the engine page came first" if r["ours"].startswith("not seen")
     else at_most(ms(r["ours"]), 100), True),
    # Either page: the window is never seen without one.
    (r"window, \S+ start: first page painted, after the window mapped", "", "≤ 100 ms (quiet machine)",
     lambda r: at_most(ms(r["ours"]), 100), True),
    (r"window, second start: engine page painted", "", "≤ peer + 150 ms (quiet machine)",
     lambda r: None if ms(r["ours"]) is None or ms(r["peer"]) is None else ms(r["ours"]) - ms(r["peer"]) <= 150, True),
    (r"idle memory of all processes, second start", "", "PSS ≤ peer + 40 MB",
     lambda r: None if mb(r["ours"]) is None or mb(r["peer"]) is None else mb(r["ours"]) - mb(r["peer"]) <= 40, False),
]


def parse(line):
    cells = [c.strip() for c in line.split(" | ")]
    if len(cells) == 5:
        case, ours, peer, peer_ratio, note = cells
        limit, limit_ratio = "-", "-"
        # The first-run rows give peak memory as "ours MB / peer MB".
        if re.fullmatch(r"[0-9]+ MB / [0-9]+ MB|[0-9]+ MB", note):
            note = "peak memory " + note
    elif len(cells) in (6, 7):
        case, ours, peer, peer_ratio, limit, limit_ratio = cells[:6]
        note = cells[6] if len(cells) == 7 else ""
    else:
        return None
    return {"case": case, "ours": ours, "peer": peer, "peer_ratio_text": peer_ratio, "limit": limit,
            "limit_ratio_text": limit_ratio, "note": "" if note == "-" else note,
            "peer_ratio": number(peer_ratio), "limit_ratio": number(limit_ratio)}


def judged(row, busy):
    for pattern, peer, goal, judge, quiet_only in GOALS:
        if re.fullmatch(pattern, row["case"]) and row["peer"].startswith(peer):
            if busy and quiet_only:
                return goal, "not judged: busy machine"
            verdict = judge(row)
            if isinstance(verdict, str):
                return goal, verdict
            return goal, "not met (no figure)" if verdict is None else "met" if verdict else "not met"
    return "for reference", "-"


def main():
    if sys.argv[1:] == ["--header"]:
        print(HEADER)
        return
    busy = sys.argv[1:] == ["--busy"]
    for line in iter(sys.stdin.readline, ""):
        line = line.rstrip("\n")
        row = parse(line) if line and not line.startswith("#") else None
        if row is None:
            continue
        goal, met = judged(row, busy)
        case = ("busy: " if busy else "") + row["case"]
        print("| " + " | ".join([case, row["ours"], row["peer"], row["peer_ratio_text"], row["limit"],
                                 row["limit_ratio_text"], goal, met, row["note"]]) + " |", flush=True)


if __name__ == "__main__":
    main()

"""Prints the figures bench/run collected as one table: figure | ours | baseline | ratio | target | met?

Input: lines "NAME<TAB>JSON", the JSON being what a benchmark printed after "@bench ".
A target reads "<= 24", "< 2", ">= 0.5x baseline" (a comparison, a number, optionally "x baseline").
"""
import json
import re
import sys

TARGET = re.compile(r"^\s*(<=|>=|<|>)\s*([0-9.]+)\s*(x\s*baseline)?")


def met(target, ours, baseline):
    if not target or ours is None:
        return ""
    m = TARGET.match(target)
    if not m:
        return "?"
    op, value, relative = m.group(1), float(m.group(2)), m.group(3)
    if relative:
        if not baseline:
            return "?"
        value *= baseline
    return "yes" if {"<=": ours <= value, ">=": ours >= value, "<": ours < value, ">": ours > value}[op] else "NO"


def fmt(v):
    if v is None:
        return "-"
    if abs(v) >= 100 or v == int(v):
        return f"{v:,.0f}"
    return f"{v:.3g}" if abs(v) < 1 else f"{v:.2f}".rstrip("0").rstrip(".")


def main(path):
    rows = []
    for raw in open(path, encoding="utf-8"):
        name, _, text = raw.rstrip("\n").partition("\t")
        try:
            b = json.loads(text)
        except ValueError:
            rows.append([name, f"(unreadable line: {text[:60]})", "", "", "", "", ""])
            continue
        ours, base = b.get("ours"), b.get("baseline")
        ours = ours if isinstance(ours, (int, float)) else None
        base = base if isinstance(base, (int, float)) else None
        unit = b.get("unit") or ""
        figure = str(b.get("figure", "?")) + (f" [{b['note']}]" if b.get("note") else "")
        baseline = "-" if base is None else f"{fmt(base)} {unit} ({b.get('baselineName') or '?'})"
        ratio = f"{ours / base:.2f}x" if ours is not None and base else "-"
        rows.append([name, figure, f"{fmt(ours)} {unit}".strip(), baseline, ratio, b.get("target") or "-",
                     met(b.get("target"), ours, base) or "-"])
    head = ["bench", "figure", "ours", "baseline", "ratio", "target", "met?"]
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    line = lambda r: " | ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip()
    print(line(head))
    print("-+-".join("-" * w for w in widths))
    for r in rows:
        print(line(r))
    missed = sum(1 for r in rows if r[6] == "NO")
    print(f"\n{len(rows)} figures, {missed} missing their target")


if __name__ == "__main__":
    main(sys.argv[1])

"""Prints the rows the benchmark scripts reported as one table: each figure, its
target, the anchor measured beside it, the ratio to the anchor (or, without one,
to the target), and whether the target holds."""
import sys

rows = []
with open(sys.argv[1], encoding="utf-8") as table:
    for line in table:
        fields = line.rstrip("\n").split("\t")
        if len(fields) < 4:
            continue
        fields += [""] * (6 - len(fields))
        rows.append(fields[:6])

if not rows:
    print("(no figures with targets were reported)")
    sys.exit(0)

def number(text):
    try:
        return float(text)
    except ValueError:
        return None

out = [("Figure", "Measured", "Target", "Anchor", "Ratio", "Holds")]
missed = 0
for figure, value, target, unit, anchor_value, anchor_name in rows:
    v, t, a = number(value), number(target), number(anchor_value)
    if v is None or t is None:
        holds = "?"
    elif unit == "%":
        holds = "yes" if v >= t else "NO"
    else:
        holds = "yes" if v < t else "NO"
    missed += holds != "yes"
    measured = f"{v:.1f} {unit}" if v is not None else value
    goal = (f">= {t:g} {unit}" if unit == "%" else f"< {t:g} {unit}") if t is not None else target
    anchor = f"{a:.1f} {'/s' if unit == '%' else unit} ({anchor_name})" if a is not None else "-"
    if unit == "%":
        ratio = f"{v / 100:.2f} x anchor" if v is not None else "-"
    elif a and v is not None:
        ratio = f"{v / a:.2f} x anchor"
    elif v is not None and t:
        ratio = f"{v / t:.2f} x target"
    else:
        ratio = "-"
    out.append((figure, measured, goal, anchor, ratio, holds))

widths = [max(len(row[i]) for row in out) for i in range(6)]
for n, row in enumerate(out):
    print("  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip())
    if n == 0:
        print("  ".join("-" * w for w in widths))
print(f"{len(rows) - missed} of {len(rows)} figures meet their target.")

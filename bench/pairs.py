"""Runs made side by side until their spread decides each goal.

A timed figure is the median, over rounds of runs made one right after the
other (interleaved), of a per-round ratio or difference. The rounds go on
until the distribution-free 95 % confidence interval of each figure's median
lies wholly on one side of its goal, or until the most rounds allowed; a
figure whose interval still holds its goal then says that the runs do not
decide it.
"""
import math
import statistics

CONFIDENCE = 0.95


def median_interval(values):
    """(low, high) between which the median of the values' distribution lies
    with CONFIDENCE, from their order statistics (the binomial bound, which
    assumes nothing of the distribution); None for too few values (five or
    fewer at 95 %)."""
    ordered = sorted(values)
    count = len(ordered)
    tail = (1 - CONFIDENCE) / 2
    # The largest k with P(Binomial(count, 1/2) < k) <= tail.
    k, below = 0, 0.0
    while below + math.comb(count, k) / 2 ** count <= tail:
        below += math.comb(count, k) / 2 ** count
        k += 1
    if k == 0:
        return None
    return ordered[k - 1], ordered[count - k]


def decision(values, goal):
    """True when the median is below or at `goal` with CONFIDENCE, False when
    it is above, None while the runs do not tell."""
    interval = median_interval(values)
    if interval is None:
        return None
    low, high = interval
    if high <= goal:
        return True
    if low > goal:
        return False
    return None


def rounds(run_round, goals, least, most):
    """Calls run_round() (one round of interleaved runs; it gives {figure name:
    value}) at least `least` and at most `most` times, and stops as soon as
    every figure named in `goals` ({name: goal}) is decided. Gives {name:
    [value of each round]}."""
    figures = {}
    for done in range(1, most + 1):
        for name, value in run_round().items():
            figures.setdefault(name, []).append(value)
        if done >= least and all(decision(figures[name], goal) is not None for name, goal in goals.items()):
            break
    return figures


def verdict(values, goal, unit="", fmt="{:.3f}"):
    """The figure's median, the interval of it and what it says of `goal`
    (a value the median should not pass)."""
    interval = median_interval(values)
    shown = "no interval yet" if interval is None else \
        f"95 % interval {fmt.format(interval[0])}-{fmt.format(interval[1])}{unit}"
    said = {True: "met", False: "NOT met", None: f"not decided by {len(values)} rounds"}[decision(values, goal)]
    return f"median {fmt.format(statistics.median(values))}{unit}, {shown}; goal <= {fmt.format(goal)}{unit}: {said}"

"""Character error rate, shared by the tests and the benchmarks."""

import re


def edit_distance(a, b):
    """Levenshtein distance between two strings (insertions, deletions, substitutions)."""
    if len(a) < len(b):
        a, b = b, a
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


def normalise(text):
    """Runs of whitespace become one space; leading and trailing whitespace goes."""
    return re.sub(r"\s+", " ", text).strip()


def character_error_rate(reference_lines, recognised_lines):
    """Edit distance between the lines joined by newlines, over the reference length."""
    reference = "\n".join(normalise(line) for line in reference_lines)
    recognised = "\n".join(normalise(line) for line in recognised_lines)
    return edit_distance(reference, recognised) / max(len(reference), 1)

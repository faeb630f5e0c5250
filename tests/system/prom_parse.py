#!/usr/bin/env python3
"""Parses a Prometheus text exposition (stdin) with the reference client library's parser and prints the
samples as JSON: {"<sample name>": [[{labels}, value], ...], ...}. Exits 1, naming the fault, when the text
does not parse or a histogram is malformed (buckets not cumulative, no +Inf bucket, +Inf != _count)."""

import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def check_histogram(family):
    buckets = [s for s in family.samples if s.name.endswith("_bucket")]
    count = [s.value for s in family.samples if s.name.endswith("_count")]
    if not buckets or not count:
        return f"{family.name}: no buckets or no _count"
    bounds = [float(s.labels["le"]) for s in buckets]
    if bounds != sorted(bounds) or not math.isinf(bounds[-1]):
        return f"{family.name}: bucket bounds not ascending to +Inf: {bounds}"
    values = [s.value for s in buckets]
    if any(b < a for a, b in zip(values, values[1:])):
        return f"{family.name}: bucket counts not cumulative: {values}"
    if values[-1] != count[0]:
        return f"{family.name}: +Inf bucket {values[-1]} != _count {count[0]}"
    return None


def main():
    text = sys.stdin.read()
    out = {}
    try:
        for family in text_string_to_metric_families(text):
            if family.type == "histogram":
                fault = check_histogram(family)
                if fault:
                    print(fault, file=sys.stderr)
                    return 1
            for s in family.samples:
                out.setdefault(s.name, []).append([s.labels, s.value])
    except Exception as e:  # the parser's own verdict on the text
        print(f"does not parse: {e}", file=sys.stderr)
        return 1
    json.dump(out, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())

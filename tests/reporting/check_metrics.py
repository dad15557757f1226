"""Reads a metrics exposition with the Prometheus client's own parser and
checks the conventions the collector keeps: counters end in _total, every
family once, its samples together. Prints each sample as
name<TAB>labels as JSON<TAB>value, and exits 1 on the first breach."""

import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as exposition:
        text = exposition.read()
    # The parser adds _total to a counter's samples itself: the names are
    # checked as written.
    for line in text.splitlines():
        words = line.split(" ")
        if line.startswith("# TYPE ") and words[3] == "counter" and not words[2].endswith("_total"):
            sys.exit("counter without _total: " + words[2])
    seen = set()
    for family in text_string_to_metric_families(text):
        if family.name in seen:
            sys.exit("family given twice: " + family.name)
        seen.add(family.name)
        for sample in family.samples:
            print(sample.name, json.dumps(sample.labels, sort_keys=True), sample.value, sep="\t")


main()

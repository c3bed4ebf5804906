#!/usr/bin/env python3
"""Reads what the status listener served on standard input and prints it as lines a
test compares.

  status_probe.py metrics   the Prometheus text, parsed by prometheus_client's parser:
                            "TYPE name type" per family, then "name{k=v,...} value"
  status_probe.py json      the status document: "path=value" per leaf

Exits non-zero when the input does not parse, or a metric family has no HELP text.
"""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def number(v):
    return str(int(v)) if float(v).is_integer() else repr(v)


def metrics(text):
    for family in text_string_to_metric_families(text):
        if not family.documentation:
            sys.exit(f"{family.name} has no HELP text")
        print(f"TYPE {family.name} {family.type}")
        for s in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
            print(f"{s.name}{{{labels}}} {number(s.value)}")


def flatten(path, value):
    if isinstance(value, dict):
        for k, v in value.items():
            flatten(f"{path}.{k}" if path else k, v)
    elif isinstance(value, list):
        print(f"{path}#={len(value)}")
        for i, v in enumerate(value):
            flatten(f"{path}.{i}", v)
    else:
        print(f"{path}={json.dumps(value, ensure_ascii=False)}")


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ("metrics", "json"):
        sys.exit(__doc__)
    text = sys.stdin.buffer.read().decode("utf-8")
    if sys.argv[1] == "metrics":
        metrics(text)
    else:
        flatten("", json.loads(text))


if __name__ == "__main__":
    main()

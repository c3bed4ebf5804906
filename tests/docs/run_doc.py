#!/usr/bin/env python3
"""Runs the commands of a walk-through document as a reader would paste them.

  run_doc.py DOC BINDIR...

Every ```sh block of DOC runs, in order, in one bash (so its variables, its current
folder and its background jobs carry over) in a new empty folder, with the BINDIRs in
front of PATH and HOME set to that folder. An ```output block right behind a ```sh block
is what that block must print on its standard output, exactly. The run has a network
namespace of its own (unshare -n), so the document's fixed loopback ports meet no other
test's; where no namespace can be made the test is skipped (exit 77).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)


def blocks(text):
    """[(commands, expected output or None)] in document order."""
    out = []
    for m in FENCE.finditer(text):
        kind, body = m.group(1), m.group(2)
        if kind == "sh":
            out.append([body, None])
        elif kind == "output":
            if not out or out[-1][1] is not None:
                sys.exit("an output block without a sh block right before it:\n" + body)
            out[-1][1] = body
    return out


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    doc = sys.argv[1]
    with open(doc, encoding="utf-8") as f:
        steps = blocks(f.read())
    if not steps:
        sys.exit(f"{doc}: no sh block")
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        print("no network namespace can be made here (unshare -n): skipped")
        return SKIP

    work = tempfile.mkdtemp(prefix="brixdoc.")
    try:
        script = ["set -eu", "trap 'kill $(jobs -p) 2>/dev/null || true' EXIT", "ip link set lo up"]
        for i, (commands, _) in enumerate(steps):
            script.append(f"echo {i} > .step")
            script.append("{\n" + commands + "} > .out" + str(i))
        script.append("echo done > .step")
        with open(os.path.join(work, ".script"), "w") as f:
            f.write("\n".join(script) + "\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PLIX_", "XDG_", "BRIX_"))}
        env["PATH"] = os.pathsep.join([os.path.abspath(d) for d in sys.argv[2:]] + [env.get("PATH", "")])
        env["HOME"] = work
        run = subprocess.run(["unshare", "-n", "bash", ".script"], cwd=work, env=env, capture_output=True,
                             text=True, timeout=300)
        with open(os.path.join(work, ".step")) as f:
            step = f.read().strip()
        failed = 0
        if run.returncode != 0 or step != "done":
            print(f"block {int(step) + 1 if step.isdigit() else step} of {doc} failed (exit status "
                  f"{run.returncode}):\n{steps[int(step)][0] if step.isdigit() else ''}\nstderr:\n{run.stderr}")
            for log in ("server.log", "card1.log", "card2.log"):
                path = os.path.join(work, log)
                if os.path.exists(path):
                    print(f"--- {log}\n" + open(path, errors="replace").read())
            failed += 1
        for i, (commands, expected) in enumerate(steps):
            out_path = os.path.join(work, f".out{i}")
            if expected is None or not os.path.exists(out_path):
                continue
            with open(out_path, errors="replace") as f:
                got = f.read()
            if got != expected:
                print(f"block {i + 1} printed\n{got}\ninstead of\n{expected}\nfor\n{commands}")
                failed += 1
        print(f"{len(steps)} blocks of {doc}, {failed} of them wrong")
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

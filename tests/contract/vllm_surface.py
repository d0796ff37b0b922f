"""Checks a description of the fake vLLM against the vLLM installed in this interpreter.

Run by the contract test as `.venv-vllm/bin/python tests/contract/vllm_surface.py FILE`: FILE holds
{"fake": {dotted name: description}, "known": [names the real vLLM binds on CUDA only], "resolved":
[fields whose default vLLM replaces while it builds its configuration]}. Prints
{"problems": [...], "real": {dotted name: description}} as JSON and exits 1 when there is any problem.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import surface  # noqa: E402


def main(argv):
    with open(argv[1], encoding="utf-8") as f:
        asked = json.load(f)
    fake = asked["fake"]
    # vLLM logs to standard output as it imports: keep that stream for the answer alone
    answer = os.fdopen(os.dup(1), "w", encoding="utf-8")
    os.dup2(2, 1)
    real = surface.describe(list(fake))
    problems = surface.compare(fake, real, asked.get("known", ()), asked.get("resolved", ()))
    json.dump({"problems": problems, "real": real}, answer, indent=1)
    answer.close()
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

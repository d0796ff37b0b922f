"""The package's command line: python -m pelk_gpu COMMAND."""

import sys

USAGE = """usage: python -m pelk_gpu COMMAND [ARGS]

commands:
  run MODEL        chat with a model in the terminal
  serve MODEL      serve a model over the OpenAI-style HTTP API
  doctor           check this machine
  login            store a Hugging Face token
  fit MODEL        tell whether a model fits a GPU
  pack MODEL OUT   pack a model into a packed save
  verify PATH      check a packed save
  kvplan MODEL     make a model's KV tables
"""


def main(argv=None):
    args = sys.argv[1:] if argv is None else list(argv)
    if not args or args[0] in ("-h", "--help", "help"):
        sys.stdout.write(USAGE)
        return 0
    sys.stderr.write(f"pelk: the command {args[0]} is not available in this build yet\n")
    return 1

#!/bin/bash
# Serves the expert-offloaded model that `pelk-engine qwenget REPO DIR` laid out in DIR, in the
# foreground, at http://127.0.0.1:PORT: /health answers once the server listens and
# /v1/pelk/status says "loading" until the model is loaded. `pelk-engine qwenmcp --repo` starts
# it (its pelk_start tool) and stops its process group.
#
#   tools/serve.sh [--precise]
#
# --precise serves DIR/precise (qwenget --precise) in the precise mode, else DIR/pack.
#   PELK_MODEL_DIR      DIR (default: ~/.pelk-deve-3.8-davoz/model)
#   PELK_PORT           the port (default 8080, qwenmcp's default address)
#   PELK_ENGINE_PROGRAM the engine program's path (default: this repository's build/engine/pelk-engine);
#                       PELK_ENGINE is the package's 0/1 switch, passed on to the engine untouched
#   PELK_SERVE_OPTIONS  more options for the engine, split at blanks (--ctx 8192, --name NAME, ...)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${PELK_MODEL_DIR:-$HOME/.pelk-deve-3.8-davoz/model}
engine=${PELK_ENGINE_PROGRAM:-$here/build/engine/pelk-engine}
pack=pack
precise=
for arg in "$@"; do
  case $arg in
    --precise) pack=precise precise=--precise ;;
    *) echo "serve.sh: $arg: not an option (tools/serve.sh [--precise])" >&2; exit 2 ;;
  esac
done
for folder in model "$pack"; do
  if [[ ! -d $dir/$folder ]]; then
    echo "serve.sh: $dir/$folder: no such folder (pelk-engine qwenget REPO $dir${precise:+ --precise} makes it)" >&2
    exit 1
  fi
done
# shellcheck disable=SC2086 # $precise is one word or none, the options are split at blanks
exec "$engine" vuzivirir "$dir/model" "$dir/$pack" --port "${PELK_PORT:-8080}" $precise ${PELK_SERVE_OPTIONS:-}

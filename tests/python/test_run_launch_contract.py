"""The command line that `launch` gives vLLM, parsed by vLLM 0.30's own `serve` parser in .venv-vllm:
every flag the start computes is one vLLM takes, with the value meant."""

import json
import os
import subprocess

import pytest

from pelk_gpu import preflight as pf
from tests.conftest import ROOT

REAL = ROOT / ".venv-vllm" / "bin" / "python"
pytestmark = [pytest.mark.slow, pytest.mark.skipif(not REAL.exists(), reason=f"{REAL} is missing")]

PARSE = """
import json, sys
from vllm.utils.argparse_utils import FlexibleArgumentParser
from vllm.entrypoints.cli.serve import ServeSubcommand
p = FlexibleArgumentParser(prog="vllm")
ServeSubcommand().subparser_init(p.add_subparsers(dest="cmd"))
a = p.parse_args(json.loads(sys.argv[1]))
print(json.dumps(vars(a), default=str))
"""


def test_vllm_s_parser_takes_the_launch_flags():
    gpu = pf.Gpu(0, "NVIDIA GeForce RTX 3090", 24 * pf.GiB, 20 * pf.GiB, (8, 6), "580.95.05", (13, 0))
    m = pf.ladder_model("Qwen/Qwen3.5-9B")
    s = pf.settings(m, gpu, "run", environ={})
    s.local_only = True
    argv = ["serve"] + pf.vllm_args(m, s, "127.0.0.1", 8123, ["--enforce-eager"])
    env = dict(os.environ, VLLM_TARGET_DEVICE="cpu", VLLM_PLUGINS="")
    r = subprocess.run([str(REAL), "-c", PARSE, json.dumps(argv)], env=env, capture_output=True, text=True,
                       timeout=900)
    assert r.returncode == 0, r.stderr[-3000:]
    a = json.loads(r.stdout.splitlines()[-1])

    def value(flag):
        return argv[argv.index(flag) + 1]
    assert (a["model_tag"], a["quantization"], a["host"], a["port"]) == (m.repo, "pelk", "127.0.0.1", 8123)
    assert a["middleware"] == ["pelk_gpu.page.ChatPage"] and a["enforce_eager"] is True
    assert a["max_model_len"] == int(value("--max-model-len"))
    assert a["gpu_memory_utilization"] == float(value("--gpu-memory-utilization"))
    assert a["max_num_seqs"] == 8 and a["allowed_origins"] == json.loads(value("--allowed-origins"))
    assert (a["tool_call_parser"], a["reasoning_parser"]) == (s.tool_parser, s.reasoning_parser)
    assert a["enable_auto_tool_choice"] is True

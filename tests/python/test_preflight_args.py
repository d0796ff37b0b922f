"""The user's own vLLM flags, the server's arguments, the secrets taken off the command line, the
memory remedies and the probes of the toolchain, through real child processes and files."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from pelk_gpu import preflight as pf
from pelk_gpu.page import own_origins

G = pf.GiB


@pytest.mark.parametrize("words, want", [
    ("--max_model_len=4096 --enforce-eager", {"max-model-len": "4096", "enforce-eager": True}),
    ("-tp 2 -q=awq", {"tensor-parallel-size": "2", "quantization": "awq"}),
    ("--tp 2", {"tp": "2"}), ("-x 1", {"x": "1"}),
    ("--no-enable-prefix-caching", {"enable-prefix-caching": False}), ("--no_foo=1", {"foo": False}),
    ("-no-foo", {"no-foo": True}), ("--port 9000 word", {"port": "9000"}),
    ("--host --port 9000", {"host": True, "port": "9000"}), ("--seed -1", {"seed": True, "1": True}),
    ("--tag=", {"tag": ""}), ("--x -- v", {"x": True}), ("--x=1 --no-x", {"x": False}),
    ("--no-x --x=1", {"x": "1"}), ("", {}), ("a b", {}), ("---x", {"x": True}),
])
def test_flags_given(words, want):
    assert pf.flags_given(words.split()) == want


def settings(**fields):
    base = dict(context=8192, util=0.9, eager=True, max_seqs=8, tool_parser="hermes", reasoning_parser="qwen3")
    return pf.Settings(**{**base, **fields})


M = pf.model_of("org/model", {})


@pytest.mark.parametrize("s, extra, want", [
    (settings(), [], ["org/model", "--quantization", "pelk", "--host", "127.0.0.1", "--port", "8000", "--middleware",
                      "pelk_gpu.page.ChatPage", "--max-model-len", "8192", "--gpu-memory-utilization", "0.90",
                      "--max-num-seqs", "8", "--enforce-eager", "--enable-auto-tool-choice", "--tool-call-parser",
                      "hermes", "--reasoning-parser", "qwen3"]),
    (settings(context=0, util=0.0, max_seqs=0, eager=False, tool_parser="", reasoning_parser=""), [],
     ["org/model", "--quantization", "pelk", "--host", "127.0.0.1", "--port", "8000", "--middleware",
      "pelk_gpu.page.ChatPage", "--max-model-len", "auto"]),
])
def test_vllm_args(s, extra, want):
    assert pf.vllm_args(M, s, "127.0.0.1", 8000, extra) == want


def test_vllm_args_leave_the_users_flags_theirs():
    extra = ["--max_model_len=4096", "--no-enforce-eager", "--tool-call-parser", "x", "-q", "fp8"]
    s = settings(given=pf.flags_given(extra), local_only=True)
    args = pf.vllm_args(M, s, "", 8000, extra)
    assert args[-6:] == extra
    head = args[:-6]
    for gone in ("--max-model-len", "--enforce-eager", "--enable-auto-tool-choice", "--tool-call-parser",
                 "--quantization", "--host"):
        assert gone not in head
    assert head[head.index("--allowed-origins") + 1] == json.dumps(own_origins(8000))


@pytest.mark.parametrize("extra, environ, key, out", [
    (["--x", "--api-key"], {"VLLM_API_KEY": "env"}, "env", ["--x", "--api-key"]),
    (["--api-key", "--x"], {}, None, ["--api-key", "--x"]),
    (["--api-key", "A", "--api-key", "B", "--y"], {}, "B", ["--y"]),
    (["--api_key=S", "--API-KEY", "k", "--apikey", "k"], {"VLLM_API_KEY": "env"}, "S",
     ["--API-KEY", "k", "--apikey", "k"]),
])
def test_take_api_key(extra, environ, key, out):
    assert pf.take_api_key(extra, environ) == (key, out)


@pytest.mark.parametrize("environ", [{}, {"VLLM_API_KEY": "env"}])
def test_an_empty_api_key_is_refused_rather_than_serving_without_one(environ):
    with pytest.raises(pf.Refusal) as e:
        pf.take_api_key(["--api-key=", "--x"], environ)
    assert e.value.what == "--api-key is empty"
    assert "leave --api-key out to serve without a key" in e.value.fix


def test_a_secret_given_twice_is_refused_without_showing_it():
    with pytest.raises(pf.Refusal) as e:
        pf.take_secret(["--hf_token", "hf_secret1", "hf_secret2"], ("--hf-token", "--hf_token"), "Hugging Face token")
    assert e.value.what == "pelk passes one Hugging Face token, and --hf_token was given 2"
    assert "hf_secret" not in e.value.what + e.value.fix
    assert '"Advanced: vllm serve by hand" in gpu/vllm/README.md' in e.value.fix


@pytest.mark.parametrize("version, ok", [("0.30.2", True), ("0.30.1+cu129", True), ("0.31.0", False),
                                         ("0.3", False), (None, False)])
def test_vllm_ready(version, ok, monkeypatch):
    monkeypatch.setattr(pf, "package_version", lambda name: version if name == "vllm" else None)
    if ok:
        assert pf.vllm_ready() == version
        return
    with pytest.raises(pf.Refusal) as e:
        pf.vllm_ready()
    if version is None:
        assert e.value.what == "vLLM is not installed in this Python environment"
        # pelk is installed from its checkout, not from a package index: no "pip install pelk[vllm]"
        assert e.value.fix == f"Install the vLLM Pelk is tested with: {pf.VLLM_INSTALLER}"
    else:
        assert e.value.what == f"this is vLLM {version}, and Pelk is tested with vLLM 0.30"
        # pelk's own installer leaves vLLM as it is: the remedy is the one that installs vLLM
        assert e.value.fix == f"Install the vLLM Pelk is tested with: {pf.VLLM_INSTALLER}"
        assert pf.VLLM_INSTALLER == f'{sys.executable} -m pip install "vllm==0.30.*"'


def test_memory_remedies(monkeypatch):
    g = pf.Gpu(0, "GPU", 24 * G, 10 * G, (8, 0), "580", (13, 0))
    big = pf.ladder_model("Qwen/Qwen3.5-27B")
    users = [("python", 524288000), ("b", 2 * G), ("c", G), ("d", G), ("e", G)]
    lines = pf.memory_fixes(big, g, "serve", users)
    assert lines[0] == "Close what holds GPU memory now: python (0.5 GB), b (2.1 GB), c (1.1 GB)"
    repo, s = pf.suggest(big, g, "serve")
    assert lines[1] == f"Or try {repo}, which needs about {pf.gb(s.needs)}: pelk serve {repo}"
    r = pf.refusal_with_fix(big, g, pf.Refusal("too big", "old fix"), "serve", users)
    assert (r.what, r.fix) == ("too big", "\n".join(lines))
    tiny = pf.Gpu(0, "GPU", 2 * G, G, (8, 0), "580", (13, 0))
    assert pf.memory_fixes(big, tiny) == []
    assert pf.refusal_with_fix(big, tiny, pf.Refusal("x")).fix == \
        "No model Pelk suggests fits this GPU's free memory; run pelk doctor to see what it has"


def test_suggest_walks_the_family_ladder(monkeypatch):
    smallest = pf.ladder_model("Qwen/Qwen3.5-0.8B")
    g = pf.Gpu(0, "GPU", 80 * G, 80 * G, (8, 0), "580", (13, 0))
    assert pf.suggest(smallest, g) is None
    assert pf.suggest(pf.ladder_model("Qwen/Qwen3.5-9B"), g)[0] == "Qwen/Qwen3.5-4B"
    refused = {"Qwen3.5-4B"}

    def fake(m, gpu, mode):
        if m.name in refused:
            raise pf.Refusal("no")
        return pf.Settings()
    monkeypatch.setattr(pf, "settings", fake)
    assert pf.suggest(pf.ladder_model("Qwen/Qwen3.5-9B"), g)[0] == "Qwen/Qwen3.5-2B"
    llama = pf.model_of("o/Llama-3.1-70B", {**pf.LADDERS["llama"][2][1], "num_hidden_layers": 80})
    assert pf.suggest(llama, g)[0] == "meta-llama/Llama-3.1-8B-Instruct"


def script(tmp_path, name, body):
    p = tmp_path / name
    p.write_text("#!/bin/sh\n" + body)
    p.chmod(0o755)
    return str(p)


def test_run(tmp_path):
    assert pf._run([str(tmp_path / "missing")]) is None
    assert pf._run([script(tmp_path, "fail", "echo out; exit 1\n")]) is None
    assert pf._run([script(tmp_path, "ok", "echo out; echo err >&2\n")]) == "out\n"
    assert pf._run([script(tmp_path, "quiet", "exit 0\n")]) == ""
    assert pf._run([script(tmp_path, "bytes", "printf 'a\\377b'\n")]) == "a\ufffdb"
    assert pf._run(["sh", "-c", "echo $0", "no; shell"]) == "no; shell\n"


def test_compilers(tmp_path):
    found = {"gcc", "mycc", "nvcc"}

    def which(name):
        return "/bin/" + name if name in found else None
    assert pf.have_cc({"CC": "mycc"}, which) and not pf.have_cc({"CC": "nocc"}, which)
    assert pf.have_cc({"CC": ""}, which) and not pf.have_cc({"CC": "mycc -O2"}, which)
    assert not pf.have_cc({}, lambda n: None)
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "nvcc").write_text("")
    assert pf.have_nvcc({"CUDA_HOME": str(tmp_path)}, lambda n: None)
    assert pf.have_nvcc({"CUDA_HOME": str(tmp_path / "none")}, which)
    assert pf.have_nvcc({}, lambda n: None) == os.path.exists("/usr/local/cuda/bin/nvcc")
    assert pf.package_version("no-such-distribution-here") is None
    assert pf.package_version("numpy")


def test_gpu_library(tmp_path):
    lib = tmp_path / "lib.so"
    lib.write_text("")
    assert pf.gpu_library(None, {"PELK_GPU_LIB": str(lib)}) == str(lib)
    assert pf.gpu_library((13, 0), {"PELK_GPU_LIB": str(tmp_path / "gone.so")}) is None
    here = os.path.dirname(os.path.abspath(pf.__file__))
    want = os.path.join(here, "libpelk_gpu_cuda13.so")
    assert pf.gpu_library((13, 0), {}) == (want if os.path.exists(want) else None)


TORCH_LINES = [("cuda = '12.8'", (12, 8)), ("cuda: Optional[str] = '13.0'", (13, 0)), ("cuda = None", None),
               ("xcuda = '12.8'", None)]


def test_torch_cuda_reads_the_version_file(tmp_path):
    folders = []
    for i, (line, _) in enumerate(TORCH_LINES):
        (tmp_path / str(i) / "torch").mkdir(parents=True)
        (tmp_path / str(i) / "torch" / "__init__.py").write_text("raise SystemExit('imported')\n")
        (tmp_path / str(i) / "torch" / "version.py").write_text(f"__version__ = '2.9.0'\n{line}\n")
        folders.append(str(tmp_path / str(i)))
    # The package loads the installed torch; the probe must find each folder first on the path instead.
    code = textwrap.dedent(f"""
        import importlib, sys
        from pelk_gpu import preflight
        for folder in {folders!r}:
            for name in [n for n in sys.modules if n == "torch" or n.startswith("torch.")]:
                del sys.modules[name]
            sys.path.insert(0, folder)
            importlib.invalidate_caches()
            print(preflight.torch_cuda())
            sys.path.remove(folder)
        assert "torch" not in sys.modules
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split("\n")[:4] == [str(want) for _, want in TORCH_LINES]


def test_loading_binds_names_only(tmp_path):
    code = textwrap.dedent("""
        import os, subprocess, builtins
        before = dict(os.environ)
        opened = []
        real_open = builtins.open
        def watch(*a, **k):
            opened.append(a[0])
            return real_open(*a, **k)
        import pelk_gpu.fit, pelk_gpu.format, pelk_gpu.page, pelk_gpu.vllm_register
        subprocess.Popen = None
        builtins.open = watch
        import pelk_gpu.preflight
        builtins.open = real_open
        assert dict(os.environ) == before
        import pelk_gpu
        assert callable(pelk_gpu.fit), "the package's fit() was left as the module"
        print(opened)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"

"""Tables on demand and the kvplan command: the band a need takes, tables of a larger band used
without a lock, one child per key across processes (under flock), the child's argv and environment,
its failures quoted with their status and the log's tail, a refused model's path; and the command's
defaults, its revision, its help and its bad command lines, run both ways a user types it (through the
package and through the module) on the fake offline vLLM."""

import hashlib
import json
import os
import socket
import subprocess
import sys
import textwrap

import pytest

from pelk_gpu import kvplan, preflight
from tests.conftest import ROOT
from tests.fixtures.tiny_models import _tokenizer

PYTHON = sys.executable

CHILD = textwrap.dedent('''\
    #!{python}
    import json, os, signal, sys, time
    sys.path.insert(0, {root!r})
    mode = os.environ["CHILD_MODE"]
    with open(os.environ["CHILD_SEEN"], "a") as f:
        f.write(json.dumps({{"argv": sys.argv[1:], "kv": os.environ.get("PELK_KV"),
                            "mp": os.environ.get("VLLM_ENABLE_V1_MULTIPROCESSING")}}) + "\\n")
    out = sys.argv[sys.argv.index("--out") + 1]
    print("making", out, "x" * 2000, "the end")
    time.sleep(float(os.environ.get("CHILD_SLEEP", "0")))
    if mode == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    if mode in ("ok", "refused", "exit-after"):
        import numpy as np
        from pelk_gpu import kvplan
        meta = {{"refused": mode == "refused", "heads": 1}}
        kvplan.save(out, ["a"], np.zeros((1, 1, 128), np.uint8), np.zeros((1, 1, 128), np.uint8), meta)
    sys.exit({{"ok": 0, "refused": 1, "exit3": 3, "nofile": 0, "exit-after": 3}}[mode])
''')


@pytest.fixture
def child(tmp_path, monkeypatch):
    script = tmp_path / "child.py"
    script.write_text(CHILD.format(python=PYTHON, root=str(ROOT)))
    script.chmod(0o755)
    monkeypatch.setattr(sys, "executable", str(script))
    monkeypatch.setenv("PELK_CACHE", str(tmp_path / "cache"))
    monkeypatch.setenv("CHILD_SEEN", str(tmp_path / "seen"))
    monkeypatch.setenv("PELK_KV", "lossless")
    monkeypatch.setenv("CHILD_MODE", "ok")

    def seen():
        p = tmp_path / "seen"
        return [json.loads(line) for line in p.read_text().splitlines()] if p.exists() else []

    return seen


def key_of(t):
    return f"key{t}"


@pytest.mark.parametrize("need, band", [(1, 4096), (4096, 4096), (4097, 8192), (40960, 40960)])
def test_the_band_a_need_takes(child, need, band):
    lines = []
    path = kvplan.ensure("org/m", key_of, {"dtype": "bfloat16"}, lines.append, None, need)
    d = kvplan.cache_dir()
    assert path == os.path.join(d, f"kvtab-key{band}.npz") and os.path.exists(path)
    (run,) = child()
    assert run["argv"] == ["-m", "pelk_gpu", "kvplan", "org/m", "--out", path, "--positions", str(band),
                           "--engine", '{"dtype": "bfloat16"}']
    assert (run["kv"], run["mp"]) == ("off", "0")
    assert lines[0] == (f"pelk: the lossless KV cache takes tables of org/m for {band:,} positions, made once on "
                        f"vLLM itself (first start: about {kvplan.minutes(band)} minutes on an L4, then kept in {d}); "
                        f"its log: kvtab-key{band}.log")
    assert lines[1].startswith("pelk: the KV cache's tables for org/m made in ") and lines[1].endswith(f" s: {path}")
    assert open(os.path.join(d, f"kvtab-key{band}.log")).read().startswith("making")
    # found now: no lock taken again, no child, no line
    assert kvplan.ensure("org/m", key_of, {}, lines.append, need=need) == path and len(child()) == 1


def test_no_band_covers_the_need(child, tmp_path):
    with pytest.raises(ValueError) as e:
        kvplan.ensure("m", key_of, {}, print, need=40961)
    assert str(e.value) == ("pelk: the KV cache's tables cover up to 40,960 positions, and 40,961 are asked: use "
                            "--max-model-len 40960 or less, or PELK_KV=off")
    assert not (tmp_path / "cache").exists()


def test_a_larger_band_s_tables_are_used_without_a_lock(child):
    d = kvplan.cache_dir()
    os.makedirs(d)
    open(os.path.join(d, "kvtab-key8192.npz"), "w").close()
    lines = []
    assert kvplan.ensure("m", key_of, {}, lines.append) == os.path.join(d, "kvtab-key8192.npz")
    assert lines == [] and child() == [] and not os.path.exists(os.path.join(d, "kvtab-key4096.lock"))


@pytest.mark.parametrize("mode, status", [("exit3", 3), ("kill", -9), ("nofile", 0), ("exit-after", 3)])
def test_a_failed_make_quotes_its_status_and_the_log_s_tail(child, monkeypatch, mode, status):
    monkeypatch.setenv("CHILD_MODE", mode)
    with pytest.raises(RuntimeError) as e:
        kvplan.ensure("org/m", key_of, {}, print, "rev", 5000)
    d = kvplan.cache_dir()
    log = os.path.join(d, "kvtab-key8192.log")
    first, rest = str(e.value).split("\n", 1)
    assert first == (f"pelk: the KV cache's tables for org/m could not be made for 8,192 positions (exit {status}; a "
                     f"smaller --max-model-len needs less of the GPU); its log {log} ends:")
    text = open(log).read()
    assert rest == text[-1500:] and len(text) > 1500 and rest.endswith("the end\n")
    assert child()[0]["argv"][-2:] == ["--revision", "rev"]


def test_a_refused_model_returns_its_tables(child, monkeypatch):
    monkeypatch.setenv("CHILD_MODE", "refused")
    path = kvplan.ensure("m", key_of, {}, print)
    assert kvplan.Tables(path).meta["refused"] is True


ENSURE = '''
import sys
sys.path.insert(0, sys.argv[1])
sys.executable = sys.argv[2]  # the stand-in child
from pelk_gpu import kvplan
print(kvplan.ensure("m", lambda t: f"key{t}", {}, lambda s: print("LOG", s)))
'''


def test_two_processes_start_one_child(child, monkeypatch):
    monkeypatch.setenv("CHILD_SLEEP", "1.5")
    env = dict(os.environ)
    procs = [subprocess.Popen([PYTHON, "-c", ENSURE, str(ROOT), sys.executable], env=env, stdout=subprocess.PIPE,
                              text=True) for _ in range(2)]
    outs = [p.communicate(timeout=120)[0] for p in procs]
    assert all(p.returncode == 0 for p in procs)
    paths = {o.splitlines()[-1] for o in outs}
    assert len(paths) == 1 and len(child()) == 1
    assert sum(o.count("LOG") for o in outs) == 2  # both lines from the one that made the tables


# ---- the command ---------------------------------------------------------------------------

@pytest.fixture
def made(monkeypatch, tmp_path):
    calls = []

    def make(model, engine, out, positions, log=print):
        calls.append((model, engine, out, positions))
        log("pelk kvplan: a line")
        return {"refused": model == "refused"}

    monkeypatch.setattr(kvplan, "make_tables", make)
    monkeypatch.setattr(kvplan, "_judge_hub", lambda model, revision=None: None)  # no Hub here
    monkeypatch.setattr(preflight, "package_version", lambda name: "0.30.0" if name == "vllm" else None)
    monkeypatch.setenv("PELK_CACHE", str(tmp_path / "cache"))
    return calls


def test_main_defaults_and_revision(made, capsys, tmp_path, monkeypatch):
    assert kvplan.main(["org/m"]) == 0
    name = "kvtab-" + hashlib.sha256(b"org/m").hexdigest()[:16] + ".npz"
    assert made[-1] == ("org/m", {}, os.path.join(kvplan.cache_dir(), name), 8192)
    assert os.path.isdir(kvplan.cache_dir()) and capsys.readouterr().out == "pelk kvplan: a line\n"
    kvplan.main(["m", "--engine", '{"revision": "a", "dtype": "half"}', "--revision", "b", "--positions", "16384",
                 "--out", ""])
    assert made[-1][1] == {"revision": "b", "dtype": "half"} and made[-1][3] == 16384 and made[-1][2].endswith(".npz")
    kvplan.main(["m", "--engine", '{"revision": "a"}', "--revision", ""])
    assert made[-1][1] == {"revision": "a"}
    monkeypatch.chdir(tmp_path)
    kvplan.main(["m", "--out", "bare.npz"])
    assert made[-1][2] == "bare.npz"
    assert kvplan.main(["refused"]) == 1


@pytest.mark.parametrize("argv, status, says", [
    (["--help"], 0, ""), ([], 2, "required: model"), (["m", "--positions", "many"], 2, "invalid int value"),
    (["m", "--what"], 2, "--what: python -m pelk_gpu kvplan takes no such option. Its options: --out, "
                            "--engine, --revision, --positions"),
    # refused before vLLM loads the model: tables are made for a band, and --engine is an object
    (["m", "--positions", "5000"], 2, "invalid choice: 5000 (choose from 4096, 8192, 16384, 32768, 40960)"),
    (["m", "--engine", "not json"], 2, "'not json' is not a JSON object of vLLM's engine arguments"),
    (["m", "--engine", "[1]"], 2, "'[1]' is not a JSON object of vLLM's engine arguments")])
def test_main_help_and_bad_command_lines(made, capsys, argv, status, says):
    with pytest.raises(SystemExit) as e:
        kvplan.main(argv)
    assert e.value.code == status and made == []
    out, err = capsys.readouterr()
    assert says in err
    if status == 0:
        assert out.startswith("usage: python -m pelk_gpu kvplan") and "4096, 8192, 16384, 32768, 40960 (8192)" in (
            " ".join(out.split()))


def test_without_vllm_the_command_says_so_before_any_work(made, monkeypatch, capsys):
    from pelk_gpu import _console
    monkeypatch.setattr(preflight, "package_version", lambda name: None)
    assert kvplan.main(["org/m"]) == 1 and made == []
    assert capsys.readouterr().err == ("pelk: vLLM is not installed in this Python environment.\n"
                                       f"  Install the vLLM Pelk is tested with: {preflight.VLLM_INSTALLER}\n")
    assert not os.path.exists(kvplan.cache_dir())
    assert _console.main(["kvplan", "org/m"]) == 1 and made == []


def test_the_package_command_line_runs_kvplan(made):
    from pelk_gpu import _console
    assert _console.main(["kvplan", "refused"]) == 1 and made[-1][0] == "refused"


# ---- the command as a user types it --------------------------------------------------------

FORMS = {"package": ["-m", "pelk_gpu", "kvplan"], "module": ["-m", "pelk_gpu.kvplan"]}


def command(form, args, cwd, **extra):
    """The kvplan command run by the environment's Python, with the fake vLLM as the installed one."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), str(ROOT / "tests" / "fakes" / "vllm")]),
               PELK_CACHE=str(cwd / "cache"), PELK_KV="off")
    env.update(extra)
    return subprocess.run([PYTHON, *FORMS[form], *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=600)


def toy_model(path):
    path.mkdir()
    _tokenizer(path)
    (path / "config.json").write_text(json.dumps({"model_type": "llama", "max_position_embeddings": 40960,
                                                  "hidden_size": 16, "num_attention_heads": 2,
                                                  "num_hidden_layers": 2, "vocab_size": 320, "toy": {}}))


def test_both_forms_of_the_command_make_the_same_tables(tmp_path):
    toy_model(tmp_path / "m")
    by_package = command("package", ["m", "--positions", "4096", "--out", "p.npz"], tmp_path)
    by_module = command("module", ["m", "--positions", "4096"], tmp_path)  # to the cache, by the model's name
    made = str(tmp_path / "cache" / "kv" / ("kvtab-" + hashlib.sha256(b"m").hexdigest()[:16] + ".npz"))
    for done, out in [(by_package, "p.npz"), (by_module, made)]:
        assert done.returncode == 0, done.stderr
        lines = done.stdout.splitlines()
        assert lines[0].startswith("pelk kvplan: 20 documents, sequences of 4,096 tokens, 2 layers")
        assert lines[-1].startswith(f"pelk kvplan: {out}: 4,096 positions; ")
    a, b = kvplan.Tables(str(tmp_path / "p.npz")), kvplan.Tables(made)
    assert a.layers == b.layers and (a.k == b.k).all() and (a.v == b.v).all() and (a.exc == b.exc).all()

    def timeless(meta):
        return dict(meta, seconds=0, store=dict(meta["store"], seconds=0))

    assert timeless(a.meta) == timeless(b.meta) and a.meta["positions"] == 4096


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("args, env, said", [
    # a path names no folder: said before vLLM or the Hub is asked (with or without vLLM)
    (["./missing-folder"], {}, "pelk: ./missing-folder: no such folder.\n  Check the path, or give a Hub name such "
                               "as Qwen/Qwen3-0.6B\n"),
    (["config.json"], {}, "pelk: config.json: a file, not a model folder.\n  Give the folder that holds it, or a Hub "
                          "name such as Qwen/Qwen3-0.6B\n"),
    (["empty"], {}, "pelk: empty: not a model folder: it has no config.json.\n  Give the folder of a Hugging Face "
                    "model (config.json and its .safetensors), or a Hub name such as Qwen/Qwen3-0.6B\n"),
    # no vLLM: the fake's folder is not on the path
    (["org/m"], {"PYTHONPATH": str(ROOT)}, "pelk: vLLM is not installed in this Python environment.\n  Install "
                                           f"the vLLM Pelk is tested with: {preflight.VLLM_INSTALLER}\n"),
    # under vLLM: a folder without a tokenizer, and a Hub that cannot be reached
    (["untokenized"], {}, "pelk: untokenized: no tokenizer: the folder has none of its files (tokenizer.json, "
                          "tokenizer.model, vocab*, merges.txt, *.model).\n  Copy the model's tokenizer files into it "
                          "(they come with the model on the Hub), or give its Hub name\n"),
    (["org/m"], {"HF_ENDPOINT": "closed"}, "pelk: org/m: the Hugging Face Hub cannot be reached…\n  Check the network "
                                           "connection and run this again, or give the folder of a downloaded model\n"),
])
def test_both_forms_refuse_in_words(tmp_path, form, args, env, said):
    (tmp_path / "config.json").write_text("{}")
    (tmp_path / "empty").mkdir()
    (tmp_path / "untokenized").mkdir()
    (tmp_path / "untokenized" / "config.json").write_text("{}")
    if env.get("HF_ENDPOINT") == "closed":
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            env = {**env, "HF_ENDPOINT": f"http://127.0.0.1:{s.getsockname()[1]}", "HF_HOME": str(tmp_path / "hf")}
    done = command(form, args, tmp_path, **env)
    head, _, tail = said.partition("…")
    assert (done.returncode, done.stdout) == (1, ""), done.stderr
    assert done.stderr.startswith(head) and done.stderr.endswith(tail) and done.stderr.count("\n") == 2, done.stderr
    assert not (tmp_path / "cache").exists()



@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("args, status, text", [
    (["--help"], 0, "usage: python -m pelk_gpu kvplan"),
    ([], 2, "error: the following arguments are required: model"),
    (["m", "--positions", "many"], 2, "error: argument --positions: invalid int value: 'many'"),
])
def test_both_forms_answer_a_command_line(tmp_path, form, args, status, text):
    done = command(form, args, tmp_path)
    assert done.returncode == status
    assert text in (done.stdout if status == 0 else done.stderr)
    assert not (tmp_path / "cache").exists()

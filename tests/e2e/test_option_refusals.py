"""Every option of run, serve, prepare and preflight judged where the command starts, the way a user
meets a mistake: the real program on a simulated machine, a Hub name on the fake Hub or a folder on
disk. A misspelt name, a value out of range, an option given twice with two values, or one the
model's road would not read is refused in one line with its remedy and exit code 1; nothing but the
model's config.json (which tells its road) is asked of the Hub and nothing is written to either cache."""

import json
import subprocess

import pytest

from tests.conftest import ROOT
from tests.e2e.machines import ENGINE, GPU_LIB, SIM, engine, environment, fake_hub, qwen3_config, repos
from tests.e2e.test_preflight_machines import QWEN35

pytestmark = pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                                reason="pelk-engine, the simulated platform or the GPU library is not built")

GEMMA4 = json.loads((ROOT / "tests" / "engine" / "weights" / "configs" / "gemma4.json").read_text())

QWEN3 = "org/Qwen3-tiny"          # a Hub name whose config.json sends it to the dense road
GEMMA = "google/gemma-4-31B-it"   # a Hub name whose config.json sends it to the family road
RUN_OPTIONS = ("--prompt --chat --no-think --status-file --lossy --context --ctx --layout --tables --users --temp "
               "--cpu-threads --expert-cache --host-memory --draft --no-draft --draft-tokens --host --port --api-key")
PREFLIGHT_OPTIONS = "--lossy --context --ctx --layout --expert-cache --host-memory --draft --no-draft"
CONTEXT = "a context takes 16 tokens or more"
EXPERTS = "It is for Nemotron 3 Super"
DENSE = "It is for Qwen3 models at the lossless default level"
DRAFT = "It is for Gemma 4 models"
SERVER = ("The chat page and the API come with pelk serve, and beside the chat of pelk run for Qwen3 models at the "
          "lossless default level")
TABLES = ("Give the KV tables file of a packed save (kv-tables.safetensors), or leave --tables out: the first run "
          "makes the tables")

# (command, arguments, message, remedy); {gemma} and {qwen35} are folders of those models' configurations.
CASES = [
    # A name the command does not take, with the nearest one it does.
    ("run", [QWEN3, "-p", "hi", "--tmp", "0.5"], "--tmp: run takes no such option", "Did you mean --temp?"),
    ("serve", [QWEN3, "--prot", "8001"], "--prot: serve takes no such option", "Did you mean --port?"),
    ("prepare", [QWEN3, "--contxt", "4096"], "--contxt: prepare takes no such option", "Did you mean --context?"),
    ("preflight", [QWEN3, "--expert-cahce", "4"], "--expert-cahce: preflight takes no such option",
     "Did you mean --expert-cache?"),
    ("prepare", [QWEN3, "-p", "hi"], "--prompt: prepare takes no such option",
     "The options of prepare: --context --ctx --layout"),
    ("preflight", [QWEN3, "--port", "8001"], "--port: preflight takes no such option",
     "The options of preflight: " + PREFLIGHT_OPTIONS),
    ("run", [QWEN3, "-p", "hi", "--frobnicate"], "--frobnicate: run takes no such option",
     "The options of run: " + RUN_OPTIONS),
    # A value out of range.
    ("run", [QWEN3, "-p", "hi", "--context", "0"], "--context 0: " + CONTEXT, ""),
    ("serve", [QWEN3, "--context", "1"], "--context 1: " + CONTEXT, ""),
    ("prepare", [QWEN3, "--ctx", "1"], "--ctx 1: " + CONTEXT, ""),
    ("preflight", [QWEN3, "--context", "0"], "--context 0: " + CONTEXT, ""),
    ("run", [GEMMA, "-p", "hi", "--context", "0"], "--context 0: " + CONTEXT, ""),
    ("run", [QWEN3, "-p", "hi", "--temp", "nan"], "--temp nan: not a number", ""),
    ("run", [QWEN3, "-p", "hi", "--temp", "inf"], "--temp inf: temperature must be in [0, 2]", ""),
    ("serve", [QWEN3, "--temp", "-1"], "--temp -1: temperature must be non-negative", ""),
    ("run", [QWEN3 + ":kestrel", "-p", "hi", "--temp", "3"], "--temp 3: temperature must be in [0, 2]", ""),
    ("serve", [QWEN3, "--port", "70000"], "--port 70000: not a port: 1 to 65535", ""),
    ("run", [QWEN3, "--chat", "--port", "0"], "--port 0: not a port: 1 to 65535", ""),
    ("run", [QWEN3 + ":kestrel", "-p", "hi", "--cpu-threads", "0"], "--cpu-threads 0: a thread or more",
     "--cpu-threads takes a number of threads: --cpu-threads 8"),
    ("run", [QWEN3, "-p", "hi", "--cpu-threads", "-1"], "--cpu-threads -1: not a number",
     "--cpu-threads takes a number of threads: --cpu-threads 8"),
    ("serve", [GEMMA, "--draft-tokens", "0"], "--draft-tokens 0: 1 to 511 tokens a round",
     "Give the tokens the draft proposes a round: --draft-tokens 8"),
    ("run", [QWEN3, "-p", "hi", "--tables", "/nowhere/kv-tables.safetensors"],
     "--tables /nowhere/kv-tables.safetensors: no such file", TABLES),
    ("run", [GEMMA, "-p", "hi", "--draft", "/nowhere"], "--draft /nowhere: no such folder",
     "Give the folder of the draft model, or run without one: --no-draft"),
    # Given twice with two values.
    ("serve", [QWEN3, "--port", "8000", "--port", "8001"], "--port is given twice: 8000, then 8001", "Give it once"),
    ("run", [QWEN3, "-p", "hi", "--temp", "0.5", "--temp", "0.7"], "--temp is given twice: 0.5, then 0.7",
     "Give it once"),
    ("prepare", [QWEN3, "--context", "4096", "--context=8192"], "--context is given twice: 4096, then 8192",
     "Give it once"),
    ("preflight", [QWEN3, "--layout", "mma", "--layout", "mma12"], "--layout is given twice: mma, then mma12",
     "Give it once"),
    # An option the model's road does not read, with the models that take it.
    ("run", [QWEN3, "-p", "hi", "--cpu-threads", "8"],
     "--cpu-threads: Qwen3-tiny has no experts for the CPU to compute", EXPERTS),
    ("serve", [QWEN3, "--expert-cache", "4"], "--expert-cache: Qwen3-tiny has no experts to keep in the computer's "
     "memory", EXPERTS),
    ("preflight", [QWEN3, "--host-memory", "20"], "--host-memory: Qwen3-tiny has no experts to keep in the computer's "
     "memory", EXPERTS),
    ("serve", [QWEN3, "--no-draft"], "--no-draft: Qwen3-tiny has no draft model to run with", DRAFT),
    ("run", [GEMMA, "-p", "hi", "--layout", "mma"], "--layout: gemma-4-31B-it is packed in its family's own layouts, "
     "not in mma or mma12", DENSE),
    ("prepare", [GEMMA, "--layout", "mma12"], "--layout: gemma-4-31B-it is packed in its family's own layouts, not "
     "in mma or mma12", DENSE),
    ("serve", [GEMMA, "--users", "2"], "--users: gemma-4-31B-it serves one user at a time", DENSE),
    ("run", [GEMMA, "--chat", "--port", "8001"], "--port: gemma-4-31B-it chats in the terminal alone, without the "
     "chat page and the API", SERVER),
    ("run", ["{gemma}", "-p", "hi", "--cpu-threads", "4"], "--cpu-threads: g has no experts for the CPU to compute",
     EXPERTS),
    ("serve", ["{gemma}", "--expert-cache", "4"], "--expert-cache: g has no experts to keep in the computer's memory",
     EXPERTS),
    ("preflight", ["{qwen35}:kestrel", "--no-draft"], "--no-draft: q has no draft model to run with", DRAFT),
]


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    root = repos.write_hub(tmp_path_factory.mktemp("hub"), {"repos": {QWEN3: {}, GEMMA: {}}})
    repos.write_model(root / QWEN3, extra={"config.json": json.dumps(qwen3_config())})
    repos.write_model(root / GEMMA, extra={"config.json": json.dumps(GEMMA4)})
    with fake_hub.FakeHub(root) as server:
        yield server


def folder(tmp_path, name, config):
    model = tmp_path / name
    model.mkdir()
    (model / "config.json").write_text(json.dumps(config))
    return str(model)


@pytest.mark.parametrize("command, args, message, remedy", CASES,
                         ids=[" ".join([c, *a]) for c, a, _, _ in CASES])
def test_an_option_is_judged_before_anything_is_fetched(tmp_path, hub, command, args, message, remedy):
    hub.clear()
    places = {"gemma": folder(tmp_path, "g", GEMMA4), "qwen35": folder(tmp_path, "q", QWEN35)}
    r = engine(tmp_path, "ampere", command, *[a.format(**places) for a in args], HF_ENDPOINT=hub.url,
               PELK_ENGINE_ASKED="1")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"pelk: {message}.\n" + (f"  {remedy}\n" if remedy else ""))
    assert all(q["path"].endswith("/config.json") for q in hub.requests()), hub.requests()
    for cache in ("engine-cache", "hub-cache"):
        assert not (tmp_path / cache).exists() or not any((tmp_path / cache).rglob("*")), cache


FOLDER_HINT = "Give the folder that holds the model's config.json, or its Hub name (ORG/NAME)"


@pytest.mark.parametrize("command, args, message", [
    ("supports", ["./afile.txt"], "./afile.txt: not a folder"),
    ("supports", ["./missing"], "./missing: no such folder"),
    ("run", ["../missing", "-p", "hi"], "../missing: no such folder"),
    ("serve", ["./missing:kestrel"], "./missing: no such folder"),
    ("preflight", ["/nowhere/model"], "/nowhere/model: no such folder"),
    ("prepare", ["~/missing-model"], "~/missing-model: no such folder"),
])
def test_a_model_written_as_a_path_is_never_a_hub_name(tmp_path, hub, command, args, message):
    """./afile.txt was once asked of the Hub, and the remedy named https://huggingface.co/./afile.txt."""
    hub.clear()
    work = tmp_path / "work"
    (work / "sub").mkdir(parents=True)
    (work / "afile.txt").write_text("not a model")
    env = environment(tmp_path, "ampere", HF_ENDPOINT=hub.url, PELK_ENGINE_ASKED="1")
    r = subprocess.run([str(ENGINE), command, *args], env=env, cwd=work / ("sub" if args[0].startswith("..") else ""),
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"pelk: {message}.\n  {FOLDER_HINT}\n")
    assert hub.requests() == []


def test_fetch_takes_a_path_for_no_hub_name(tmp_path, hub):
    hub.clear()
    (tmp_path / "afile.txt").write_text("not a model")
    env = environment(tmp_path, "ampere", HF_ENDPOINT=hub.url)
    r = subprocess.run([str(ENGINE), "fetch", "./afile.txt"], env=env, cwd=tmp_path, capture_output=True, text=True,
                       timeout=60)
    assert (r.returncode, r.stderr) == (1, "pelk: ./afile.txt: no such directory, and not a Hugging Face name.\n"
                                           "  Give a directory with the model, or its Hub name (ORG/NAME, as in "
                                           "Qwen/Qwen3.5-9B)\n")
    assert hub.requests() == []

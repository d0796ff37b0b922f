"""Every word of every command's line judged where the command starts, the way a user meets a
mistake: the real program on a simulated machine, a Hub name on the fake Hub or a folder on disk. A
misspelt name, a stray word, a one-dash word, a dash look-alike, a flag given a value, a value missing
or out of range, an option given twice with two values, or one the model's road would not read is
refused in one line with its remedy and exit code 1; nothing but the model's config.json (which tells
its road) is asked of the Hub and nothing is written to either cache. Each command's help lists what
its line takes."""

import json
import re
import socket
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
               "--cpu-threads --expert-cache --host-memory --draft --no-draft --draft-tokens --host --port --api-key "
               "--hf-token --quiet")
PREFLIGHT_OPTIONS = "--lossy --context --ctx --layout --expert-cache --host-memory --draft --no-draft --hf-token --quiet"
ALONE = "--hf-token --quiet"  # the options of a command that has none of its own
DASHES = " (word processors and chat programs turn -- into a dash)"
KEY = "Give the key, better in the environment (PELK_API_KEY=KEY), or leave --api-key out to serve without a key"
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
     "The options of prepare: --context --ctx --layout " + ALONE),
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
    ("run", [QWEN3 + ":kestrel", "-p", "hi", "--cpu-threads", "0"], "--cpu-threads 0: 1 to 1024 threads",
     "--cpu-threads takes a number of threads: --cpu-threads 8"),
    ("run", [QWEN3 + ":kestrel", "-p", "hi", "--cpu-threads", "9223372036854775807"],
     "--cpu-threads 9223372036854775807: 1 to 1024 threads", "--cpu-threads takes a number of threads: --cpu-threads 8"),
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
    # A word where the command takes no more, a one-dash word, a dash look-alike: once taken as
    # positionals that no command read, the line then ran with the defaults.
    ("run", [QWEN3, "-t", "0.5", "-p", "hi"], "-t: run takes no such option",
     "Options take two dashes: did you mean --temp?"),
    ("serve", [QWEN3, "-P", "8001", "--port", "8002"], "-P: serve takes no such option",
     "Options take two dashes: did you mean --port?"),
    ("run", [QWEN3, "extra", "words", "-p", "hi"], "extra: one word more than run takes",
     'A prompt goes after --prompt, in quotes: --prompt "extra words"'),
    ("supports", [QWEN3, "org/B"], "org/B: one word more than supports takes",
     "usage: pelk-engine supports MODEL [OPTIONS]"),
    ("doctor", ["now"], "now: one word more than doctor takes", "usage: pelk-engine doctor [OPTIONS]"),
    ("run", [QWEN3, "\u2013temp", "1.5", "-p", "hi"], "\u2013temp: an en dash (U+2013) is not a hyphen",
     "Write it with plain hyphens: --temp" + DASHES),
    ("serve", [QWEN3, "\u2014ctx", "64"], "\u2014ctx: an em dash (U+2014) is not a hyphen",
     "Write it with plain hyphens: --ctx" + DASHES),
    ("preflight", [QWEN3, "\u2212\u2212lossy"], "\u2212\u2212lossy: a minus sign (U+2212) is not a hyphen",
     "Write it with plain hyphens: --lossy" + DASHES),
    ("run", [QWEN3, "-p", "hi", "--no\u2013think"], "--no\u2013think: an en dash (U+2013) is not a hyphen",
     "Write it with plain hyphens: --no-think" + DASHES),
    # A flag takes no value: --lossy=false once turned lossy on.
    ("run", [QWEN3, "--lossy=false", "-p", "hi"], "--lossy=false: --lossy takes no value",
     "Give --lossy alone, or leave it out"),
    ("run", [QWEN3, "--no-think=no", "-p", "hi"], "--no-think=no: --no-think takes no value",
     "Give --no-think alone, or leave it out"),
    ("run", [QWEN3, "--chat=no"], "--chat=no: --chat takes no value", "Give --chat alone, or leave it out"),
    ("prepare", [QWEN3, "--quiet=yes"], "--quiet=yes: --quiet takes no value", "Give --quiet alone, or leave it out"),
    # Every command judged from the table, with the nearest option or the list of what it takes.
    ("doctor", ["--bogus"], "--bogus: doctor takes no such option", "The options of doctor: " + ALONE),
    ("verify", ["{gemma}", "--prot", "1"], "--prot: verify takes no such option", "The options of verify: " + ALONE),
    ("login", ["--token", "abc"], "--token: login takes no such option", "Did you mean --hf-token?"),
    ("supports", [QWEN3, "--ctx", "64"], "--ctx: supports takes no such option", "The options of supports: " + ALONE),
    ("fetch", [QWEN3, "--layout", "mma"], "--layout: fetch takes no such option", "The options of fetch: " + ALONE),
    ("qwenmcp", ["--rpeo", "."], "--rpeo: qwenmcp takes no such option", "Did you mean --repo?"),
    # No open server by accident (PELK_API_KEY is set in these runs), and no key shown.
    ("serve", [QWEN3, "--api-key"], "--api-key has no value after it", KEY),
    ("serve", [QWEN3, "--api-key", ""], "--api-key is empty", KEY),
    ("run", [QWEN3, "--chat", "--api-key="], "--api-key is empty", KEY),
    ("serve", [QWEN3, "--api-key", "k1", "--api-key", "k2"], "--api-key is given twice, with two values", "Give it once"),
    ("serve", [QWEN3, "--port"], "--port has no value after it", "Give it one: --port N"),
    # The developer's commands, each from rows of its own: once a misspelt option there was passed
    # over, and a flag took the next word for its value (--no-stream swallowed --cache-gd).
    ("vuzivirir", ["a", "b", "--prot", "8080"], "--prot: vuzivirir takes no such option", "Did you mean --port?"),
    ("vuzivirir", ["a", "b", "--no-stream", "--cache-gd", "5"], "--cache-gd: vuzivirir takes no such option",
     "Did you mean --cache-gb?"),
    ("vuzivirir", ["a", "b", "--no-mtp=yes"], "--no-mtp=yes: --no-mtp takes no value",
     "Give --no-mtp alone, or leave it out"),
    ("vuzivirir", ["a", "b", "c"], "c: one word more than vuzivirir takes",
     "usage: pelk-engine vuzivirir CKPT PACK [OPTIONS]"),
    ("vuzivirir", ["a", "b", "-port", "8080"], "-port: vuzivirir takes no such option",
     "Options take two dashes: did you mean --port?"),
    ("vuzivirir", ["a", "b", "\u2014ctx", "64"], "\u2014ctx: an em dash (U+2014) is not a hyphen",
     "Write it with plain hyphens: --ctx" + DASHES),
    ("vuzivirir", ["a", "b", "--port", "65536"], "--port 65536: not a port: 0 to 65535", ""),
    ("vuzivirir", ["a", "b", "--cpu-threads", "9223372036854775807"],
     "--cpu-threads 9223372036854775807: 0 to 1024 threads", "--cpu-threads takes a number of threads: --cpu-threads 8"),
    ("vuzivirir", ["a", "b", "--ctx", "x"], "--ctx x: not a number", ""),
    ("vuzivirir", ["a", "b", "--layout", "q8"], "--layout q8: auto, mma, mma12, a, i6, i5, i4, i4x or i3", ""),
    ("vuzivirir", ["a", "b", "--hi", "i3"], "--hi i3: i6, i5, i4 or none", ""),
    ("vuzivirir", ["a", "b", "--mode", "fast"], "--mode fast: copy, cpu, split or auto", ""),
    ("vuzivirir", ["a", "b", "--pin-pack", "yes"], "--pin-pack yes: on, off or auto", ""),
    ("vuzivirir", ["a", "b", "--draft-min-p", "7"], "--draft-min-p 7: 0 to 1", ""),
    ("vuzivirir", ["a", "b", "--cache-gb", "nan"], "--cache-gb nan: not a number", ""),
    ("vuzivirir", ["a", "b", "--headroom-gb", "-2"], "--headroom-gb -2: GiB, 0 or more", ""),
    ("vuzivirir", ["a", "b", "--page", "/nowhere"], "--page /nowhere: no such folder", ""),
    ("vuzivirir", ["a", "b", "--port", "8000", "--port", "8001"], "--port is given twice: 8000, then 8001",
     "Give it once"),
    ("vuzivirir", ["a", "b", "--host"], "--host has no value after it", "Give it one: --host ADDRESS"),
    ("vuzivirir", ["a", "b", "--port", "8080", "--api-key", ""], "--api-key is empty", KEY),
    ("qwenget", ["org/qx", "{work}", "--precsie"], "--precsie: qwenget takes no such option",
     "Did you mean --precise?"),
    ("qwenget", ["org/qx", "{work}", "--precise=yes"], "--precise=yes: --precise takes no value",
     "Give --precise alone, or leave it out"),
    ("qwenget", ["org/qx", "{work}", "pack"], "pack: one word more than qwenget takes",
     "usage: pelk-engine qwenget REPO DIR [OPTIONS]"),
    ("qwenbench", ["--out", "{out}", "--lenghts", "10"], "--lenghts: qwenbench takes no such option",
     "Did you mean --lengths?"),
    ("qwenbench", ["--out", "{out}", "fast"], "fast: one word more than qwenbench takes",
     "usage: pelk-engine qwenbench [OPTIONS]"),
    ("qwenbench", ["--out", "{out}", "--url"], "--url has no value after it", "Give it one: --url URL"),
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
    places = {"gemma": folder(tmp_path, "g", GEMMA4), "qwen35": folder(tmp_path, "q", QWEN35),
              "work": str(tmp_path / "work"), "out": str(tmp_path / "report.md")}
    r = engine(tmp_path, "ampere", command, *[a.format(**places) for a in args], HF_ENDPOINT=hub.url,
               PELK_ENGINE_ASKED="1", PELK_API_KEY="from-the-environment")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"pelk: {message}.\n" + (f"  {remedy}\n" if remedy else ""))
    assert all(q["path"].endswith("/config.json") for q in hub.requests()), hub.requests()
    for cache in ("engine-cache", "hub-cache"):
        assert not (tmp_path / cache).exists() or not any((tmp_path / cache).rglob("*")), cache
    assert not (tmp_path / "work").exists() and not (tmp_path / "report.md").exists()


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


def test_a_refusal_in_the_status_file_keeps_its_remedy(tmp_path, hub):
    """A launcher that watches the status file shows what to do, not the failure alone."""
    hub.clear()
    status = tmp_path / "status"
    status.write_text("")
    r = engine(tmp_path, "ampere", "serve", QWEN3, "--prot", "8001", "--status-file", str(status),
               HF_ENDPOINT=hub.url)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "")
    assert status.read_text() == "--prot: serve takes no such option\nDid you mean --port?\n"
    assert hub.requests() == []


def test_the_last_port_in_use_offers_one_below_it(tmp_path, hub):
    """65535 in use once offered --port 65536, which is no port."""
    hub.clear()
    holder = socket.socket()
    try:
        holder.bind(("127.0.0.1", 65535))
    except OSError:
        pass  # another program holds it: in use all the same
    holder.listen()
    try:
        r = engine(tmp_path, "ampere", "serve", QWEN3, "--port", "65535", HF_ENDPOINT=hub.url)
    finally:
        holder.close()
    assert (r.returncode, r.stderr) == (1, "pelk: port 65535 is in use by another program.\n"
                                           "  Choose another: --port 65534\n")
    assert hub.requests() == []


COMMANDS = ["run", "serve", "prepare", "preflight", "supports", "fetch", "verify", "doctor", "login", "vuzivirir",
            "qwenget", "qwenbench"]


@pytest.mark.parametrize("command", COMMANDS)
def test_help_lists_every_option_the_command_takes(tmp_path, command):
    """The options in help are those the line is judged by: the list a misspelt name is answered with."""
    taken = engine(tmp_path, "no driver", command, "--frobnicate-it")
    listed = re.fullmatch(r"pelk: --frobnicate-it: \S+ takes no such option\.\n  The options of \S+: (.*)\n",
                          taken.stderr)
    assert listed, taken.stderr
    r = engine(tmp_path, "no driver", command, "--help")
    assert (r.returncode, r.stderr) == (0, "")
    lines = r.stdout.splitlines()
    assert lines[0].startswith(f"usage: pelk-engine {command}")
    rows = lines[lines.index("options:") + 1:]
    assert [row.split()[0] for row in rows] == listed.group(1).split()
    # Each option with its value and, where not every model reads it, the models that do.
    by_name = {row.split()[0]: row for row in rows}
    if command == "run":
        assert len(rows) == 22
        assert by_name["--host-memory"].startswith("  --host-memory GIB ")
        assert by_name["--host-memory"].endswith("; for Nemotron 3 Super only")
        assert by_name["--cpu-threads"].endswith(": 1 to 1024; for Nemotron 3 Super only")
        assert by_name["--port"].endswith(": 1 to 65535; for Qwen3 models at the lossless default level only")
        assert by_name["--temp"].endswith(": 0 to 2")
        assert "Gemma 4 and Nemotron 3 Super models chat in the terminal alone" in r.stdout
    if command == "serve":
        assert by_name["--port"].endswith(": 1 to 65535")
    if command == "vuzivirir":
        # The runner's own values of names the user's commands take otherwise.
        assert by_name["--port"].endswith("(8080; 0: any free one): 0 to 65535")
        assert by_name["--layout"].endswith(": auto, mma, mma12, a, i6, i5, i4, i4x or i3")
        assert by_name["--cpu-threads"].endswith("(16; 0 counts as 1): 0 to 1024")

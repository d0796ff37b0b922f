"""run and preflight of models named by their Hub names, against the fake Hub on a simulated GPU,
from fresh caches: a Qwen 3.5 model at :kestrel is downloaded and packed once (a second run takes the
pack and asks the Hub for nothing), a pre-packed pelk/NAME-kestrel download is taken as it is (by the
model's name and by its own), a Gemma 4 model runs by its name at the lossless default, and a plain
checkpoint at the zurezuzizud level is refused after the lookups; a Gemma 4 model published under
another name is known by its config.json. preflight gives the same GPU,
context and level as run, or the same refusal."""
import hashlib
import json
import re
import shutil
import subprocess

import pytest

from tests.conftest import BUILD
from tests.e2e.machines import ENGINE, GPU_LIB, SIM, environment, fake_hub, repos
from tests.fixtures.tiny_models import make_gemma4_assistant, make_tiny_model

SAVE_TOOL = BUILD / "tests" / "engine" / "packer" / "save_tool"
pytestmark = pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists()
                                or not SAVE_TOOL.exists(),
                                reason="pelk-engine, the simulated platform, the GPU library or the save tool is not "
                                       "built")

CONTEXT = "64"  # short replies: a reply ends at the context on a random model
GPU = "NVIDIA GeForce RTX 3090"


def write_zurezuzizud_save(source, out, seed=3):
    """A Zurezuzizud save of a tiny Nemotron-H checkpoint, laid out as an export of codes gives one:
    the routed experts as random codes, 2 bits for even experts and 3 for odd ones, with finite
    scales and table entries; a sign for each latent value of every experts layer; every other
    tensor as the checkpoint has it (read at 6 bits)."""
    import numpy as np
    import torch
    from safetensors.torch import load_file, save_file

    out.mkdir(parents=True)
    config = json.loads((source / "config.json").read_text())
    rows, cols = config["moe_intermediate_size"], config["moe_latent_size"]
    rng = np.random.default_rng(seed)

    def bf16(count, scale):
        words = (rng.standard_normal(count).astype(np.float32) * scale).view(np.uint32) >> 16
        return torch.from_numpy(words.astype(np.uint16).view(np.uint8).copy())

    expert = re.compile(r"(backbone\.layers\.(\d+)\.mixer\.experts\.(\d+)\.(up|down)_proj)\.weight")
    tensors, packs, layers = {}, {}, set()
    for name, tensor in load_file(str(source / "model.safetensors")).items():
        found = expert.fullmatch(name)
        if not found:
            tensors[name] = tensor
            continue
        pack, bits = found.group(1), 3 if int(found.group(3)) % 2 else 2
        layers.add(found.group(2))
        tensors[pack + ".pelk_data"] = torch.from_numpy(rng.integers(0, 256, rows * (bits * cols // 8), dtype=np.uint8))
        tensors[pack + ".pelk_blocks"] = bf16(rows * (cols // 16) // 2, 0.05)
        tensors[pack + ".pelk_codebook"] = bf16((rows << (bits + 1)) // 2, 1.0)
        packs[pack] = {"layout": f"c{bits}r", "tiers": [(11 if bits == 3 else 12) << 24, 0, 0], "shape": [rows, cols],
                       "transposed": found.group(4) == "down"}
    for layer in layers:
        signs = rng.choice(np.array([1, -1], dtype=np.int8), cols)
        tensors[f"backbone.layers.{layer}.mixer.pelk_rot_signs"] = torch.from_numpy(signs)
    save_file(tensors, str(out / "model.safetensors"), metadata={"format": "pt"})
    for name in ("config.json", "generation_config.json", "tokenizer.json", "tokenizer_config.json",
                 "chat_template.jinja"):
        if (source / name).exists():
            shutil.copy(source / name, out / name)
    # The tensors kept as they are carry the sha256 of their bytes, which the first use checks.
    buffers = (".pelk_data", ".pelk_blocks", ".pelk_codebook")
    kept = {name: hashlib.sha256(t.contiguous().view(torch.uint8).numpy().tobytes()).hexdigest()
            for name, t in tensors.items() if not name.endswith(buffers)}
    (out / "pelk.json").write_text(json.dumps({"pelk": "0.24.0", "format": "pelk-v7", "layout": "hb",
                                               "level": "zurezuzizud", "packs": packs, "tensors": kept}))


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    """org/Qwen3.5-tiny without a pre-packed download; org/Qwen3.5-packed, the same weights, with
    pelk/Qwen3.5-packed-kestrel beside it (packed as the engine packs); org/gemma-4-tiny with its
    assistant in draft/; org/Nemotron-H-tiny, a plain checkpoint; org/Nemotron-H-coded, the same,
    with pelk/Nemotron-H-coded-zurezuzizud beside it."""
    place = tmp_path_factory.mktemp("hub-names")
    root = repos.write_hub(place / "hub")
    qwen = make_tiny_model("qwen35", root / "org" / "Qwen3.5-tiny", seed=5)
    shutil.copytree(qwen, root / "org" / "Qwen3.5-packed")
    packed = subprocess.run([str(SAVE_TOOL), "task", str(qwen), str(root / "pelk" / "Qwen3.5-packed-kestrel"), "i6"],
                            capture_output=True, text=True, timeout=280)
    assert (packed.returncode, packed.stdout.strip()) == (0, "ok"), packed
    gemma = make_tiny_model("gemma4", root / "org" / "gemma-4-tiny", seed=5)
    make_gemma4_assistant(gemma / "draft", gemma, seed=9)
    shutil.copytree(gemma, root / "someone" / "my-finetune")
    nemotron = make_tiny_model("nemotron_h", root / "org" / "Nemotron-H-tiny", seed=7)
    shutil.copytree(nemotron, root / "org" / "Nemotron-H-coded")
    write_zurezuzizud_save(nemotron, root / "pelk" / "Nemotron-H-coded-zurezuzizud")
    with fake_hub.FakeHub(root) as server:
        yield server


@pytest.fixture()
def place(tmp_path):
    """Fresh Hub and engine caches for one test."""
    return tmp_path


def engine(hub, place, command, model, *options):
    hub.clear()
    args = [str(ENGINE), command, model, "--ctx", CONTEXT, *options]
    if command == "run":
        args += ["--prompt", "hi", "--temp", "0"]
    return subprocess.run(args, env=environment(place, "ampere", HF_ENDPOINT=hub.url), capture_output=True, text=True,
                          timeout=280)


def fetched(hub):
    """The files the Hub served (the downloads and the small files read by name), in order."""
    return [r["path"] for r in hub.requests() if "/resolve/" in r["path"] or r["path"].startswith("/cdn/")]


def weights_of(hub, repo):
    """The weight files of `repo` that were downloaded."""
    shas = {f["sha256"] for name, f in hub.state.repos[repo].files.items() if name.endswith(".safetensors")}
    return [p for p in fetched(hub) if p.startswith("/cdn/") and p.split("/")[2].split("?")[0] in shas]


def preflight_agrees(hub, place, model, level):
    """preflight's line, for the context and level run reported."""
    r = engine(hub, place, "preflight", model)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"{GPU}: {model.split('/')[-1].split(':')[0]}, {CONTEXT} tokens of context, {level} level\n"


def ready(r, base):
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip()
    assert f": {base} on the {GPU}, " in r.stderr and f" of weights, {CONTEXT} tokens of context, one user" in r.stderr


@pytest.fixture(scope="module")
def packed_here(hub, tmp_path_factory):
    """The first run of org/Qwen3.5-tiny:kestrel from fresh caches, with its Hub requests."""
    place = tmp_path_factory.mktemp("packed-here")
    preflight_agrees(hub, place, "org/Qwen3.5-tiny:kestrel", "kestrel")
    r = engine(hub, place, "run", "org/Qwen3.5-tiny:kestrel")
    return place, r, weights_of(hub, "org/Qwen3.5-tiny")


def test_a_model_at_kestrel_is_downloaded_then_packed_once(hub, packed_here):
    place, first, downloaded = packed_here
    ready(first, "Qwen3.5-tiny")
    assert ("There is no pre-packed download of Qwen3.5-tiny at the kestrel level: downloading the model and packing "
            "it here, once.") in first.stderr
    assert "Downloaded Qwen3.5-tiny (" in first.stderr
    assert "Packing Qwen3.5-tiny for this GPU (i6), once: " in first.stderr
    assert downloaded
    # The second run takes the pack: the Hub is asked for nothing.
    second = engine(hub, place, "run", "org/Qwen3.5-tiny:kestrel")
    ready(second, "Qwen3.5-tiny")
    assert "Packing " not in second.stderr and "Downloaded " not in second.stderr
    assert hub.requests() == []
    assert second.stdout == first.stdout
    preflight_agrees(hub, place, "org/Qwen3.5-tiny:kestrel", "kestrel")
    assert hub.requests() == []


@pytest.mark.parametrize("model", ["org/Qwen3.5-packed:kestrel", "pelk/Qwen3.5-packed-kestrel"])
def test_a_pre_packed_download_is_taken_as_it_is(hub, place, packed_here, model):
    preflight_agrees(hub, place, model, "kestrel")
    r = engine(hub, place, "run", model)
    ready(r, model.split("/")[1].split(":")[0])
    assert "Packing " not in r.stderr and "There is no pre-packed download" not in r.stderr
    assert "Downloaded Qwen3.5-packed-kestrel (" in r.stderr
    assert weights_of(hub, "pelk/Qwen3.5-packed-kestrel") and not weights_of(hub, "org/Qwen3.5-packed")
    assert not (place / "engine-cache").exists() or not any((place / "engine-cache").rglob("pelk.json"))
    # The same weights packed the same way answer as the model packed here does.
    assert r.stdout == packed_here[1].stdout


def test_a_gemma_4_model_runs_by_its_name(hub, place):
    preflight_agrees(hub, place, "org/gemma-4-tiny", "zuzuviv")
    r = engine(hub, place, "run", "org/gemma-4-tiny", "--draft-tokens", "4")
    ready(r, "gemma-4-tiny")
    assert "Packing gemma-4-tiny for this GPU (mma), once: " in r.stderr
    assert "gemma-4-tiny: about " in r.stderr and "lossless: every weight is the original's" in r.stderr
    # The assistant came down with the model and drafts from the Hub cache's snapshot.
    snapshot = next((place / "hub-cache" / "models--org--gemma-4-tiny" / "snapshots").iterdir())
    assert f"Drafting with {snapshot / 'draft'} (4 tokens a round; --no-draft runs without it)." in r.stderr


# The pre-packed download was looked for and is not there: the remedy is a level the model runs at.
def test_a_gemma_4_model_runs_by_the_name_it_was_fetched_by(hub, place):
    """Published under a name of its owner's choosing, a Gemma 4 model is known by its config.json:
    fetched, then run on the Gemma 4 road by that name."""
    hub.clear()
    r = subprocess.run([str(ENGINE), "fetch", "someone/my-finetune"], env=environment(place, "ampere",
                       HF_ENDPOINT=hub.url), capture_output=True, text=True, timeout=280)
    assert r.returncode == 0, r.stderr
    preflight_agrees(hub, place, "someone/my-finetune", "zuzuviv")
    r = engine(hub, place, "run", "someone/my-finetune", "--no-draft")
    ready(r, "my-finetune")
    assert "Packing my-finetune for this GPU (mma), once: " in r.stderr
    assert fetched(hub) == []  # run by the name it was fetched by, from the Hub cache


ZUREZUZIZUD = ("pelk: Nemotron-H-tiny at the zurezuzizud level comes as a finished download or directory only: its "
               "experts' codes are made apart.\n  It has no pre-packed download at that level: run it at the kestrel "
               "or swift level: pelk run MODEL:kestrel\n")
# A folder has no download of its own by its name: it is sent to the levels it runs at.
ZUREZUZIZUD_FOLDER = ZUREZUZIZUD.replace("It has no pre-packed download at that level: run it at the kestrel or swift "
                                         "level: pelk run MODEL:kestrel",
                                         "Run the folder at the kestrel or swift level: pelk run MODEL:kestrel")


def test_a_plain_checkpoint_at_zurezuzizud_is_refused_after_the_lookups(hub, place):
    for command in ("preflight", "run"):
        r = engine(hub, place, command, "org/Nemotron-H-tiny:zurezuzizud")
        assert (r.returncode, r.stdout) == (3, ""), r.stderr
        assert r.stderr.endswith(ZUREZUZIZUD), r.stderr
        # The pre-packed download was looked for first, and the checkpoint's weights never came.
        assert any(q["path"].startswith("/api/models/pelk/Nemotron-H-tiny-zurezuzizud") for q in hub.requests())
        assert not weights_of(hub, "org/Nemotron-H-tiny")
    assert not (place / "engine-cache").exists() or not any((place / "engine-cache").rglob("*.safetensors"))
    # In the Hub cache, and as a directory: refused the same, without the Hub.
    local = hub.state.root / "org" / "Nemotron-H-tiny"
    commit = "0123456789abcdef0123456789abcdef01234567"
    cached = place / "hub-cache" / "models--org--Nemotron-H-tiny"
    shutil.rmtree(cached, ignore_errors=True)
    shutil.copytree(local, cached / "snapshots" / commit)
    (cached / "refs").mkdir()
    (cached / "refs" / "main").write_text(commit)
    for command in ("preflight", "run"):
        for model, refusal in (("org/Nemotron-H-tiny:zurezuzizud", ZUREZUZIZUD),
                               (f"{local}:zurezuzizud", ZUREZUZIZUD_FOLDER)):
            r = engine(hub, place, command, model)
            assert (r.returncode, r.stdout) == (3, ""), r.stderr
            assert r.stderr.endswith(refusal), r.stderr
            assert fetched(hub) == []


@pytest.mark.parametrize("model", ["org/Nemotron-H-coded:zurezuzizud", "pelk/Nemotron-H-coded-zurezuzizud"])
def test_a_zurezuzizud_pre_packed_download_is_taken(hub, place, model):
    """The road takes the pre-packed download, never the source's weights, and packs nothing; the
    download's first use then checks it. This save's random expert codes record no digest of the
    weights they decode to, so that check refuses it by the pack it names."""
    preflight_agrees(hub, place, model, "zurezuzizud")
    r = engine(hub, place, "run", model)
    assert "Downloaded Nemotron-H-coded-zurezuzizud (" in r.stderr
    assert "Packing " not in r.stderr and "comes as a finished download" not in r.stderr
    assert weights_of(hub, "pelk/Nemotron-H-coded-zurezuzizud") and not weights_of(hub, "org/Nemotron-H-coded")
    assert r.returncode == 3
    assert "/model.safetensors is damaged: backbone.layers." in r.stderr and ": no tensors in pelk.json." in r.stderr

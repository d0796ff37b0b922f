"""run and serve of a tiny Nemotron-H checkpoint at the kestrel level on a simulated GPU: the family
road packs the plain checkpoint into the engine cache at the level asked, the Nemotron-H engine
answers the prompt, and the model is served to the openai client, streamed and not.

The reference is transformers' NemotronHForCausalLM on the CPU over the weights the pack decodes to:
every pack of the save's manifest is decoded by the packer's codec tool in its own layout (the
routed experts' down projections in the row layout) and written over the checkpoint's tensors,
and each decoded tensor must hash as the manifest says. Every token of the answer is transformers'
greedy choice, or where the top logits lie within the bf16 tolerance one of those. The family road keeps its attention keys
and values in bf16, so no KV tables are written beside the pack."""
import hashlib
import json
import os
import pathlib
import re
import subprocess

import pytest

from tests.e2e.machines import ENGINE, GPU_LIB, SIM, environment
from tests.e2e.serving import Served, check_greedy_streamed_and_not, free_port, openai_client
from tests.fixtures.forward_oracle import CODEC, convolve_bf16_in_float32, decoded_copy, tolerance
from tests.fixtures.tiny_models import make_tiny_model, nemotron_h_model

torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")

pytestmark = pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists()
                                or not CODEC.exists(),
                                reason="pelk-engine, the simulated platform, the GPU library or the codec tool "
                                       "is not built")

NAME = "Nemotron-H-tiny"
CONTEXT = "48"  # a reply on a random model runs to the context's end: keep it short
PROMPT = "a tiny model"


@pytest.fixture(scope="module")
def place(tmp_path_factory):
    place = tmp_path_factory.mktemp("nemotron-run")
    make_tiny_model("nemotron_h", place / NAME, seed=7)  # a seed whose first choices are clear
    return place


@pytest.fixture(scope="module")
def answered(place):
    command = [str(ENGINE), "run", f"{place / NAME}:kestrel", "--prompt", PROMPT, "--ctx", CONTEXT, "--temp", "0"]
    return subprocess.run(command, env=environment(place, "ampere"), capture_output=True, text=True, timeout=600)


@pytest.fixture(scope="module")
def pack(answered):
    assert answered.returncode == 0, answered.stderr
    found = re.search(rf"Packing {NAME} for this GPU \(i6\), once: (\S+)", answered.stderr)
    assert found, answered.stderr
    return pathlib.Path(found.group(1))


def module_name(tensor):
    return tensor[:-len(".weight")] if tensor.endswith(".weight") else tensor


@pytest.fixture(scope="module")
def reference(place, pack, tmp_path_factory):
    """Greedy replies of transformers over the decoded weights, with the model's chat template."""
    from safetensors.torch import load_file

    manifest = json.loads((pack / "pelk.json").read_text())
    by_layout = {}
    for entry in manifest["packs"].values():
        by_layout.setdefault(entry["layout"], []).append([module_name(t["name"]) for t in entry["tensors"]])
    assert set(by_layout) == {"i6", "i6r"}, set(by_layout)  # the experts' downs in the row layout
    work = tmp_path_factory.mktemp("nemotron-decoded")
    decoded = place / NAME
    for layout, groups in sorted(by_layout.items()):
        decoded = decoded_copy(decoded, groups, layout, work)
    tensors = load_file(str(decoded / "model.safetensors"))
    for entry in manifest["packs"].values():
        for t in entry["tensors"]:
            data = tensors[t["name"]].contiguous().view(torch.int16).numpy().tobytes()
            assert hashlib.sha256(data).hexdigest() == t["sha256"], t["name"]
    models = {d: nemotron_h_model(decoded, d) for d in (torch.float32, torch.bfloat16)}
    patch = pytest.MonkeyPatch()
    convolve_bf16_in_float32(patch)  # CPU torch's bf16 depthwise convolution takes seconds a call
    tok = transformers.AutoTokenizer.from_pretrained(str(place / NAME))

    def follow(text, answer, n):
        """`answer`'s tokens as transformers' greedy choices, at most n: at each step the top
        logit's token, or where other logits lie within the forward tests' tolerance of it (twice
        the largest bf16-to-float32 distance plus 2^-9 of the largest logit) the one of those that
        `answer` goes on with; None at the first step that no such choice explains."""
        ids = tok.apply_chat_template([{"role": "user", "content": text}], add_generation_prompt=True,
                                      tokenize=True, return_dict=False)
        new = []
        for _ in range(n + 1):
            if tok.decode(new) == answer:
                return new  # the reply ends here, at an end token or the length
            with torch.no_grad():
                exact, bf16 = (models[d](torch.tensor([ids + new])).logits[0, -1].float()
                               for d in (torch.float32, torch.bfloat16))
            values, tokens = exact.topk(8)
            near = [int(t) for v, t in zip(values, tokens) if v >= values[0] - tolerance(exact, bf16)]
            taken = [t for t in near if t != 1 and answer.startswith(tok.decode(new + [t]).rstrip("\ufffd"))]
            if not taken:
                return None
            new.append(taken[0])
        return None

    yield follow
    patch.undo()


def test_run_packs_at_the_level_asked_and_answers_as_transformers(answered, pack, reference):
    r = answered
    assert "Ready in " in r.stderr and f": {NAME} on the NVIDIA GeForce RTX 3090, " in r.stderr
    assert f" of weights, {CONTEXT} tokens of context, one user at a time." in r.stderr
    assert re.search(rf"{NAME}: about [0-9.]+ [MG]iB on the GPU at the kestrel level \(about [0-9.]+ bits per weight, "
                     r"not lossless\), in place of [0-9.]+ [MG]iB of bf16\.", r.stderr), r.stderr
    assert "chosen as the router asks for them" not in r.stderr  # every expert on the GPU
    manifest = json.loads((pack / "pelk.json").read_text())
    assert (manifest["format"], manifest["layout"], manifest["level"]) == ("pelk-v7", "i6", "kestrel")
    assert r.stdout.endswith("\n")
    followed = reference(PROMPT, r.stdout[:-1], int(CONTEXT))
    assert followed is not None and len(followed) > 8, r.stdout


def test_experts_held_by_the_offload_runner_answer_the_same(place, answered):
    # An expert of the tiny model is 26,624 bytes at i6: a cache of 0.0001 GiB holds 4 of a layer's 8. Kept to
    # at most 4 CPUs, the run takes the default thread count from those, not from the machine's.
    cpus = sorted(os.sched_getaffinity(0))[:4]
    threads = len(cpus) - 2 if len(cpus) > 3 else 1
    command = ["taskset", "-c", ",".join(map(str, cpus)), str(ENGINE), "run", f"{place / NAME}:kestrel", "--prompt",
               PROMPT, "--ctx", CONTEXT, "--temp", "0", "--expert-cache", "0.0001"]
    r = subprocess.run(command, env=environment(place, "ampere"), capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    assert "Packing " not in r.stderr
    assert re.search(r"4 experts of 8 a layer are on the GPU, chosen as the router asks for them; all of them are "
                     r"in the computer's memory \([0-9.]+ [MG]iB\)\.", r.stderr), r.stderr
    host = (f"The experts that are not on the GPU are computed by the CPU on {threads} threads (--cpu-threads N "
            "changes the ")
    copied = "that the CPU needs to compute the experts that are not on the GPU: they are copied in as the router"
    assert host in r.stderr or copied in r.stderr, r.stderr
    assert r.stdout == answered.stdout


@pytest.mark.parametrize("level, options, error", [
    (":swift", [], "pelk: {pack} is packed at the kestrel level, not :swift.\n  Run it as it is: pelk run {pack}\n"),
    ("", ["--cpu-threads", "x"], "pelk: --cpu-threads x: not a number.\n"
                                 "  --cpu-threads takes a number of threads: --cpu-threads 8\n"),
])
def test_refusals_of_the_packed_model(place, pack, level, options, error):
    r = subprocess.run([str(ENGINE), "run", f"{pack}{level}", "--prompt", PROMPT, "--ctx", CONTEXT, *options],
                       env=environment(place, "ampere"), capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.endswith(error.format(pack=pack)), r.stderr


# The zurezuzizud level comes as a pre-packed download only, which a folder of this computer has not.
@pytest.mark.parametrize("level, refusal", [
    ("", rf"pelk: {NAME} is a Nemotron-H model: this engine runs it at the kestrel and swift levels, not lossless\.\n"
         r"  Run it at a level: pelk run MODEL:kestrel \(about \d+ MiB of weights\) or MODEL:swift \(about \d+ MiB\); "
         r"lossless it runs with the vLLM-based pelk, .*\n"),
    (":zurezuzizud", rf"pelk: {NAME} at the zurezuzizud level comes as a finished download or directory only: its "
                     r"experts' codes are made apart\.\n  Run the folder at the kestrel or swift level: "
                     r"pelk run MODEL:kestrel\n"),
])
def test_the_refusals_advise_the_levels_a_folder_runs_at(place, level, refusal):
    r = subprocess.run([str(ENGINE), "run", f"{place / NAME}{level}", "--prompt", PROMPT],
                       env=environment(place, "ampere"), capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stdout) == (3, "")
    assert re.search(refusal + r"\Z", r.stderr), r.stderr
    assert "pelk/" not in r.stderr


@pytest.fixture(scope="module")
def served(place, pack):
    s = Served(place, f"{place / NAME}:kestrel", "--port", str(free_port()), "--ctx", CONTEXT)
    yield s
    s.close()


def test_serve_answers_the_openai_client_as_transformers(served, reference):
    client = openai_client(served)
    ask = dict(model="x", messages=[{"role": "user", "content": PROMPT}], max_tokens=4, temperature=0)
    r = check_greedy_streamed_and_not(client, ask)
    followed = reference(PROMPT, r.choices[0].message.content, 4)
    assert followed is not None and len(followed) == r.usage.completion_tokens
    assert "Packing " not in served.stderr()  # the cache's pack is taken as it is
    # Seeded sampling repeats itself; a second request starts from a fresh state.
    sampled = dict(ask, temperature=1.0, seed=7, max_tokens=5)
    first = client.chat.completions.create(**sampled).choices[0].message.content
    assert client.chat.completions.create(**sampled).choices[0].message.content == first

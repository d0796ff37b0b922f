"""The qwen4x engine's rounds of MTP drafts on the simulated device: greedy whole requests at draft
depths 1, 3 and 7 make the tokens of a prompt and decode steps on the same engine wherever the
step's top two logits differ by more than the tolerance of test_dense_forward.py (transformers'
bf16 and float32 forwards of the model), and leave the recurrent states, the convolution states and
the n-gram window where decoding leaves them, although the seeded (random) MTP head has most of its
drafts rejected and rolled back. Also: the counters add up, max_new 1 makes no round, chunks of 4
rows refuse a pass of more than 4, the captured graphs verify as the plain road does, and at i4 the
fast draft head computes only rows [0, 256) and [512, 1024) with the draft's probability its
softmax over them.

One tool run (one engine) of chunks of 16 rows at mma, and two more on the same model for the last
two checks: chunks of 4 rows with captured graphs, and one request at the i4 layout with the fast
head and a draft min-p of 0.5.

The MTP reference: transformers drops "mtp.*", so it is built from the model's own modules as the
engine runs the head: fc_embedding of the normed embeddings of the tokens one place later plus
fc_hidden of each normed stream of the rows the model's final mixer takes, then a copy of the
model's indexed layer holding the MTP layer's weights (and the pack's MTP experts), the MTP mixer and
the LM head.
"""
import copy

import numpy as np
import pytest

from tests.fixtures.forward_oracle import tolerance

torch = pytest.importorskip("torch")
pytest.importorskip("transformers")

from tests.e2e.test_qwen4x_generate import TOOL, Reference, answers, prompt, start_tool  # noqa: E402
from tests.e2e.test_qwen4x_layer_step import hold_as_engine, layer_reference, write_sane_pack  # noqa: E402
from tests.fixtures.qwen4x_model import VOCAB, make_model, write_qwen4x  # noqa: E402

from tests.fixtures.forward_oracle import SIM, convolve_bf16_in_float32  # noqa: E402

# One engine's rounds at depths 1, 3 and 7 run by default (about two minutes); the two other
# engines (chunks of four with graphs, the i4 fast head) take several more: the slow run.
pytestmark = [pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists(),
                                 reason="needs the simulated driver and the qwen4x generate tool")]

TWENTY, MADE, I4 = prompt(20, 7), 8, 5  # a prompt whose greedy reply is clear step after step
TWELVE = TWENTY[:12]


def tensor_of(written, name):
    dtype, shape, data = written[name]
    assert dtype == "BF16"
    return torch.frombuffer(bytearray(data), dtype=torch.int16).view(torch.bfloat16).reshape(shape).float()


def mtp_model(model, written, decoded):
    """A copy of the model whose indexed layer (1) and final mixer hold the MTP head's weights."""
    twin = copy.deepcopy(model)
    state = {}
    for name in written:
        for src, dst in (("mtp.layers.0.", "model.language_model.layers.1."),
                         ("mtp.hyper_connection_mixer.", "model.language_model.hyper_connection_mixer.")):
            if name.startswith(src):
                state[dst + name[len(src):]] = tensor_of(written, name)
    missing = set(state) - set(twin.state_dict())
    assert not missing, missing
    twin.load_state_dict(state, strict=False)
    hold_as_engine(twin, [decoded[0], decoded[2]])
    return twin


def mtp_reference(model, head, written, ids, nexts):
    """The head's logits of the last row, for the rows of `ids` paired with `nexts`, in the
    models' dtype."""
    text = model.model.language_model
    dtype = next(model.parameters()).dtype
    seen = {}
    hook = text.hyper_connection_mixer.register_forward_pre_hook(lambda m, a: seen.__setitem__("streams", a[0][0]))
    with torch.no_grad(), pytest.MonkeyPatch.context() as mp:
        convolve_bf16_in_float32(mp)
        model(input_ids=torch.tensor([ids]))
        hook.remove()
        eps = model.config.text_config.rms_norm_eps
        w = {k: tensor_of(written, f"mtp.{k}.weight").to(dtype) for k in
             ("fc_embedding", "fc_hidden", "pre_fc_norm_embedding", "pre_fc_norm_hidden")}

        def norm(x, weight):
            x = x.float()
            return (x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * (1.0 + weight.float())).to(dtype)

        n, hidden = len(ids), w["fc_hidden"].shape[0]
        streams = seen["streams"].reshape(n, -1, hidden)
        embedded = norm(text.embed_tokens(torch.tensor(nexts)), w["pre_fc_norm_embedding"]) @ w["fc_embedding"].T
        x = norm(streams, w["pre_fc_norm_hidden"]) @ w["fc_hidden"].T + embedded[:, None, :]
        out = layer_reference(head, 1, x.reshape(n, -1).float())[0]
        final = head.model.language_model.hyper_connection_mixer(out[None].to(dtype))
        return head.lm_head(final)[0, -1].float()


def plain(dump=None):
    """The prompt, then MADE - 1 decode steps each fed the token made before: cases 0 .. MADE - 1."""
    cases = [{"op": "prefill", "ids": TWENTY, "logits": True}]
    cases += [{"op": "decode", "token": f"c{i}.0", "logits": True} for i in range(MADE - 1)]
    if dump:
        cases[-1]["dump"] = dump
    return cases


def whole(depth, dump=None, **more):
    case = {"op": "generate", "prompt": TWENTY, "max_new": MADE, "mtp": depth}
    case.update(more)
    if dump:
        case["dump"] = dump
    return case


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    root = tmp_path_factory.mktemp("qwen4x-speculate")
    model = make_model(layers=2, seed=5)
    written = write_qwen4x(root / "model", model, mtp=True)
    decoded = write_sane_pack(root / "pack")
    hold_as_engine(model, decoded)
    d = str(root / "dump")
    runs = {
        "mma": start_tool(root, root / "model", plain(d + "-plain") + [
            whole(1, d + "-1"), whole(3, d + "-3"), whole(7, d + "-7"),
            {"op": "generate", "prompt": TWENTY, "max_new": 1, "mtp": 7},
            {"op": "reset"}, {"op": "prefill", "ids": TWELVE},
            {"op": "mtp", "tokens": TWELVE[1:] + [f"c{MADE + 5}.0"], "start": 0}], "--chunk", 16, "--mtp"),
    }
    reference = Reference(model)
    out = {name: answers(run)["cases"] for name, run in runs.items()}
    made = [c["record"]["token"] for c in out["mma"][:MADE]]
    reference.run(TWENTY + made[:-1])
    head = mtp_model(model, written, decoded)
    first = out["mma"][MADE + 5]["record"]["token"]
    exact = mtp_reference(model, head, written, TWELVE, TWELVE[1:] + [first])
    twin = mtp_reference(copy.deepcopy(model).to(torch.bfloat16), copy.deepcopy(head).to(torch.bfloat16), written,
                         TWELVE, TWELVE[1:] + [first])
    return {"root": root, "reference": reference, "dump": d, "mtp_reference": (exact, twin), **out}


@pytest.fixture(scope="module")
def more(world):
    """The two other engines' runs on the same model: chunks of 4 rows with captured graphs, and the
    i4 layout with the fast head."""
    root = world["root"]
    runs = {
        "four": start_tool(root, root / "model", [whole(7), whole(3)], "--chunk", 4, "--mtp", "--graphs"),
        "i4": start_tool(root, root / "model", [whole(7, draft_row=True, max_new=4)], "--chunk", 16, "--mtp",
                         "--layout", I4, "--draft-vocab", 256, "--draft-min-p", 0.5),
    }
    return {name: answers(run)["cases"] for name, run in runs.items()}


def clear_steps(world, made):
    """The steps up to the first whose top two logits (transformers' float32 forward) lie within
    the tolerance: their contexts are the same whichever road made the tokens."""
    steps = 0
    for step in range(len(made)):
        row, twin = world["reference"].last(TWENTY + made[:step])
        top = torch.topk(row, 2).values
        if (top[0] - top[1]).item() <= tolerance(row, twin):
            break
        steps += 1
    return steps


def tokens(case):
    assert "error" not in case, case
    return [r["token"] for r in case["records"]]


def test_depths_make_the_tokens_of_decode_steps(world):
    mma = world["mma"]
    decoded = [c["record"]["token"] for c in mma[:MADE]]
    clear = clear_steps(world, decoded)
    assert clear >= 2, "the fixture's reply should have clear steps to compare"
    for case in mma[MADE:MADE + 3]:
        got = tokens(case)
        assert len(got) == MADE
        assert got[:clear] == decoded[:clear], case["mtp"] if "mtp" in case else case
        assert all(r["kind"] == 0 for r in case["records"])


def test_the_counters_add_up(world):
    mma = world["mma"]
    for depth, case in zip((1, 3, 7), mma[MADE:MADE + 3]):
        assert case["rounds"] >= 1
        assert case["accepted"] <= case["drafted"] <= depth * case["rounds"], depth
        # each round takes its accepted drafts and one token of its own (at most what is left)
        assert len(case["records"]) <= 1 + case["accepted"] + case["rounds"]
    assert mma[MADE]["drafted"] == mma[MADE]["rounds"]  # depth 1: one draft a round
    one = mma[MADE + 3]
    assert (len(one["records"]), one["rounds"], one["drafted"], one["accepted"]) == (1, 0, 0, 0)
    assert one["records"][0]["token"] == mma[0]["record"]["token"]


def test_rolled_back_states_equal_decodings(world):
    mma, d = world["mma"], world["dump"]
    # the random head's drafts are mostly rejected: the states below went through roll-backs
    assert any(c["accepted"] < c["drafted"] for c in mma[MADE:MADE + 3])
    plain_position, plain_history = mma[MADE - 1]["position"], mma[MADE - 1]["history"]
    want = {kind: np.fromfile(f"{d}-plain.{kind}", dtype) for kind, dtype in
            (("delta", np.float32), ("conv", np.uint16), ("ngram", np.uint16))}

    def bf16(bits):
        return (bits.astype(np.uint32) << 16).view(np.float32)

    for depth, case in zip((1, 3, 7), mma[MADE:MADE + 3]):
        assert case["dumped"] and (case["position"], case["history"]) == (plain_position, plain_history)
        for kind, reference in want.items():
            got = np.fromfile(f"{d}-{depth}.{kind}", reference.dtype)
            a, b = (got, reference) if kind == "delta" else (bf16(got), bf16(reference))
            scale = np.abs(b).max()
            assert scale > 0, kind
            assert np.abs(a - b).max() <= scale / 64, (depth, kind, np.abs(a - b).max(), scale)


def test_drafts_are_the_reference_heads_argmax(world):
    case = world["mma"][MADE + 6]
    assert "error" not in case, case
    exact, twin = world["mtp_reference"]
    got = torch.tensor(case["logits"])
    assert (got - exact).abs().max().item() <= tolerance(exact, twin)
    top = torch.topk(exact, 2).values
    if (top[0] - top[1]).item() > tolerance(exact, twin):
        assert case["draft"] == int(torch.argmax(exact))
    assert case["draft"] == int(torch.argmax(got))


@pytest.mark.slow
def test_chunks_of_four_refuse_more_than_three_drafts_and_graphs_verify(world, more):
    four = more["four"]
    assert four[0]["error"] == "a draft of 8 rows, where 1 to 4 are verified at once"
    assert four[1]["rounds"] >= 1 and four[1]["drafted"] <= 3 * four[1]["rounds"]
    decoded = [c["record"]["token"] for c in world["mma"][:MADE]]
    clear = clear_steps(world, decoded)
    assert tokens(four[1])[:clear] == decoded[:clear]


@pytest.mark.slow
def test_the_fast_head_at_i4(more):
    i4 = more["i4"]
    case = i4[0]
    row = np.array([-np.inf if v is None else v for v in case["draft_row"]], dtype=np.float32)  # JSON: null
    assert row.shape == (VOCAB,)
    assert np.all(np.isneginf(row[256:512])), "the rows between the bands stay -inf"
    assert np.all(np.isfinite(row[:256])) and np.all(np.isfinite(row[512:]))
    # the last draft's probability: its softmax over the row, in float32
    top = row.max()
    p = 1.0 / np.exp(row - top).astype(np.float64).sum()
    assert case["last_draft_p"] == pytest.approx(p, rel=1e-4)
    # a head this unsure stops every chain at its first draft (min-p 0.5)
    assert p < 0.5 and case["drafted"] == case["rounds"]
    assert len(tokens(case)) == 4 and case["accepted"] <= case["drafted"]

"""Generation of packed models: transformers' own generate steered onto a static cache with the
forward compiled (the eager backend, allowed on CPU), the gates of that road, and the eager rerun
when compiling fails. One packed tiny Qwen3 serves the whole file."""

import gc
import os
import subprocess
import sys
import warnings

import pytest
import torch
import torch._dynamo
from torch._dynamo.exc import TorchDynamoException

from conftest import ROOT
from pelk_gpu import model as pm
from tests.fixtures import packed_models as F

pytestmark = pytest.mark.skipif(not F.have_gpu_library(), reason="needs the simulator and the GPU library built")
PROMPT = torch.tensor([[5, 17, 200, 3]])


def on_cpu():
    import transformers as tf
    cfg = tf.CompileConfig(backend="eager", fullgraph=True)
    cfg._compile_all_devices = True
    return cfg


@pytest.fixture(scope="module")
def pair():
    """(the unpacked tiny model, the same model packed by compress and hooked)."""
    F.gpu_library()
    ref, model = F.tiny_model("qwen3"), F.tiny_model("qwen3")
    pm.compress(model)
    model.generation_config.compile_config = on_cpu()
    return ref, model


class Recorder:
    def __init__(self):
        self.values = []
        self.ended = 0

    def put(self, value):
        self.values.append(value.clone())

    def end(self):
        self.ended += 1


def clear_choices(ref, tokens, margin):
    """How many leading generated tokens the unpacked model chooses clearly (by more than `margin`)."""
    with torch.no_grad():
        scores = ref(tokens).logits[0, PROMPT.shape[1] - 1:-1].float()
    top = scores.topk(2, -1).values
    gaps = (top[:, 0] - top[:, 1]).tolist()
    return next((i for i, gap in enumerate(gaps) if gap <= margin), len(gaps))


def test_greedy_generation_gives_transformers_tokens(pair):
    ref, model = pair
    assert model.__dict__["pelk_fast"] == 1280  # the simulated GPU is a GeForce
    assert hasattr(type(model).generate, "pelk_own") and hasattr(type(model).get_compiled_call, "pelk_own")
    inside = []
    real = pm._run
    pm_run = lambda handle, x: inside.append(handle) or real(handle, x)  # noqa: E731
    pm._run, old = pm_run, pm._run
    try:
        got = model.generate(PROMPT, max_new_tokens=10, do_sample=False)
    finally:
        pm._run = old
    assert pm._COMPILED[model][0] == model.generation_config.compile_config and inside  # the operators ran
    want = ref.generate(PROMPT, max_new_tokens=10, do_sample=False)
    with torch.no_grad():
        scale = ref(want).logits.abs().max().item()
    clear = clear_choices(ref, want, 2 * 2 ** -7 * scale)
    assert clear >= 3 and torch.equal(got[0, :PROMPT.shape[1] + clear], want[0, :PROMPT.shape[1] + clear])
    assert "TOKENIZERS_PARALLELISM" not in os.environ or os.environ["TOKENIZERS_PARALLELISM"] != "0"


def failing_compile(monkeypatch, after, error):
    """Compiled forwards that run `after` times, then raise `error`."""
    runs = []

    def compile(fn, **options):
        def compiled(*args, **kwargs):
            runs.append(1)
            if len(runs) > after:
                raise error
            return fn(*args, **kwargs)
        return compiled
    monkeypatch.setattr(torch, "compile", compile)
    monkeypatch.setattr(pm, "_COMPILED", pm.weakref.WeakKeyDictionary())
    return runs


def test_out_of_memory_is_raised(pair, monkeypatch):
    _, model = pair
    error = TorchDynamoException("compiled")
    error.__cause__ = torch.cuda.OutOfMemoryError("CUDA out of memory")
    failing_compile(monkeypatch, 1, error)
    monkeypatch.setenv("TOKENIZERS_PARALLELISM", "true")
    with pytest.raises(TorchDynamoException):
        model.generate(PROMPT, max_new_tokens=4, do_sample=False)
    assert "pelk_eager" not in model.__dict__ and os.environ["TOKENIZERS_PARALLELISM"] == "true"


def test_compile_failure_reruns_eagerly(pair, monkeypatch):
    _, model = pair
    runs = failing_compile(monkeypatch, 6, TorchDynamoException("backend broke\nsecond line"))
    monkeypatch.delenv("TOKENIZERS_PARALLELISM", raising=False)
    streamer = Recorder()
    torch.manual_seed(7)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        first = model.generate(PROMPT, max_new_tokens=10, do_sample=True, top_k=50, streamer=streamer)
    texts = [str(w.message) for w in caught if str(w.message).startswith("pelk:")]
    assert texts == [f"pelk: {type(model).__name__}'s generate() compiled failed (TorchDynamoException: backend broke); "
                     "it runs as transformers runs it from here on"]
    assert model.__dict__["pelk_eager"] is True and len(runs) == 7 and "TOKENIZERS_PARALLELISM" not in os.environ
    # Each value reached the streamer once: the prompt, then every new token in order.
    assert torch.equal(torch.cat([v.reshape(1, -1) for v in streamer.values], 1), first) and streamer.ended >= 1
    # The random state was given back: the same seed on the eager road draws the same tokens.
    torch.manual_seed(7)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        again = model.generate(PROMPT, max_new_tokens=10, do_sample=True, top_k=50)
    assert torch.equal(again, first) and len(runs) == 7 and not [w for w in caught if "pelk:" in str(w.message)]
    del model.__dict__["pelk_eager"]


def test_streamed_values_skip():
    r = Recorder()
    s = pm._Streamed(r, skip=7)
    for i in range(9):
        s.put(torch.tensor(i))
    assert [int(v) for v in r.values] == [7, 8] and s.puts == 9
    s.end()
    assert r.ended == 1


class TestGates:
    def fast(self, model, budget=None, **kwargs):
        own = type(model).generate.pelk_own
        if budget is not None:
            model.__dict__["pelk_fast"] = budget
        try:
            return pm._fast(model, own, (), kwargs)
        finally:
            model.__dict__["pelk_fast"] = 1280

    @pytest.mark.parametrize("kwargs", [
        dict(num_beams=2), dict(custom_generate=lambda *a, **k: None), dict(return_dict_in_generate=True),
        dict(output_attentions=True), dict(output_hidden_states=True), dict(cache_implementation="dynamic"),
        dict(use_cache=False), dict(disable_compile=True), dict(inputs=torch.tensor([1, 2, 3]))])
    def test_calls_left_to_transformers(self, pair, kwargs):
        _, model = pair
        kwargs.setdefault("inputs", PROMPT)
        assert self.fast(model, **kwargs) is None

    def test_assistant_and_past(self, pair):
        ref, model = pair
        assert self.fast(model, inputs=PROMPT, assistant_model=ref) is None
        import transformers as tf
        assert self.fast(model, inputs=PROMPT, past_key_values=tf.DynamicCache()) is None

    @pytest.mark.parametrize("rows, new, length, sequences, budget, fast", [
        (1, 1948, None, None, 2048, True), (1, 1949, None, None, 2048, False), (1, None, 1000, None, 1100, True),
        (1, None, 1000, None, 1099, False), (2, 10, None, 4, 8 * 110, True), (2, 10, None, 4, 8 * 110 - 1, False)])
    def test_budget(self, pair, rows, new, length, sequences, budget, fast):
        _, model = pair
        kwargs = dict(inputs=torch.ones(rows, 100, dtype=torch.int64), max_new_tokens=new)
        if length:
            kwargs["max_length"] = length
        if sequences:
            kwargs.update(num_return_sequences=sequences, do_sample=True)
        b = self.fast(model, budget=budget, **kwargs)
        assert (b is not None) == fast
        if fast:
            assert b.arguments["kwargs"]["cache_implementation"] == "static"

    def test_callers_configuration_is_copied(self, pair):
        _, model = pair
        cfg = model.generation_config
        b = self.fast(model, inputs=PROMPT, generation_config=cfg, max_new_tokens=3)
        assert b.arguments["generation_config"].cache_implementation == "static" and cfg.cache_implementation is None
        assert b.arguments["generation_config"] is not cfg


class TestCompiledCalls:
    class Model(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.made = []

        def _default_compile_config(self):
            return "default"

    def own(self, model, cfg):
        model.__dict__["_compiled_call"] = object()
        return "transformers' own"

    @pytest.mark.parametrize("before, during", [(8, 64), (100, 100)])
    def test_recompile_limit(self, monkeypatch, before, during):
        class Cfg(str):
            def to_dict(self):
                return {}
        seen = []
        monkeypatch.setattr(torch, "compile", lambda fn, **k: lambda m, *a: seen.append(
            torch._dynamo.config.recompile_limit) or a)
        model = self.Model()
        with torch._dynamo.config.patch(recompile_limit=before):
            call = pm._compiled_call(model, self.own, Cfg("a"))
            assert call(1, 2) == (1, 2) and seen == [during] and torch._dynamo.config.recompile_limit == before
        assert "_compiled_call" not in model.__dict__

    def test_entries_per_configuration(self, monkeypatch):
        class Cfg(str):
            def to_dict(self):
                return {"backend": str(self)}
        made = []
        monkeypatch.setattr(torch, "compile", lambda fn, **k: made.append((fn, k)) or (lambda m: k))
        model = self.Model()
        model._default_compile_config = lambda: Cfg("eager")
        assert pm._compiled_call(model, lambda m, c: "plain", None) == "plain" and model not in pm._COMPILED
        assert pm._compiled_call(model, self.own, None)() == {"backend": "eager"}
        pm._compiled_call(model, self.own, Cfg("eager"))
        assert len(made) == 1 and made[0][0] is type(model).__call__
        assert pm._compiled_call(model, self.own, Cfg("aot_eager"))() == {"backend": "aot_eager"} and len(made) == 2
        del model
        gc.collect()
        assert len(pm._COMPILED) == 0 or all(type(m) is not self.Model for m in pm._COMPILED.keys())

    def test_taken(self):
        calls = []

        class C:
            def generate(self, x):
                return ("own", x)
        hooked = pm._taken(C.generate, lambda self, own, *a: calls.append(own) or ("fast",) + a)
        assert hooked.pelk_own is C.generate and hooked.__name__ == "generate" and hooked.__wrapped__ is C.generate
        c = C()
        assert hooked(c, 1) == ("own", 1)
        c.pelk_fast = 0
        assert hooked(c, 2) == ("fast", 2) and calls == [C.generate]


def chained(*errors):
    for outer, inner in zip(errors, errors[1:]):
        outer.__cause__ = inner
    return errors[0]


@pytest.mark.parametrize("error, want", [
    (TorchDynamoException("x"), True), (RuntimeError("x"), False),
    (chained(TorchDynamoException(), torch.cuda.OutOfMemoryError()), False),
    (chained(RuntimeError(), TorchDynamoException()), False),
    (chained(TorchDynamoException(), *[RuntimeError(str(i)) for i in range(15)], torch.cuda.OutOfMemoryError()), True),
    (chained(TorchDynamoException(), *[RuntimeError(str(i)) for i in range(14)], torch.cuda.OutOfMemoryError()), False)])
def test_compile_errors(error, want):
    assert pm._compile_error(error) is want


def test_out_of_memory_as_a_context():
    e = TorchDynamoException("x")
    cause = RuntimeError("cause")
    cause.__context__ = torch.cuda.OutOfMemoryError()
    e.__cause__ = cause
    assert pm._compile_error(e) is False


@pytest.mark.parametrize("model_type, text, fails", [
    ("llama4", {}, True), ("my_llama4_text", {}, True), ("qwen3", {}, False),
    ("deepseek", dict(kv_lora_rank=512, num_attention_heads=128, num_key_value_heads=128), False),
    ("deepseek", dict(kv_lora_rank=512, num_attention_heads=128, num_key_value_heads=1), True),
    ("deepseek", dict(kv_lora_rank=None, num_attention_heads=128, num_key_value_heads=1), False)])
def test_static_fails(model_type, text, fails):
    class Config:
        def __init__(self):
            self.model_type = model_type

        def get_text_config(self, decoder):
            return type("Text", (), text)()

    class Model:
        config = Config()
    assert pm._static_fails(Model()) is fails


def test_the_gates_of_fast_generate(pair, monkeypatch):
    ref, _ = pair
    model = F.tiny_model("qwen3", num_hidden_layers=1)
    assert pm.fast_generate(model) is model and "pelk_fast" not in model.__dict__  # no packed layer: no GPU
    F.pack_in_place(model)
    monkeypatch.setattr(torch, "__version__", "2.12.1")
    assert "pelk_fast" not in pm.fast_generate(model).__dict__
    monkeypatch.setattr(torch, "__version__", "2.13.0")
    monkeypatch.setenv("PELK_COMPILE", "0")
    assert "pelk_fast" not in pm.fast_generate(model).__dict__
    monkeypatch.setenv("PELK_COMPILE", "no")
    real = type(model)._prepare_generation_config

    def sampling(self, cfg, **kwargs):
        cfg, rest = real(self, cfg, **kwargs)
        cfg.do_sample = True
        return cfg, rest
    monkeypatch.setattr(type(model), "_prepare_generation_config", sampling)
    with pytest.warns(UserWarning) as caught:
        pm.fast_generate(model)
    import transformers as tf
    assert [str(w.message) for w in caught] == [
        f"pelk: generate() eager: transformers {tf.__version__}'s generation helpers are not 5.17's (False)"]
    monkeypatch.setattr(type(model), "_prepare_generation_config", real)
    assert "pelk_fast" not in model.__dict__ and "pelk_fast" not in ref.__dict__
    hooked = type(model).generate
    monkeypatch.setattr(pm, "COMPILE_MAX", 12)
    assert pm.fast_generate(model).__dict__["pelk_fast"] == 12 and type(model).generate is hooked


def test_compile_off_by_environment_in_compress():
    code = ("import sys; sys.path[:0] = ['tests']\n"
            "from tests.fixtures import packed_models as F\n"
            "from pelk_gpu import model as pm\n"
            "F.gpu_library()\n"
            "m = pm.compress(F.tiny_model('qwen3', num_hidden_layers=1))\n"
            "print('pelk_fast' in m.__dict__, hasattr(type(m).generate, 'pelk_own'))\n")
    env = {**os.environ, "PELK_COMPILE": "0"}
    run = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env, capture_output=True, text=True, timeout=300)
    assert run.stdout.split() == ["False", "False"], run.stderr

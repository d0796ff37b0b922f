"""The quantization method "pelk" as transformers sees it: the configuration, the quantizer's
records and the hooks it answers before any weight is loaded."""

import pytest
import torch
from torch import nn

from transformers.quantizers.auto import (AUTO_QUANTIZATION_CONFIG_MAPPING, AUTO_QUANTIZER_MAPPING, AutoHfQuantizer,
                                          AutoQuantizationConfig)

import pelk_gpu
from pelk_gpu import _device
from pelk_gpu import tfquant as tq
from tests.fixtures import packed_models as F

DEFAULTS = dict(quant_method="pelk", layout="auto", exact=False, merge=True, verify=False, verified=0, source=None,
                hashed=0, unhashed=0)


@pytest.mark.parametrize("args, kwargs, want", [
    ((), {}, {}), (("mma12", True), {}, {"layout": "mma12", "exact": True}),
    ((), {"quant_method": "other", "foo": 1}, {}),
    (("mma", False, False, True, 7, {"repo": "o/n"}, 3, 2), {},
     {"layout": "mma", "merge": False, "verify": True, "verified": 7, "source": {"repo": "o/n"}, "hashed": 3,
      "unhashed": 2})])
def test_config(args, kwargs, want):
    c = tq.PelkConfig(*args, **kwargs)
    assert vars(c) == {**DEFAULTS, **want} and list(vars(c)) == list(DEFAULTS)


def test_registered_with_transformers():
    assert AUTO_QUANTIZATION_CONFIG_MAPPING["pelk"] is tq.PelkConfig
    assert AUTO_QUANTIZER_MAPPING["pelk"] is tq.PelkQuantizer
    saved = tq.PelkConfig("mma12", verify=True).to_dict()
    back = AutoQuantizationConfig.from_dict({**saved, "extra": 1})
    assert type(back) is tq.PelkConfig and vars(back) == vars(tq.PelkConfig("mma12", verify=True))
    q = AutoHfQuantizer.from_config(back)
    assert type(q) is tq.PelkQuantizer and q.quantization_config is back
    assert (q.targets, q.groups, q.experts, q.stored, q.ties) == ({}, [], {}, None, {})
    assert not q.requires_calibration and not q.is_serializable() and not q.is_trainable and q.is_compileable
    assert "auto" not in tq.BITS and tq.DTYPES == {"U8": torch.uint8, "I32": torch.int32}


@pytest.fixture
def cuda_machine(monkeypatch):
    """The device seam answering as a machine with CUDA GPUs."""
    monkeypatch.setattr(_device, "simulated", lambda: False)
    return monkeypatch


@pytest.mark.parametrize("device_map, refused", [
    ({"": "cpu"}, True), ({"model.layers.0": 0, "lm_head": "disk"}, True), ({"": torch.device("cpu")}, True),
    ({"": 0}, False), ({"": "cuda:0"}, False), (None, False), ("auto", False), ("cpu", False)])
def test_validate_environment(cuda_machine, device_map, refused):
    q = tq.PelkQuantizer(tq.PelkConfig())
    if refused:
        with pytest.raises(ValueError, match=r"^pelk: every layer on a GPU \(a device map without cpu or disk\)$"):
            q.validate_environment(device_map=device_map)
    else:
        assert q.validate_environment(device_map) is None


def test_no_cuda_comes_first(monkeypatch):
    monkeypatch.setattr(_device, "is_cuda", lambda: False)
    with pytest.raises(RuntimeError, match=r"^pelk: the weights are packed on a CUDA GPU, and none is available$"):
        tq.PelkQuantizer(tq.PelkConfig()).validate_environment(device_map={"": "cpu"})


@pytest.mark.skipif(not F.have_gpu_library(), reason="needs the simulator built")
def test_the_host_stands_in_for_the_gpu():
    F.gpu_library()  # the simulated driver answers as the machine's CUDA
    q = tq.PelkQuantizer(tq.PelkConfig())
    assert q.validate_environment({"": "cpu"}) is None
    with pytest.raises(ValueError):
        q.validate_environment({"": "disk"})
    assert q.update_device_map(None) == {"": "cpu"}
    assert tq._cuda(0) == tq._cuda("cuda:0") == torch.device("cpu")


def test_device_map_and_dtype(cuda_machine):
    cuda_machine.setattr(_device, "current", lambda: 1)
    q = tq.PelkQuantizer(tq.PelkConfig())
    assert q.update_device_map(None) == {"": 1}
    mine = {"": 0}
    assert q.update_device_map(mine) is mine
    assert q.update_dtype(torch.float16) is torch.bfloat16
    assert tq._cuda(0) == tq._cuda("cuda:0") == torch.device("cuda", 0)
    assert tq._cuda(torch.device("cuda", 2)) == torch.device("cuda", 2) and tq._cuda("cpu") == torch.device("cpu")


class Tiny(nn.Module):
    def __init__(self):
        super().__init__()
        self.proj = nn.Linear(64, 128, dtype=torch.bfloat16)
        self.head = nn.Linear(64, 128, bias=False, dtype=torch.bfloat16)
        self.experts = nn.Module()
        self.experts.gate_up_proj = nn.Parameter(torch.zeros(2, 64, 128, dtype=torch.bfloat16))
        self.experts.bias = nn.Parameter(torch.zeros(2, 128))


@pytest.mark.parametrize("layout, name, size", [
    ("mma12", "proj.weight", 1.505), ("mma", "proj.weight", 1.35), ("mma", "proj.bias", 2), ("mma", "head.weight", 2),
    ("mma12", "experts.gate_up_proj", 1.505), ("mma", "experts.bias", 4)])
def test_what_is_packed_and_its_size(layout, name, size):
    m = Tiny()
    q = tq.PelkQuantizer(tq.PelkConfig(layout))
    q.targets[m.proj] = ["proj", None, 0]
    q.experts[m.experts] = ("experts", ("gate_up_proj",))
    assert q.param_element_size(m, name, m.get_parameter(name)) == size
    assert q.param_needs_quantization(m, name) is (size != 2 and size != 4)


def test_auto_layout_has_no_size():
    m = Tiny()
    q = tq.PelkQuantizer(tq.PelkConfig())
    q.targets[m.proj] = ["proj", None, 0]
    with pytest.raises(KeyError):
        q.param_element_size(m, "proj.weight", m.proj.weight)


def test_untie_and_unparam():
    m = Tiny()
    assert tq._untie(m, "head.weight") is m.head
    assert m.head.weight.device.type == "meta" and m.head.weight.numel() == 0 and m.head.weight._is_hf_initialized
    assert "head.weight" not in dict(m.named_parameters())
    assert tq._untie(m, "proj") is m and m.proj.numel() == 0  # no dot: the model's own attribute
    owner = tq._unparam(m, "experts.gate_up_proj")
    assert owner is m.experts and owner._is_hf_initialized and "experts.gate_up_proj" not in dict(m.named_parameters())
    with pytest.raises(AttributeError):
        tq._untie(m, "nowhere.weight")


def test_group_test():
    m = Tiny()
    q = tq.PelkQuantizer(tq.PelkConfig())
    q.targets[m.proj] = ["proj", None, 0]
    assert q._grouped([]) and q._grouped([m.proj]) and not q._grouped([m.proj, m.head])


def test_a_missing_entry_is_said_plainly(monkeypatch):
    from pelk_gpu import _console
    monkeypatch.setattr(_console, "_module", lambda name: object())
    with pytest.raises(_console._NotBuilt, match=r"^pelk: tfquant.from_pretrained is not part of this build yet$"):
        pelk_gpu.from_pretrained("some/model")
    assert pelk_gpu.from_pretrained.__module__ == "pelk_gpu"


@pytest.fixture
def loader(monkeypatch):
    """Records what from_pretrained hands transformers' loader, the configuration read and the fetch."""
    seen = {}

    class Auto:
        @staticmethod
        def from_pretrained(name, **kwargs):
            seen["load"] = (name, kwargs)
            return nn.Module()
    monkeypatch.setattr(tq, "AutoModelForCausalLM", Auto)
    monkeypatch.setattr(tq.fmt, "fetch_manifest", lambda name, **hub: seen.setdefault("fetch", (name, hub)))
    monkeypatch.setattr(tq, "_refuse_quantized", lambda name, read: seen.setdefault("read", (name, read)))
    monkeypatch.setattr(tq.pm, "fast_generate", lambda m: seen.setdefault("fast", m))
    monkeypatch.setattr(tq.AutoConfig, "from_pretrained", lambda name, **kwargs: nn.Module())
    return seen


@pytest.mark.parametrize("kwargs, gpu, device_map, fast", [
    ({}, True, {"": "cuda:0"}, True), ({}, False, None, True),
    ({"device_map": "auto", "device": "cuda:1"}, True, "auto", True),
    ({"device": "cuda:1"}, True, {"": "cuda:1"}, True), ({"exact": True}, True, {"": "cuda:0"}, False),
    ({"compile": False}, True, {"": "cuda:0"}, False)])
def test_what_the_loader_is_given(loader, monkeypatch, kwargs, gpu, device_map, fast):
    if gpu:
        monkeypatch.setattr(_device, "simulated", lambda: False)
    model = tq.from_pretrained("org/name", **kwargs, torch_dtype=torch.float16, dtype=torch.float16,
                               quantization_config="theirs", revision="r1", trust_remote_code=True)
    name, given = loader["load"]
    assert name == "org/name" and given.get("device_map") == device_map and "torch_dtype" not in given
    assert given["dtype"] is torch.bfloat16 and given["revision"] == "r1" and given["trust_remote_code"] is True
    q = given["quantization_config"]
    assert type(q) is tq.PelkConfig and q.exact is kwargs.get("exact", False) and q.layout == "auto"
    assert loader["fetch"] == ("org/name", {"revision": "r1"})
    assert loader["read"] == ("org/name", {"revision": "r1", "trust_remote_code": True})
    assert ("fast" in loader) is fast and (loader.get("fast", model) is model)


def test_an_image_text_model_is_loaded_by_its_own_class(loader, monkeypatch):
    import transformers

    class Refusing:
        @staticmethod
        def from_pretrained(name, **kwargs):
            raise ValueError("Unrecognized configuration class <Gemma3Config> for this kind of AutoModel")

    class ImageText:
        @staticmethod
        def from_pretrained(name, **kwargs):
            loader["image"] = kwargs
            return nn.Module()
    monkeypatch.setattr(tq, "AutoModelForCausalLM", Refusing)
    monkeypatch.setattr(transformers, "AutoModelForImageTextToText", ImageText)
    tq.from_pretrained("org/name", exact=True)
    assert type(loader["image"]["quantization_config"]) is tq.PelkConfig

    class Other:
        @staticmethod
        def from_pretrained(name, **kwargs):
            raise ValueError("something else")
    monkeypatch.setattr(tq, "AutoModelForCausalLM", Other)
    with pytest.raises(ValueError, match="^something else$"):
        tq.from_pretrained("org/name")


@pytest.mark.parametrize("q, refused", [({"quant_method": "fp8"}, "fp8"), ({"quant_method": "pelk"}, None),
                                        (None, None), ({"bits": 4}, None), (tq.PelkConfig(), None),
                                        (type("Q", (), {"quant_method": "awq"})(), "awq")])
def test_refuse_quantized(monkeypatch, q, refused):
    import types
    config = types.SimpleNamespace() if q is None else types.SimpleNamespace(quantization_config=q)
    monkeypatch.setattr(tq.AutoConfig, "from_pretrained", lambda name, **kwargs: config)
    if refused is None:
        assert tq._refuse_quantized("org/name", {}) is None
    else:
        with pytest.raises(ValueError, match=rf"^pelk: org/name is quantized already \({refused}\); pelk packs a bf16 "
                                             r"checkpoint's weights, bit for bit: load its bf16 release$"):
            tq._refuse_quantized("org/name", {})

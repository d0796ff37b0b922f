"""The plug-in's entry point: the version gate, the adapter's set-up on a tested vLLM, the refusing
configuration otherwise, and vLLM's plug-in loader finding the entry point through the package's
metadata (the fake's loader here; the real vLLM's in the contract test)."""

import logging
import sys
import tomllib

import pytest

from tests.conftest import ROOT
from tests.python.vllm_standins import fresh, va  # noqa: F401 (fresh: autouse)

import vllm
from pelk_gpu import vllm_register as vr
from vllm.model_executor.layers import quantization as vq


@pytest.mark.parametrize("version, yes", [
    ("0.30", True), ("0.30.0", True), ("0.30.2", True), ("0.30.1.dev3", True), ("0.30.0+cu129", True),
    ("0.3", False), ("0.31.0", False), ("0.300.1", False), ("1.0", False), ("0.30rc1", False), ("0", False),
    ("?", False),
])
def test_tested(version, yes):
    assert vr.tested(version) is yes


def test_tested_reads_the_text_of_any_object():
    class V:
        def __str__(self):
            return "0.30.1"
    assert vr.tested(V()) is True


@pytest.fixture
def adapter(monkeypatch):
    """The adapter's set-up, recorded in place of the real one."""
    calls = []
    monkeypatch.setattr(va, "register", lambda: calls.append("register"))
    return calls


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "vllm.pelk"]


def test_a_tested_vllm_runs_the_adapter_s_set_up_and_logs_nothing(monkeypatch, adapter, caplog):
    monkeypatch.setattr(vllm, "__version__", "0.30.3+cu128")
    caplog.set_level(logging.INFO)
    assert vr.register() is None
    assert adapter == ["register"] and records(caplog) == [] and "pelk" not in vq.QUANTIZATION_METHODS


def refusal():
    with pytest.raises(ValueError) as e:
        vq.get_quantization_config("pelk").from_config({})
    return str(e.value)


# The road docs/setup.md gives to the vLLM the plug-in is tested with (no pip install of a
# distribution that no index serves).
TAIL = (": run scripts/setup --vllm in pelk's checkout, which makes .venv-vllm, an environment with the vLLM it is "
        "tested with (docs/setup.md)")


def test_the_remedy_is_the_road_the_setup_page_gives():
    setup = (ROOT / "docs" / "setup.md").read_text()
    assert "`scripts/setup --vllm`" in setup and "`.venv-vllm`" in setup
    assert "--vllm" in (ROOT / "scripts" / "setup").read_text()


@pytest.mark.parametrize("version, shown", [("0.31.0", "0.31.0"), (None, "?")])
def test_an_untested_vllm_gets_the_refusing_configuration(monkeypatch, adapter, caplog, version, shown):
    if version is None:
        monkeypatch.delattr(vllm, "__version__")
    else:
        monkeypatch.setattr(vllm, "__version__", version)
    caplog.set_level(logging.INFO)
    vr.register()
    assert adapter == []
    assert records(caplog) == [("WARNING", "pelk: the pelk quantization method is tested with vLLM 0.30, and this is "
                                           f"vLLM {shown}: it is not loaded")]
    assert refusal() == f"pelk: the pelk quantization method is tested with vLLM 0.30; this is vLLM {shown}{TAIL}"


def test_an_adapter_that_fails_to_load_gets_the_refusing_configuration(monkeypatch, caplog):
    def fail():
        raise ImportError("no module named x")
    monkeypatch.setattr(va, "register", fail)
    caplog.set_level(logging.INFO)
    vr.register()
    assert records(caplog) == [("WARNING", "pelk: the pelk quantization method did not load in vLLM 0.30.0 "
                                           "(ImportError: no module named x)")]
    assert refusal() == ("pelk: the pelk quantization method did not load in vLLM 0.30.0 (ImportError: no module "
                         f"named x){TAIL}")


def test_no_vllm_registers_nothing(monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    with monkeypatch.context() as m:
        m.setitem(sys.modules, "vllm", None)
        vr.register()
    [(level, text)] = records(caplog)
    assert level == "WARNING" and text.startswith("pelk: vLLM did not import (ModuleNotFoundError: ")
    assert text.endswith("): the pelk quantization method is not registered")
    assert "pelk" not in vq.QUANTIZATION_METHODS


def test_the_refusing_configuration_s_answers():
    vr._refusing("why")
    cls = vq.get_quantization_config("pelk")
    c = cls()
    assert (cls.__module__, cls.__qualname__) == ("pelk_gpu.vllm_register", "_refusing.<locals>.Refused")
    assert c.get_name() == "pelk" and c.get_quant_method(object(), "any") is None
    assert cls.get_min_capability() == c.get_min_capability() == 80
    assert c.get_config_filenames() == [] and c.get_config_filenames() is not c.get_config_filenames()
    assert c.get_supported_act_dtypes() == [] and c.get_supported_act_dtypes() is not c.get_supported_act_dtypes()
    vr._refusing("another")
    assert vq.get_quantization_config("pelk") is not cls


def test_vllm_s_plug_in_loader_runs_the_package_s_entry_point(monkeypatch, adapter, tmp_path):
    """The entry point as pyproject.toml declares it, in a distribution's metadata on the path."""
    entries = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["entry-points"]["vllm.general_plugins"]
    assert entries == {"pelk": "pelk_gpu.vllm_register:register"}
    info = tmp_path / "pelk_entry-0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: pelk-entry\nVersion: 0\n")
    (info / "entry_points.txt").write_text("[vllm.general_plugins]\n" +
                                           "".join(f"{k} = {v}\n" for k, v in entries.items()))
    monkeypatch.syspath_prepend(str(tmp_path))
    from vllm import plugins
    monkeypatch.setattr(plugins, "plugins_loaded", False)
    plugins.load_general_plugins()
    plugins.load_general_plugins()
    assert adapter == ["register"]

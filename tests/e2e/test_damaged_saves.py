"""A damaged save is never served: one byte flipped in each kind of file of a packed save, and
every command that loads it refuses, naming the file and the remedy; an intact save is checked
once and remembered by its files' sizes and times."""

import json
import os
import pathlib
import shutil
import struct

import pytest

from tests.e2e.machines import ENGINE, GPU_LIB, SIM, engine
from tests.fixtures.tiny_models import make_tiny_model

pytestmark = pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                                reason="pelk-engine, the simulated platform or the GPU library is not built")


@pytest.fixture(scope="module")
def place(tmp_path_factory):
    return tmp_path_factory.mktemp("damaged")


@pytest.fixture(scope="module")
def tiny(place):
    return make_tiny_model("qwen3", place / "Qwen3-tiny")


@pytest.fixture(scope="module")
def pack(place, tiny):
    r = engine(place, "ampere", "prepare", str(tiny))  # mma12 on this machine: engine.safetensors too
    assert r.returncode == 0, r.stderr
    return pathlib.Path(r.stdout.strip())


def tensor_offset(path, name):
    """Where a tensor's bytes begin in a safetensors file."""
    data = path.read_bytes()
    size = struct.unpack("<Q", data[:8])[0]
    header = json.loads(data[8:8 + size])
    return 8 + size + header[name]["data_offsets"][0]


def flip(path, at):
    data = bytearray(path.read_bytes())
    data[at] ^= 0x01
    path.write_bytes(bytes(data))


# Each kind of file of a save and a byte in it: the manifest, a safetensors header, a tensor kept
# as it is, a packed tensor's data, the engine's embedding file, and a configuration file.
KINDS = {
    "pelk.json": ("pelk.json", lambda p: p.read_bytes().index(b'"pelk-v') + 6),
    "a safetensors header": ("model.safetensors", lambda p: p.read_bytes().index(b'"data_offsets":[') + 16),
    "a kept tensor": ("model.safetensors", lambda p: tensor_offset(p, "model.norm.weight") + 3),
    "a packed tensor": ("model.safetensors", lambda p: tensor_offset(p, "model.layers.1.mlp.down_proj.pelk_data") + 9),
    "the engine's embedding": ("engine.safetensors", lambda p: tensor_offset(p, "embed.pelk_data") + 100),
    "config.json": ("config.json", lambda p: 0),
}


@pytest.mark.parametrize("kind", KINDS)
def test_every_command_refuses_a_flipped_byte(place, tmp_path, pack, kind):
    save = tmp_path / "Qwen3-save"
    shutil.copytree(pack, save)
    name, where = KINDS[kind]
    flip(save / name, where(save / name))
    for command in (["prepare", str(save)], ["run", str(save), "--prompt", "hi"], ["serve", str(save)]):
        r = engine(tmp_path, "ampere", *command)
        assert r.returncode != 0, f"{command[0]} served {kind}: {r.stdout}{r.stderr}"
        if kind == "config.json":  # a configuration carries no digest: it is refused as unreadable
            assert "config.json" in r.stderr, f"{command[0]}: {r.stderr}"
        else:
            assert f"{save / name} is damaged: " in r.stderr, r.stderr
            assert f"Pack it again (pelk pack MODEL {save})" in r.stderr, r.stderr
    if kind != "the engine's embedding" and kind != "config.json":
        assert engine(tmp_path, "ampere", "verify", str(save)).returncode == 1


def test_a_damaged_cached_pack_is_refused_with_its_remedy(tmp_path, tiny):
    first = engine(tmp_path, "ampere", "prepare", str(tiny), "--layout", "mma")
    assert first.returncode == 0, first.stderr
    folder = pathlib.Path(first.stdout.strip())
    target = folder / "model.safetensors"
    flip(target, tensor_offset(target, "model.norm.weight"))
    r = engine(tmp_path, "ampere", "prepare", str(tiny), "--layout", "mma")
    assert r.returncode == 3
    assert f"pelk: {target} is damaged: model.norm.weight is other bytes than pelk.json's sha256" in r.stderr
    assert f"Pack it again: remove {folder} and run the command again" in r.stderr


def test_an_intact_save_is_checked_once(place, tmp_path, pack):
    save = tmp_path / "Qwen3-save"
    shutil.copytree(pack, save)
    assert engine(tmp_path, "ampere", "prepare", str(save)).returncode == 0
    record = tmp_path / "engine-cache" / "verified"
    assert record.read_text().count(str(save)) == 1
    # Remembered by the files' sizes and times: a change that keeps both is not read again...
    target = save / "model.safetensors"
    stat = target.stat()
    flip(target, tensor_offset(target, "model.norm.weight"))
    os.utime(target, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    assert engine(tmp_path, "ampere", "prepare", str(save)).returncode == 0
    # ...and any other change is.
    os.utime(target, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1000))
    r = engine(tmp_path, "ampere", "prepare", str(save))
    assert r.returncode == 3 and f"{target} is damaged: " in r.stderr
    assert record.read_text().count(str(save)) == 1

"""Expert-offloaded packs written by the test writer: Python safetensors reads the files back,
and the engine's reader (through tests/engine/weights/offload_pack_probe) finds every expert's
bytes in both forms, with GPU copies and pinned, or refuses the file in its own words."""

import hashlib
import json
import os
import subprocess

import numpy as np
import pytest
import torch
from safetensors import safe_open

from conftest import BUILD
from tests.fixtures.offload_packs import (make_expert, row_bytes, write_copy, write_layer_file, write_pack,
                                          write_safetensors)

PROBE = BUILD / "tests" / "engine" / "weights" / "offload_pack_probe"
pytestmark = pytest.mark.skipif(not PROBE.exists(), reason="the probe is not built")


def probe(pack, h, i, layer, copies=(), pin=False):
    args = [str(PROBE), str(pack), str(h), str(i), str(layer)]
    for c in copies:
        args += ["--copy", str(c)]
    if pin:
        args.append("--pin")
    env = dict(os.environ, LD_LIBRARY_PATH=str(BUILD / "sim"))
    done = subprocess.run(args, capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def offsets(path):
    """name -> absolute offset of the tensor's first byte, from the file's own header."""
    with open(path, "rb") as f:
        n = int.from_bytes(f.read(8), "little")
        header = json.loads(f.read(n))
    return {k: 8 + n + v["data_offsets"][0] for k, v in header.items() if k != "__metadata__"}


def test_safetensors_reads_the_writers_files(tmp_path):
    kept = write_pack(tmp_path, 256, 64, {0: ["a", "pruned", "c+t"], 1: ["a", "a"]})
    for layer, experts in kept.items():
        with safe_open(str(tmp_path / f"layer-{layer:03d}.safetensors"), "pt") as f:
            assert sorted(f.keys()) == sorted(f"e{e.number:03d}.{p}" for e in experts for p in e.parts)
            for e in experts:
                for part, (dtype, shape, data) in e.parts.items():
                    t = f.get_tensor(f"e{e.number:03d}.{part}")
                    assert list(t.shape) == shape and t.dtype == (torch.uint8 if dtype == "U8" else torch.bfloat16)
                    assert t.contiguous().view(torch.uint8).numpy().tobytes() == data


def test_run_form_at_2048_by_768(tmp_path):
    h, i = 2048, 768
    kept = write_pack(tmp_path, h, i, {3: ["a", "pruned", "a", "a"]})[3]
    got = probe(tmp_path, h, i, 3)
    assert got["run"] and got["strides"] == [1_179_648, 18_432] and got["place"] == [1_179_648, 18_432]
    at = offsets(tmp_path / "layer-003.safetensors")
    assert got["x0"] == at["e000.d.0"] and got["w0"] == at["e000.d.1"]
    assert at["e002.u.1"] - at["e002.d.1"] == 6_144
    assert got["place_bytes"] == 3 * h * i // 4 + 24 * i
    assert [v["data"] for v in got["views"]] == [sha(e.data()) for e in kept]
    assert [v["tables"] for v in got["views"]] == [sha(e.tables()) for e in kept]
    assert probe(tmp_path, h, i, 3, pin=True)["pinned"] is False  # a run stays mapped


def test_scattered_form_with_a_b_up(tmp_path):
    h, i = 256, 64
    kept = write_pack(tmp_path, h, i, {0: ["a", "b+a", "pruned", "c+t"]})[0]
    got = probe(tmp_path, h, i, 0)
    assert not got["run"] and got["mappings"] == 0
    at = offsets(tmp_path / "layer-000.safetensors")
    for e, v in zip(kept, got["views"]):
        assert v["data"] == sha(e.data()) and v["tables"] == sha(e.tables())
        assert v["data_addr"] == at[f"e{e.number:03d}.d.0"] and v["table_addr"] == at[f"e{e.number:03d}.d.1"]
        assert v["sizes"] == [len(e.data()), len(e.tables())]
    assert kept[1].parts["u.0"][1] == [2 * i, 3 * h // 8] and kept[1].parts["d.0"][1] == [i, h // 4]
    assert [v["kind"] for v in got["views"]] == [0x00, 0x01, 0x32]  # down kind high, up kind low
    dmax = max(len(e.data()) for e in kept)
    tmax = max(len(e.tables()) for e in kept)
    assert got["place"] == [-(-dmax // 256) * 256, -(-(tmax + 16) // 16) * 16]
    assert got["place_bytes"] == sum(got["place"])


def test_copies_and_pinning(tmp_path):
    h, i = 256, 64
    kept = write_pack(tmp_path / "pack", h, i, {0: ["a", "a", "a"]})[0]
    held = write_copy(tmp_path / "copy", h, i, {0: [(1, "c+b")]})[0]
    for pin in (False, True):
        got = probe(tmp_path / "pack", h, i, 0, copies=[tmp_path / "copy"], pin=pin)
        assert not got["run"] and got["pinned"] is pin
        want = [kept[0], held[0], kept[2]]
        assert [v["data"] for v in got["views"]] == [sha(e.data()) for e in want]
        assert [v["tables"] for v in got["views"]] == [sha(e.tables()) for e in want]
        assert got["views"][1]["fmt"] == [3, 2]
    # pinned: all data first, then all tables, each part at a multiple of 64
    sizes = [v["sizes"] for v in got["views"]]
    data_total = sum(-(-d // 64) * 64 for d, _ in sizes)
    assert got["views"][0]["data_addr"] == 0 and got["views"][0]["table_addr"] == data_total
    assert got["views"][1]["data_addr"] == -(-sizes[0][0] // 64) * 64
    assert got["mappings"] == 0


def test_four_digit_names_and_misplaced_runs(tmp_path):
    h, i = 256, 64
    rng = np.random.default_rng(3)
    experts = [make_expert(e, "a", h, i, rng) for e in range(2)]
    write_pack(tmp_path, h, i, {0: ["a", "a"]})
    path = tmp_path / "layer-000.safetensors"
    write_layer_file(path, experts, run=True, digits=4)
    got = probe(tmp_path, h, i, 0)
    assert "error" not in got and [v["data"] for v in got["views"]] == [sha(e.data()) for e in experts]

    write_layer_file(path, experts[::-1], run=True)  # the second kept expert stored first
    assert probe(tmp_path, h, i, 0)["error"] == (
        f"{path}: expert 1's tensors are not where the 1th expert's are in a run of the kept experts end to end")

    tensors = [(name.replace("e000", "e0").replace("e001", "e1"), *rest)
               for name, *rest in [(f"e{e.number:03d}.{p}", *e.parts[p]) for e in experts for p in e.parts]]
    write_safetensors(path, tensors)
    assert probe(tmp_path, h, i, 0)["error"] == f"{path}: no tensor e000.d.1"


def test_refusals(tmp_path):
    h, i = 256, 64
    rng = np.random.default_rng(4)
    write_pack(tmp_path, h, i, {0: ["a", "b+a"], 1: ["pruned"]})
    path = tmp_path / "layer-000.safetensors"
    a, ba = make_expert(0, "a", h, i, rng), make_expert(1, "b+a", h, i, rng)
    assert probe(tmp_path, h, i, 5)["error"] == f"{tmp_path}: no layer 5"
    assert probe(tmp_path, h, i, 1)["error"] == f"{tmp_path}: layer 1 keeps no expert"

    # parts not in one range each: rows, tables, then the up's rows
    write_layer_file(path, [a, ba], order=[(0, "d.0"), (0, "u.0"), (0, "d.1"), (0, "u.1"),
                                           (1, "d.0"), (1, "d.1"), (1, "u.0"), (1, "u.1")])
    assert probe(tmp_path, h, i, 0)["error"] == (
        f"{path}: expert 1: the up's tensors do not follow the down's (a + b): an expert's parts are each copied as one range")

    # the up rows of the a format where b is written
    wrong = make_expert(1, "a", h, i, rng)
    write_layer_file(path, [a, wrong])
    assert probe(tmp_path, h, i, 0)["error"] == f"{path}: e001.u.0 is U8 [128, 64], where U8 [128, 96] is wanted"


def test_a_run_past_the_end_of_its_file(tmp_path):
    # H 6: an a row holds 1 byte, while a run steps 3HI/4 = 18 bytes for I 4; the last expert's
    # rows end the file, so the run's last step reaches past it
    h, i = 6, 4
    rng = np.random.default_rng(5)
    write_pack(tmp_path, h, i, {0: ["a", "a"]}, signs=[1] * h)
    experts = [make_expert(e, "a", h, i, rng) for e in range(2)]
    t = [(f"e{e.number:03d}.{p}", *e.parts[p]) for e in experts for p in ("d.1", "u.1")]
    t += [(f"e000.{p}", *experts[0].parts[p]) for p in ("d.0", "u.0")] + [("gap", "U8", [6], bytes(6))]
    t += [(f"e001.{p}", *experts[1].parts[p]) for p in ("d.0", "u.0")]
    path = tmp_path / "layer-000.safetensors"
    write_safetensors(path, t)
    assert probe(tmp_path, h, i, 0)["error"] == f"{path}: the tensors reach past the end of the file"


def test_layer_files_stay_inside_the_pack(tmp_path):
    (tmp_path / "outside.safetensors").write_bytes(b"")
    write_pack(tmp_path / "pack", 256, 64, {0: ["a"]}, files={0: "../outside.safetensors"})
    assert probe(tmp_path / "pack", 256, 64, 0)["error"] == '"../outside.safetensors": a layer file outside the pack'


def test_missing_copy_file(tmp_path):
    h, i = 256, 64
    write_pack(tmp_path / "pack", h, i, {0: ["a", "a"]})
    write_copy(tmp_path / "copy", h, i, {0: [(1, "b")]})
    os.remove(tmp_path / "copy" / "copy-000.safetensors")
    assert probe(tmp_path / "pack", h, i, 0, copies=[tmp_path / "copy"])["error"] == (
        f"{tmp_path}/copy/copy-000.safetensors: No such file or directory (os error 2)")

"""Binding the GPU kernel library: small fake libraries built here with cc, each broken in one way.

The fakes hash their names with their own FNV-1a in C, so the binding's ids are checked against an
independent table and not against themselves.
"""
import ctypes
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT
from pelk_gpu import _native as N

CC = shutil.which("cc") or shutil.which("gcc")
pytestmark = pytest.mark.skipif(CC is None, reason="needs a C compiler")

ALL = (list(N._ARGS) + [f"{name}_workspace" for name in N._SIZES] + list(N._PLAIN) + list(N._AUX)
       + ["error_string", "cuda_version"])

FAKE = r"""
#include <stdint.h>
#include <stddef.h>
#include <string.h>
struct entry { uint32_t id, reserved; void *fn; };
static uint32_t fnv1a(const char *s) {
  uint32_t h = 2166136261u;
  for (; *s; ++s) h = (h ^ (unsigned char)*s) * 16777619u;
  return h ? h : 1;
}
static int ok(void) { return 0; }
static int five(void) { return 5; }
static int cuda_version(void) { return 13000; }
static const char *error_string(int s) { return s == 5 ? "fake status five" : "other"; }
static const char *names[] = { NAMES };
static struct entry table[sizeof names / sizeof *names + 2];
#if VERSION > 0
int pelk_gpu_api_version(void) { return VERSION; }
#endif
#if HAS_TABLE
struct entry *pelk_gpu_table(int version) {
  size_t n = sizeof names / sizeof *names, i;
  if (NULL_TABLE || version != 16) return 0;
  for (i = 0; i < n; ++i) {
    table[i].id = fnv1a(names[i]);
    table[i].fn = (void *)ok;
    if (!strcmp(names[i], "kv_floor_set")) table[i].fn = (void *)five;
  }
  table[n - 2].fn = (void *)error_string;
  table[n - 1].fn = (void *)cuda_version;
  NULLED
  table[n].id = 0;
  table[n + 1].id = fnv1a("gpu");  /* after the end: never read */
  table[n + 1].fn = 0;
  return table;
}
#endif
"""


def fake(tmp_path, version=16, has_table=True, null_table=False, drop=(), nulled=None, name="fake"):
    names = [n for n in ALL if n not in drop]
    nulled_code = ""
    if nulled:
        nulled_code = f"table[{names.index(nulled)}].fn = 0;"
    src = tmp_path / f"{name}.c"
    src.write_text(FAKE.replace("NAMES", ", ".join(f'"{n}"' for n in names)).replace("NULLED", nulled_code))
    out = tmp_path / f"lib{name}.so"
    subprocess.run([CC, "-shared", "-fPIC", "-O0", f"-DVERSION={version}", f"-DHAS_TABLE={int(has_table)}",
                    f"-DNULL_TABLE={int(null_table)}", "-o", str(out), str(src)], check=True)
    return out


@pytest.fixture
def fresh(monkeypatch):
    """A binding in its state at import, whatever other tests loaded."""
    for name, value in [("_fn", {}), ("_query", {}), ("_native", None), ("_error_string", None),
                        ("_cuda_version", None)]:
        monkeypatch.setattr(N, name, value)
    return N


def test_import_opens_nothing():
    code = ("import threading, pelk_gpu._native as N\n"
            "assert N._fn == {} and N._query == {} and N._native is None\n"
            "assert N._error_string is None and N._cuda_version is None and N._NONE == (None, None, 0)\n"
            "seen = []\n"
            "t = threading.Thread(target=lambda: seen.append(N.local.fresh)); t.start(); t.join()\n"
            "assert seen == [False] and N.local.fresh is False\n"
            "assert (N.KV_STATUS_WORDS, N.KV_SECOND_AUX_AT) == (4096, 2056)\n"
            "assert N.kv_status_words() == 4096 and N.kv_second_aux_at() == 2056\n")
    subprocess.run([sys.executable, "-c", code], check=True, cwd=ROOT, env={"PYTHONPATH": str(ROOT)})


def test_table_ids_are_fnv1a():
    assert [N.table_id(n) for n in ("cuda_version", "error_string", "gpu", "kv_decode_workspace", "")] == [
        2448746565, 1957696739, 1195110677, 2344133281, 2166136261]


def test_tables_have_the_interface_shape():
    assert (len(N._ARGS), len(N._SIZES), len(N._PLAIN), len(N._AUX)) == (39, 16, 9, 6)
    assert not set(N._ARGS) & set(N._PLAIN) and not set(N._ARGS) & set(N._AUX)


def test_a_whole_library_binds_every_row(tmp_path, fresh):
    path = fake(tmp_path)
    N.load(path)
    assert (len(N._fn), len(N._query)) == (54, 16)
    assert len(N._fn["mma_gemm"].argtypes) == 14 and N._fn["mma_gemm"].argtypes[-1] is ctypes.c_void_p
    assert len(N._query["kv_decode"].argtypes) == 6 and len(N._query["mma_moe"].argtypes) == 8
    assert N._fn["kv_floor_set"].argtypes == (ctypes.c_int,)
    assert len(N._fn["aux_reset"].argtypes) == 2
    assert N.cuda_version() == 13000 and N.error_string(5) == "fake status five"
    with pytest.raises(RuntimeError, match=r"^kv_floor_set: fake status five$"):
        N.kv_floor_set(3)
    first = N._fn["gpu"]
    N.load(path)  # a second load rebinds
    assert N._fn["gpu"] is not first and len(N._fn) == 54


@pytest.mark.parametrize("version", [0, 15, 17])
def test_other_versions_are_refused_before_the_table(tmp_path, fresh, version):
    path = fake(tmp_path, version=version)
    shown = version or 1  # no version symbol counts as version 1
    with pytest.raises(RuntimeError) as e:
        N.load(path)
    assert str(e.value) == (f"{path}: its C API is version {shown}, this package's is 16: build the library of "
                            "this package's checkout (ninja -C build pelk_gpu_cuda13, or pelk_gpu_cuda12, in "
                            "build/gpulib), or unset PELK_GPU_LIB")
    assert N._fn == {} and N._query == {}


@pytest.mark.parametrize("kind, expected, bound", [
    (dict(null_table=True), ": its table is for another version of the C API", 0),
    (dict(drop=("f8_linear",)), ": no function f8_linear: a library of another build", 38),
    (dict(nulled="pass_a"), ": no function pass_a: a library of another build", 0),
    (dict(drop=("kv_decode_workspace",)), ": no function kv_decode_workspace: a library of another build", 39 + 13),
    (dict(drop=("cuda_version",)), ": no function cuda_version: a library of another build", 54 + 16),
])
def test_broken_tables_are_refused(tmp_path, fresh, kind, expected, bound):
    path = fake(tmp_path, **kind)
    with pytest.raises(RuntimeError) as e:
        N.load(path)
    assert str(e.value) == f"{path}{expected}"
    assert len(N._fn) + len(N._query) == bound
    assert N._cuda_version is None and N._native is None


def test_no_table_symbol_and_no_file(tmp_path, fresh):
    with pytest.raises(AttributeError):
        N.load(fake(tmp_path, has_table=False))
    with pytest.raises(OSError):
        N.load(tmp_path / "absent.so")
    assert N._fn == {}

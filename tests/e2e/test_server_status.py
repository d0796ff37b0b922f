"""/v1/pelk/status: answered only while a runner mode is set, with the machine monitor's series."""
import json
import sys
import time
import urllib.error
import urllib.request

import pytest

from conftest import BUILD, ROOT

sys.path.insert(0, str(ROOT / "tests/engine/server"))
from tiny_model import Server, make_tiny_model  # noqa: E402

SERIES = ["gpu_load", "vram_used", "gpu_temp", "power", "cpu", "ram_used", "disk_read", "tok_s"]


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    if not (BUILD / "tests/engine/server/server_test_engine").exists():
        pytest.skip("server_test_engine is not built")
    return make_tiny_model(tmp_path_factory.mktemp("model"))


def get(base, path):
    try:
        with urllib.request.urlopen(base + path) as r:
            return r.status, json.load(r)
    except urllib.error.HTTPError as e:
        return e.code, json.load(e)


def test_status_is_unknown_without_a_mode(model_dir):
    s = Server(BUILD, model_dir)
    try:
        assert get(s.base, "/v1/pelk/status")[0] == 404
    finally:
        s.close()


def test_status_document_with_the_monitor(model_dir):
    s = Server(BUILD, model_dir, "--mode", "fast")
    try:
        deadline = time.time() + 10
        while True:
            status, doc = get(s.base, "/v1/pelk/status")
            assert status == 200
            if len(doc["history"]["cpu"]) >= 2:
                break
            assert time.time() < deadline
            time.sleep(0.3)
        assert list(doc) == ["model", "mode", "ctx", "engine", "waiting", "stats", "places", "machine", "history",
                             "requests", "live_tok_s"]
        assert doc["model"] == "test/tiny-chat" and doc["mode"] == "fast" and doc["ctx"] == 4096
        assert doc["engine"]["state"] == "idle" and doc["engine"]["progress"] == 0
        assert list(doc["history"]) == SERIES
        assert doc["history"]["cpu"][0] is None and doc["history"]["cpu"][-1] is not None
        assert doc["machine"]["cores"] >= 1 and doc["machine"]["ram_total"] > 0
        assert doc["machine"]["tok_s"] == 0
        assert doc["stats"] == {} and doc["places"] is None and doc["requests"] == []
    finally:
        s.close()

"""The fit estimate against the fake Hub and on a model directory, as a user runs it."""

import os
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

import pelk_gpu

from tests.conftest import ROOT

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "hub"))
import fake_hub  # noqa: E402
import repos  # noqa: E402

pelk_gpu._bound("fit", "fit")  # imports the module and gives the package its own fit() back
fm = sys.modules["pelk_gpu.fit"]

INFO, TREE, CONFIG = "/api/models/org/tiny", "/api/models/org/tiny/tree/main", "/org/tiny/resolve/main/config.json"
REFUSED = ": no such repo on the Hub, or a gated or private one (then run pelk login, or set HF_TOKEN)"


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    root = repos.write_hub(tmp_path_factory.mktemp("hub"), {
        "tokens": {"hf_good": "alice"},
        "repos": {"org/gated": {"gated": True}, "org/tiny": {"parameters": {"BF16": 2048}}}})
    repos.write_model(root / "org" / "tiny", weight_bytes=4096)
    repos.write_model(root / "org" / "gated")
    repos.write_model(root / "org" / "packed", extra={"pelk.json": "{}"})
    with fake_hub.FakeHub(root) as server:
        yield server


@pytest.fixture()
def env(hub, tmp_path, monkeypatch):
    hub.clear()
    monkeypatch.setenv("HF_ENDPOINT", hub.url)
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    monkeypatch.delenv("HF_TOKEN", raising=False)
    return hub


def expected_line(name, folder, gpu_label, gpu_bytes):
    """The verdict worked out from the repository's own files."""
    weights = os.path.getsize(folder / "model.safetensors")
    kv = 2 * 128 * 1 * 2 * 8192  # one layer, head_dim 128, one KV head
    bf16 = weights + kv + 1.5 * 2 ** 30
    pelk = 4096 * 0.673 + (weights - 4096) + kv + 1.5 * 2 ** 30
    word = lambda need: "fits" if need <= gpu_bytes else "no"  # noqa: E731
    return (f"{name} on a {gpu_label} GPU: bf16 needs {bf16 / 1e9:.1f} GB, {word(bf16)}; "
            f"Pelk {pelk / 1e9:.1f} GB, {word(pelk)}\n")


def pelk(*args, **env):
    return subprocess.run([sys.executable, "-m", "pelk_gpu", *args], cwd=ROOT, capture_output=True, text=True,
                          env={**os.environ, **env}, timeout=120)


def test_command_line_on_the_hub_and_on_a_directory(env, tmp_path):
    out = pelk("fit", "org/tiny", "--gpu", "24GB")
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout == expected_line("tiny", env.state.root / "org" / "tiny", "24 GB", 25757220864)
    assert [(r["path"], r["user_agent"]) for r in env.requests()] == [
        (INFO, "pelk"), (TREE, "pelk"), (CONFIG, "pelk")]

    folder = repos.write_model(tmp_path / "models" / "tiny", weight_bytes=4096)
    out = pelk("fit", str(folder), "--gpu", "1000000000")
    assert (out.returncode, out.stdout) == (0, expected_line("tiny", folder, "1.0 GB", 10 ** 9))

    out = pelk("fit", "org/packed")
    assert out.returncode != 0
    assert "org/packed is a packed save (its source is named in pelk.json): fit the source" in out.stderr


FIX = "Check the model's config.json: the estimate reads the model's shape from it"


@pytest.mark.parametrize("args, config, said", [
    (["--gpu", "0"], None, "pelk: --gpu 0: not a GPU size this estimate knows.\n  Give one of 16GB, 24GB, 32GB, 48GB, "
                           "80GB, 96GB, 141GB, or its memory in bytes: --gpu 24GB\n"),
    (["--context", "0"], None, "pelk: --context 0: not a context length.\n  Give the tokens of the KV cache, 1 or "
                               "more: --context 8192\n"),
    (["--context", "-4096"], None, "pelk: --context -4096: not a context length.\n  Give the tokens of the KV cache, "
                                   "1 or more: --context 8192\n"),
    ([], "[1, 2]", "pelk: {m}: its config.json is not a JSON object (it holds a list).\n  " + FIX + "\n"),
    ([], "{}", "pelk: {m}: its config.json has no num_hidden_layers.\n  " + FIX + "\n"),
    ([], '{"num_hidden_layers": 1000000000000, "head_dim": 128}',
     "pelk: {m}: its config.json's num_hidden_layers is 1000000000000, more than the 100,000 layers any model has.\n  "
     + FIX + "\n"),
    ([], '{"num_hidden_layers": 2, "hidden_size": "64", "num_attention_heads": 2}',
     "pelk: {m}: its config.json's hidden_size is \"64\", not a whole number of 1 or more.\n  " + FIX + "\n"),
    ([], '{"num_hidden_layers": 2, "head_dim": 128, "num_attention_heads": 2, "num_key_value_heads": 0}',
     "pelk: {m}: its config.json's num_key_value_heads is 0, not a whole number of 1 or more.\n  " + FIX + "\n"),
    ([], '{"num_hidden_layers": 2, "head_dim": 128, "num_attention_heads": 3, "num_key_value_heads": 2}',
     "pelk: {m}: its config.json gives 3 attention heads to 2 KV heads, which do not share them alike.\n  " + FIX
     + "\n"),
    ([], '{"num_hidden_layers": 2,\n "head_dim": 128', "pelk: {m}/config.json: not JSON (Expecting ',' delimiter: "
                                                     "line 2 column 17 (char 41)): cut short or damaged.\n  Download "
                                                     "or copy the model again, or mend its config.json\n"),
])
def test_the_command_line_judges_its_input(tmp_path, args, config, said):
    folder = repos.write_model(tmp_path / "tiny", weight_bytes=4096)
    if config is not None:
        (folder / "config.json").write_text(config)
    out = pelk("fit", str(folder), *args)
    assert (out.returncode, out.stdout, out.stderr) == (1, "", said.replace("{m}", str(folder)))


def test_describes_the_top_level_of_the_repository(env):
    config, params, files = fm._hub("org/tiny")
    assert config["head_dim"] == 128 and params == {"BF16": 2048}
    names = [n for n, _ in files]
    assert "model.safetensors" in names and "README.md" in names
    assert not any(n.startswith("docs") for n in names)


@pytest.mark.parametrize("repo, faults, path, status", [
    ("org/missing", [], "/api/models/org/missing", 404),
    ("org/gated", [], "/api/models/org/gated", 403),
    ("org/tiny", [{"path": "^" + INFO + "$", "status": 401}], INFO, 401),
    # model information and tree public, config.json gated: the third request fails
    ("org/tiny", [{"path": "^" + CONFIG + "$", "status": 403}], CONFIG, 403),
])
def test_refusals_name_the_refused_path(env, repo, faults, path, status):
    env.add_faults(*faults)
    with pytest.raises(fm.HubError) as e:
        fm.fit(repo)
    assert (str(e.value), e.value.status) == (path + REFUSED, status)
    assert isinstance(e.value.__cause__, urllib.error.HTTPError)
    assert [r["path"] for r in env.requests()][-1] == path


def test_other_failures_pass_unchanged(env, monkeypatch):
    env.add_faults({"path": "^" + TREE + "$", "status": 500})
    with pytest.raises(urllib.error.HTTPError) as e:
        fm._hub("org/tiny")
    assert e.value.code == 500 and not isinstance(e.value, fm.HubError)
    # the endpoint is joined as it stands (the fake's server folds leading slashes, so look here)
    monkeypatch.setenv("HF_ENDPOINT", env.url + "/")
    asked = []
    monkeypatch.setattr(urllib.request.OpenerDirector, "open",
                        lambda self, request, timeout: asked.append((request.full_url, timeout)) or 1 / 0)
    with pytest.raises(ZeroDivisionError):
        fm._hub("org/tiny")
    assert asked == [(env.url + "//api/models/org/tiny", 60)]


def test_the_token_stays_with_its_host(env, monkeypatch):
    monkeypatch.setenv("HF_TOKEN", "hf_good")
    port = env.port
    env.add_faults(
        {"path": "^" + INFO + "$", "redirect_to": f"http://127.0.0.1:{port}/api/models/org/tiny"},
        {"path": "^" + TREE + "$", "redirect_to": f"http://localhost:{port}/bounce"},
        {"path": "^/bounce$", "redirect_to": f"http://127.0.0.1:{port}/api/models/org/tiny/tree/main"})
    fm._hub("org/tiny")
    seen = [(r["path"], r["host"].split(":")[0], r["authorization"]) for r in env.requests()]
    assert seen == [
        (INFO, "127.0.0.1", "Bearer hf_good"), (INFO, "127.0.0.1", "Bearer hf_good"),
        (TREE, "127.0.0.1", "Bearer hf_good"), ("/bounce", "localhost", None), (TREE, "127.0.0.1", None),
        (CONFIG, "127.0.0.1", "Bearer hf_good")]


def hide_huggingface_hub(monkeypatch):
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)


@pytest.mark.parametrize("hf, env_token, file_text, want", [
    ("yes", "hf_env", None, "hf_env"),
    ("none", "hf_env", "hf_file", None),  # huggingface_hub's answer is final
    ("hidden", "hf_env", "hf_file", "hf_env"),
    ("hidden", "", " hf_file \n", "hf_file"),
    ("hidden", None, "hf_file", "hf_file"),
    ("hidden", "", None, ""),
    ("hidden", None, None, None),
])
def test_token_sources(env, tmp_path, monkeypatch, hf, env_token, file_text, want):
    if env_token is not None:
        monkeypatch.setenv("HF_TOKEN", env_token)
    if file_text is not None:
        (tmp_path / "hf").mkdir()
        (tmp_path / "hf" / "token").write_text(file_text)
    if hf == "hidden":
        hide_huggingface_hub(monkeypatch)
    elif hf == "none":
        import huggingface_hub
        monkeypatch.setattr(huggingface_hub, "get_token", lambda: None)
    assert fm._token() == want
    fm._get(INFO)
    assert env.requests()[-1]["authorization"] == (f"Bearer {want}" if want else None)


def test_default_token_file(env, tmp_path, monkeypatch):
    hide_huggingface_hub(monkeypatch)
    monkeypatch.delenv("HF_HOME")
    for name in ("XDG_CACHE_HOME", "HF_TOKEN_PATH"):  # the token's folder is made of them, as huggingface_hub does
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / ".cache" / "huggingface").mkdir(parents=True)
    (tmp_path / ".cache" / "huggingface" / "token").write_text("hf_home\n")
    assert fm._token() == "hf_home"


def test_pack_judges_a_hub_models_config_before_its_weights(hub, tmp_path):
    """pack of a Hub model whose config.json no load takes: refused from config.json alone, its
    weights never asked for."""
    import json
    broken = hub.state.root / "org" / "broken"
    repos.write_model(broken)
    config = json.loads((broken / "config.json").read_text())
    (broken / "config.json").write_text(json.dumps({**config, "num_key_value_heads": 0}))
    hub.state.reload()
    hub.clear()
    r = pelk("pack", "org/broken", str(tmp_path / "out"), HF_ENDPOINT=hub.url, HF_HOME=str(tmp_path / "hf"))
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.endswith("pelk: org/broken: its config.json's num_key_value_heads is 0, not a whole number of 1 or "
                             "more.\n  Pack another revision or a fixed copy of the model: every load reads its shape "
                             "from config.json\n"), r.stderr
    assert not any(entry["path"].endswith(".safetensors") for entry in hub.state.log), hub.state.log
    assert not (tmp_path / "out").exists()


def test_a_hub_config_that_is_not_json(hub, tmp_path):
    folder = repos.write_model(hub.state.root / "org" / "notjson")
    (folder / "config.json").write_text('{"num_hidden_layers": 2,')
    hub.state.reload()
    r = pelk("fit", "org/notjson", HF_ENDPOINT=hub.url, HF_HOME=str(tmp_path / "hf"))
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("pelk: org/notjson: its config.json is not JSON (Expecting property name enclosed in double "
                        "quotes: line 1 column 25 (char 24)).\n  Pick another revision or a fixed copy of the model: "
                        "the estimate reads its shape from config.json\n")

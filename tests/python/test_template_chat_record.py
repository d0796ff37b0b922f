"""The chat record (Chat::load and Chat::render) against transformers' own chat template
rendering: the same model directory, conversation, tools and flags give the same prompt. Both
read the local clock for strftime_now."""
import importlib.util
import json
import subprocess

import pytest
from transformers.utils.chat_template_utils import render_jinja_template

import test_template_differential as corpus
from conftest import BUILD, ROOT

TOOL = (BUILD / "tests" / "engine" / "chat" / "pelk-chat-render").absolute()


def default_model_template():
    spec = importlib.util.spec_from_file_location("default_model", ROOT / "scripts" / "default_model.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.CHAT_TEMPLATE


def ours(model_dir, messages, tools=None, add_generation_prompt=False, extra=None):
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is not built: build the target pelk-chat-render first")
    request = {"messages": messages, "tools": tools, "add_generation_prompt": add_generation_prompt,
               "extra": extra or {}}
    proc = subprocess.run([str(TOOL), str(model_dir)], input=json.dumps(request), capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def theirs(template, special, messages, tools=None, add_generation_prompt=False, extra=None):
    try:
        rendered, _ = render_jinja_template([messages], tools=tools, chat_template=template,
                                            add_generation_prompt=add_generation_prompt,
                                            **special, **(extra or {}))
        return {"ok": True, "text": rendered[0]}
    except Exception as e:  # a refusal of either kind
        return {"ok": False, "error": str(e)}


SPECIAL_FORMS = [
    # (tokenizer_config members, the special tokens transformers would hand the template)
    ({"bos_token": "<s>", "eos_token": "</s>"}, {"bos_token": "<s>", "eos_token": "</s>"}),
    ({"bos_token": {"content": "<|begin|>", "lstrip": False, "__type": "AddedToken"},
      "eos_token": {"content": "<|end|>"}, "pad_token": None, "unk_token": "<unk>"},
     {"bos_token": "<|begin|>", "eos_token": "<|end|>", "unk_token": "<unk>"}),
    ({}, {}),
]


def test_family_templates_render_as_transformers_does(tmp_path):
    failures, checked = [], 0
    templates = dict(corpus.FAMILY_TEMPLATES, own_chat=corpus.OWN_CHAT, default_model=default_model_template())
    for t_index, (name, template) in enumerate(templates.items()):
        for s_index, (config_tokens, special) in enumerate(SPECIAL_FORMS):
            model = tmp_path / f"{t_index}-{s_index}"
            model.mkdir()
            (model / "tokenizer_config.json").write_text(
                json.dumps({"chat_template": template, **config_tokens}, ensure_ascii=False))
            for conv_name, messages in corpus.CONVERSATIONS.items():
                for tools in (None, corpus.TOOLS):
                    for gen in (False, True):
                        extra = {"enable_thinking": gen}
                        a = ours(model, messages, tools, gen, extra)
                        b = theirs(template, special, messages, tools, gen, extra)
                        checked += 1
                        if a["ok"] != b["ok"] or (a["ok"] and a["text"] != b["text"]):
                            failures.append(f"{name}/{s_index}/{conv_name}/tools={tools is not None}/gen={gen}:\n"
                                            f"  transformers: {b}\n  ours:         {a}")
                        if not a["ok"]:
                            assert a["error"].startswith("the chat template: "), a["error"]
    assert not failures, f"{len(failures)} of {checked} differ:\n" + "\n".join(failures[:10])


def test_template_file_wins_and_missing_templates(tmp_path):
    model = tmp_path / "m"
    model.mkdir()
    (model / "tokenizer_config.json").write_text(json.dumps({"chat_template": "config", "eos_token": "E"}))
    (model / "chat_template.jinja").write_text("file {{ eos_token }} {{ messages | length }}\n")
    assert ours(model, [{"role": "user", "content": "x"}]) == {"ok": True, "text": "file E 1"}

    bare = tmp_path / "bare"
    bare.mkdir()
    assert ours(bare, []) == {"ok": None}
    (bare / "tokenizer_config.json").write_text(json.dumps({"chat_template": [{"name": "default", "template": "x"}]}))
    assert ours(bare, []) == {"ok": None}
    (bare / "tokenizer_config.json").write_text("{not json")
    result = ours(bare, [])
    assert result["ok"] is False and result["error"].startswith(f"{bare}/tokenizer_config.json: JSON: ")


@pytest.mark.parametrize("zone", ["UTC", "Pacific/Kiritimati", "America/St_Johns", "Asia/Kolkata"])
def test_strftime_now_reads_the_local_clock(tmp_path, zone):
    import datetime
    import os
    import zoneinfo

    fmt = "%Y-%m-%d %H %A %a %B %b %j %p %I %y %e"
    (tmp_path / "chat_template.jinja").write_text("{{ strftime_now('" + fmt + "') }}")
    env = dict(os.environ, TZ=zone)
    for _ in range(2):  # once more when the hour turned between the two readings
        proc = subprocess.run([str(TOOL), str(tmp_path)], input="{}", capture_output=True, text=True, env=env,
                              timeout=60)
        expected = datetime.datetime.now(zoneinfo.ZoneInfo(zone)).strftime(fmt)
        if json.loads(proc.stdout) == {"ok": True, "text": expected}:
            return
    assert json.loads(proc.stdout) == {"ok": True, "text": expected}

"""Files written by Python `tokenizers` that use a stage we do not build are refused with a
text naming that stage, never tokenized some other way."""

import json
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from conftest import BUILD  # noqa: E402
from tokenizers import Tokenizer, decoders, models, normalizers, pre_tokenizers, processors  # noqa: E402

TOOL = BUILD / "libs" / "tokenizer" / "tokenize_tool"


def bpe():
    return Tokenizer(models.BPE(vocab={"a": 0, "b": 1, "ab": 2}, merges=[("a", "b")]))


def with_stage(attr, value):
    tok = bpe()
    setattr(tok, attr, value)
    return tok


CASES = [
    (Tokenizer(models.WordPiece(vocab={"[UNK]": 0, "a": 1}, unk_token="[UNK]")),
     'the tokenizer model "WordPiece" is not supported (only BPE is)'),
    (Tokenizer(models.Unigram([("a", -1.0), ("b", -2.0)])), 'the tokenizer model "Unigram" is not supported (only BPE is)'),
    (Tokenizer(models.WordLevel(vocab={"a": 0, "[UNK]": 1}, unk_token="[UNK]")),
     'the tokenizer model "WordLevel" is not supported (only BPE is)'),
    (with_stage("normalizer", normalizers.BertNormalizer()), 'the normalizer "BertNormalizer" is not supported'),
    (with_stage("normalizer", normalizers.Sequence([normalizers.NFC(), normalizers.Nmt()])),
     'the normalizer "Nmt" is not supported'),
    (with_stage("pre_tokenizer", pre_tokenizers.Whitespace()), 'the pre-tokenizer "Whitespace" is not supported'),
    (with_stage("pre_tokenizer", pre_tokenizers.BertPreTokenizer()), 'the pre-tokenizer "BertPreTokenizer" is not supported'),
    (with_stage("pre_tokenizer", pre_tokenizers.Sequence([pre_tokenizers.Digits(), pre_tokenizers.UnicodeScripts()])),
     'the pre-tokenizer "UnicodeScripts" is not supported'),
    (with_stage("decoder", decoders.WordPiece()), 'the decoder "WordPiece" is not supported'),
    (with_stage("decoder", decoders.CTC()), 'the decoder "CTC" is not supported'),
    (with_stage("decoder", decoders.BPEDecoder()), 'the decoder "BPEDecoder" is not supported'),
    (Tokenizer(models.BPE(vocab={"a": 0}, merges=[], dropout=0.5)),
     "BPE dropout is not supported (it makes tokenization random)"),
]


@pytest.mark.parametrize("tok,error", CASES, ids=[e for _, e in CASES])
def test_unsupported_stages_are_refused_by_name(tok, error, tmp_path):
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is not built")
    path = tmp_path / "tokenizer.json"
    tok.save(str(path))
    out = subprocess.run([str(TOOL), str(path)], input=b'{"encode": "ab"}\n', capture_output=True, timeout=60)
    assert out.returncode == 1
    assert json.loads(out.stdout) == {"error": error}


def test_supported_post_processors_add_their_tokens(tmp_path):
    """Bert- and Roberta-style processors, beside the template ones the kinds use."""
    for processor in (processors.BertProcessing(("[SEP]", 1), ("[CLS]", 0)),
                      processors.RobertaProcessing(("</s>", 1), ("<s>", 0))):
        tok = bpe()
        tok.post_processor = processor
        path = tmp_path / "tokenizer.json"
        tok.save(str(path))
        requests = b'{"encode": "abab", "add_special": true}\n{"encode": "abab", "add_special": false}\n'
        out = subprocess.run([str(TOOL), str(path)], input=requests, capture_output=True, timeout=60)
        replies = [json.loads(line) for line in out.stdout.decode().split("\n") if line]
        assert replies == [{"ids": tok.encode("abab").ids}, {"ids": tok.encode("abab", add_special_tokens=False).ids}]

"""Tokenizers of the kinds the engine's model families use, trained with Python `tokenizers`
on a corpus of ours, and a hostile corpus to compare encoders on. Shared by the tokenizer
tests and the tokenizer benchmark."""

import json
import random

from tokenizers import Regex, Tokenizer, decoders, models, normalizers, pre_tokenizers, processors, trainers

QWEN2_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
               r"|\s*[\r\n]+|\s+(?!\S)|\s+")
QWEN35_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}"
                r"| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")
LLAMA3_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*"
                r"|\s*[\r\n]+|\s+(?!\S)|\s+")
CASED_SPLIT = (r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+"
               r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*"
               r"|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+")

CHAT_TOKENS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]

TRAIN_TEXT = """\
The quick brown fox jumps over the lazy dog. It's what they'll say, isn't it? We've done it; I'm sure you'd agree.
def tokenize(text: str) -> list[int]:
    return [ord(c) for c in text if c.isprintable()]  # 42 items, 3.14159 ratio
Der Straßenbahnfahrer fährt über die Brücke. Ça coûte 12,50 € à Paris.
Москва — столица России. Αθήνα είναι η πρωτεύουσα. 東京は日本の首都です。北京是中国的首都。
서울은 한국의 수도입니다. العربية لغة جميلة. עברית היא שפה. हिन्दी भाषा। ภาษาไทย
Emoji: 😀 👍🏽 👨‍👩‍👧 🇩🇪 ❤️ — and numbers 0123456789, 2024-06-01, 1,000,000.
<html><body class="x">Hello &amp; welcome</body></html> {"key": [1, 2, 3], "ok": true}
"""


def corpus_for_training():
    lines = TRAIN_TEXT.splitlines()
    rng = random.Random(7)
    out = []
    for _ in range(400):
        rng.shuffle(lines)
        out.append(" ".join(lines[: rng.randint(1, len(lines))]))
    return out


def _with_byte_tokens(tok, fuse_unk=True):
    """The SentencePiece form: the 256 "<0xNN>" byte tokens in the model's vocabulary."""
    data = json.loads(tok.to_str())
    vocab = data["model"]["vocab"]
    next_id = max(vocab.values()) + 1
    for b in range(256):
        name = "<0x%02X>" % b
        if name not in vocab:
            vocab[name] = next_id
            next_id += 1
    data["model"]["byte_fallback"] = True
    data["model"]["fuse_unk"] = fuse_unk
    return Tokenizer.from_str(json.dumps(data))


def _train(tok, vocab_size, specials, alphabet=()):
    trainer = trainers.BpeTrainer(vocab_size=vocab_size, special_tokens=list(specials),
                                  initial_alphabet=list(alphabet), show_progress=False)
    tok.train_from_iterator(corpus_for_training(), trainer=trainer)
    return tok


def _byte_level(split, vocab_size=900, normalizer=None, ignore_merges=False, bos=None):
    tok = Tokenizer(models.BPE(ignore_merges=ignore_merges))
    if normalizer is not None:
        tok.normalizer = normalizer
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(split, behavior="isolated") if split else pre_tokenizers.Digits(individual_digits=True),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=split is None),
    ])
    tok.decoder = decoders.ByteLevel()
    specials = CHAT_TOKENS + ([bos] if bos else [])
    _train(tok, vocab_size, specials, pre_tokenizers.ByteLevel.alphabet())
    if bos:
        tok.post_processor = processors.Sequence([
            processors.ByteLevel(trim_offsets=False),
            processors.TemplateProcessing(single=f"{bos} $A", special_tokens=[(bos, tok.token_to_id(bos))]),
        ])
    else:
        tok.post_processor = processors.ByteLevel(trim_offsets=False)
    tok.add_tokens(["<think>", "</think>"])
    return tok


def _sentencepiece(pre_tokenizer=None, normalizer="llama", strip=True, vocab_size=700):
    tok = Tokenizer(models.BPE(unk_token="<unk>", fuse_unk=True))
    if normalizer == "llama":
        tok.normalizer = normalizers.Sequence([normalizers.Prepend("▁"), normalizers.Replace(" ", "▁")])
    elif normalizer == "gemma":
        tok.normalizer = normalizers.Replace(" ", "▁")
    if pre_tokenizer is not None:
        tok.pre_tokenizer = pre_tokenizer
    steps = [decoders.Replace("▁", " "), decoders.ByteFallback(), decoders.Fuse()]
    if strip:
        steps.append(decoders.Strip(content=" ", left=1, right=0))
    tok.decoder = decoders.Sequence(steps)
    _train(tok, vocab_size, ["<unk>", "<s>", "</s>"])
    tok = _with_byte_tokens(tok)
    tok.post_processor = processors.TemplateProcessing(single="<s> $A", special_tokens=[("<s>", tok.token_to_id("<s>"))])
    from tokenizers import AddedToken
    tok.add_special_tokens([AddedToken("<start_of_turn>", normalized=False), AddedToken("<end_of_turn>", normalized=False)])
    return tok


def _gemma_many_added():
    """Gemma's traits: thousands of reserved special tokens and whitespace runs as added tokens."""
    from tokenizers import AddedToken
    tok = _sentencepiece(pre_tokenizers.Split("▁", behavior="merged_with_previous"), normalizer="gemma", strip=False)
    tok.add_special_tokens([AddedToken(f"<unused{i}>", normalized=False) for i in range(3000)])
    tok.add_tokens([AddedToken(t, normalized=False) for t in ["\n\n", "\n\n\n", "\t\t", "▁▁", "<br>", "</td>"]])
    return tok


def _metaspace(prepend_scheme, split, normalizer=None):
    tok = Tokenizer(models.BPE(unk_token="<unk>"))
    if normalizer is not None:
        tok.normalizer = normalizer
    tok.pre_tokenizer = pre_tokenizers.Metaspace(replacement="▁", prepend_scheme=prepend_scheme, split=split)
    tok.decoder = decoders.Metaspace(replacement="▁", prepend_scheme=prepend_scheme, split=split)
    _train(tok, 600, ["<unk>", "<s>", "</s>"])
    tok.post_processor = processors.TemplateProcessing(single="<s> $A </s>", special_tokens=[
        ("<s>", tok.token_to_id("<s>")), ("</s>", tok.token_to_id("</s>"))])
    return tok


def _gpt2():
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    tok.decoder = decoders.ByteLevel()
    tok.post_processor = processors.ByteLevel(trim_offsets=True)
    return _train(tok, 700, ["<|endoftext|>"], pre_tokenizers.ByteLevel.alphabet())


def _added_token_rules():
    """Added tokens of every flavour over a normalizer that changes text."""
    from tokenizers import AddedToken
    tok = Tokenizer(models.BPE())
    tok.normalizer = normalizers.Sequence([normalizers.NFKC(), normalizers.Lowercase(), normalizers.Strip()])
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=True, use_regex=True)
    tok.decoder = decoders.ByteLevel()
    _train(tok, 600, [], pre_tokenizers.ByteLevel.alphabet())
    tok.add_special_tokens([
        AddedToken("<|im_start|>", normalized=False),
        AddedToken("<mask>", lstrip=True, normalized=False),
        AddedToken("<sep>", rstrip=True, normalized=False),
        AddedToken("[WORD]", single_word=True, normalized=False),
    ])
    tok.add_tokens([
        AddedToken("Hello World", normalized=True),   # matched after lowercasing
        AddedToken("ﬁne", normalized=True),           # NFKC turns it into "fine"
        AddedToken(" padded ", normalized=False),
        AddedToken("<tool>", lstrip=True, rstrip=True, normalized=False),
    ])
    return tok


def _accents():
    tok = Tokenizer(models.BPE(unk_token="[UNK]", continuing_subword_prefix="##", end_of_word_suffix="</w>"))
    tok.normalizer = normalizers.Sequence([normalizers.NFD(), normalizers.StripAccents(), normalizers.NFC()])
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(" ", behavior="removed"),
        pre_tokenizers.Digits(individual_digits=False),
        pre_tokenizers.Split(r"\p{P}", behavior="merged_with_next"),
    ])
    trainer = trainers.BpeTrainer(vocab_size=500, special_tokens=["[UNK]"], show_progress=False,
                                  continuing_subword_prefix="##", end_of_word_suffix="</w>")
    tok.train_from_iterator(corpus_for_training(), trainer=trainer)
    return tok


def _contiguous():
    tok = Tokenizer(models.BPE(unk_token="<unk>", fuse_unk=False))
    tok.normalizer = normalizers.Sequence([normalizers.NFKD(), normalizers.Replace(Regex(r"[0-9]{2,}"), "<num>")])
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(r"\s+", behavior="contiguous"),
        pre_tokenizers.Split(Regex(r"[aeiou]"), behavior="merged_with_previous", invert=True),
    ])
    tok.decoder = decoders.Sequence([decoders.Replace(Regex(r"o+|\s$"), "0"), decoders.Fuse()])
    _train(tok, 400, ["<unk>"])
    return tok


def _large_vocabulary(merge_count=120_000, seed=3):
    """A byte-level vocabulary of the size real ones have, its merges drawn at random from
    pairs of neighbouring tokens in words of the corpus, so that merges nest deep."""
    rng = random.Random(seed)
    alphabet = sorted(pre_tokenizers.ByteLevel.alphabet())
    tokens = list(alphabet)
    vocab = {c: i for i, c in enumerate(tokens)}
    split = pre_tokenizers.Sequence([pre_tokenizers.Split(Regex(QWEN2_SPLIT), behavior="isolated"),
                                     pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
    words = [list(w) for line in corpus_for_training()[:50] for w, _ in split.pre_tokenize_str(line)]
    merges = []
    while len(merges) < merge_count:
        word = words[rng.randrange(len(words))]
        if len(word) < 2:
            left, right = tokens[rng.randrange(len(tokens))], rng.choice(alphabet)
        else:
            i = rng.randrange(len(word) - 1)
            left, right = word[i], word[i + 1]
            word[i:i + 2] = [left + right]
        if left + right in vocab:
            continue
        vocab[left + right] = len(tokens)
        tokens.append(left + right)
        merges.append((left, right))
        if rng.random() < 0.2:
            words.append([rng.choice(alphabet) for _ in range(rng.randint(2, 12))])
    tok = Tokenizer(models.BPE(vocab=vocab, merges=merges))
    tok.normalizer = normalizers.NFC()
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(QWEN2_SPLIT), behavior="isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False),
    ])
    tok.decoder = decoders.ByteLevel()
    tok.add_special_tokens(CHAT_TOKENS)
    return tok


KINDS = {
    "qwen3": lambda: _byte_level(QWEN2_SPLIT, normalizer=normalizers.NFC()),
    "qwen35": lambda: _byte_level(QWEN35_SPLIT, normalizer=normalizers.NFC()),
    "llama3": lambda: _byte_level(LLAMA3_SPLIT, ignore_merges=True, bos="<|begin_of_text|>"),
    "glm": lambda: _byte_level(LLAMA3_SPLIT, vocab_size=1200),
    "nemotron": lambda: _byte_level(CASED_SPLIT, bos="<s>"),
    "digits_bytelevel": lambda: _byte_level(None),
    "llama2_sentencepiece": lambda: _sentencepiece(),
    # The newer conversion of SentencePiece models: no normalizer, a Metaspace that only
    # marks the start of the text.
    "llama_metaspace_first": lambda: _sentencepiece(
        pre_tokenizers.Metaspace(replacement="▁", prepend_scheme="first", split=False), normalizer=None),
    "gemma_sentencepiece": lambda: _sentencepiece(normalizer="gemma", strip=False),
    "gemma_split_spaces": lambda: _sentencepiece(
        pre_tokenizers.Split("▁", behavior="merged_with_previous"), normalizer="gemma", strip=False),
    "gemma_many_added": _gemma_many_added,
    "metaspace_first": lambda: _metaspace("first", True),
    "metaspace_always_whole": lambda: _metaspace("always", False),
    "metaspace_never": lambda: _metaspace("never", True),
    # A normalizer that drops the first characters: the rest no longer begins the text.
    "metaspace_first_stripped": lambda: _metaspace("first", True, normalizers.Sequence([
        normalizers.Strip(left=True, right=False), normalizers.StripAccents(), normalizers.Replace("x", "")])),
    "gpt2": lambda: _gpt2(),
    "added_token_rules": _added_token_rules,
    "accents_affixes": _accents,
    "contiguous_inverted": _contiguous,
    "large_vocabulary": _large_vocabulary,
}


def build(kind):
    return KINDS[kind]()


# ---------------------------------------------------------------- the hostile corpus

FRAGMENTS = [
    "Hello", "hello", "HELLO", "Hello World", "hello world", "world", " the", "The", "it's", "IT'S", "we've",
    "they'RE", "I'll", "'d", "'", "''", "don't", "fox", "jumps", "Straße", "Ärger", "fährt", "ﬁne", "ﬀ", "Å",
    "İstanbul", "ǅ", "ß", "ΣΑΣ", "Москва", "Ελληνικά", "東京", "北京是中国的首都", "서울", "한국어", "각",
    "العربية", "עברית", "हिन्दी", "ภาษาไทย", "ქართული", "🙂", "😀", "👍🏽", "👨‍👩‍👧", "🇩🇪", "❤️", "🏳️‍🌈",
    "e\u0301", "a\u0308\u0301", "n\u0303", "\u0301", "\u0301\u0301\u0301", "o\u0302\u0323", "Z\u0351\u0352\u0353",
    "0", "7", "42", "123", "1234", "12345678901234567890", "3.14159", "1,000,000", "٣٤٥", "１２３", "²³", "½",
    "Ⅻ", "𝟘𝟙", " ", "  ", "   ", "\t", "\t\t", "\n", "\n\n", "\r\n", " \n ", "\u00a0", "\u3000", "\u2028",
    "\u200b", "\u200d", "\ufeff", "\u0085", "\x0b", "\x0c", "<|im_start|>", "<|im_end|>", "<|endoftext|>",
    "<|im_start", "im_start|>", "<|IM_START|>", "< |im_end|>", "<|im_end|><|im_start|>", "<s>", "</s>", "<unk>",
    "<s", "s>", "<start_of_turn>", "<end_of_turn>", "<start_of_turn", "<think>", "</think>", "<thin",
    "<|begin_of_text|>", "<mask>", " <mask>", "<mask> ", "<sep>", "<sep>  x", "[WORD]", "a[WORD]b", " [WORD] ",
    "x<tool> y", "<tool>", " padded ", "padded", "<0x41>", "<0x0A>", "<0xZZ>", "▁", "▁▁", "▁hello", "##", "</w>",
    "Ġ", "Ċ", "ĠĠ", "def f(x):", "    return x", "{\"a\": [1, 2]}", "<div>", "&amp;", "a/b/c", "C:\\path",
    "...", "!!!", "?!", "—", "–", "«»", "“quoted”", "$", "€", "¥100", "#hashtag", "@user", "__init__",
    "snake_case", "CamelCase", "HTTPServer", "iPhone", "x=1;y=2", "\\n", "%s", "\x01", "\x7f", "\ud7ff",
    "\ue000", "\U0001f9ff", "\U0010fffd", "\U00020000",
]


# Blocks whose characters are settled since Unicode 13 at the latest: characters assigned
# later are classified by each implementation's own Unicode tables, which differ in age.
CHARACTER_RANGES = [
    (0x20, 0x7e), (0xa0, 0x52f), (0x591, 0x6ff), (0x900, 0x97f), (0xe00, 0xe7f), (0x1100, 0x11ff),
    (0x1e00, 0x1fff), (0x2000, 0x2064), (0x2100, 0x2b73), (0x3000, 0x30ff), (0x4e00, 0x9fa5),
    (0xac00, 0xd7a3), (0xe000, 0xe0ff), (0xfb00, 0xfb4f), (0xff00, 0xffef), (0x1d400, 0x1d7ff),
    (0x1f300, 0x1f64f), (0x1f900, 0x1f970), (0x20000, 0x2a6d6), (0xf0000, 0xf00ff),
]


def hostile_corpus(count=1500, seed=1234):
    rng = random.Random(seed)
    texts = ["", " ", "a", "\n", "  leading", "trailing  ", "x leading", "xx", "\u0301\u0301 a", " <s> a",
             "\t mixed \n whitespace \r\n runs   "]
    texts += FRAGMENTS
    for _ in range(count):
        n = rng.randint(1, 12)
        parts = []
        for _ in range(n):
            r = rng.random()
            if r < 0.7:
                parts.append(rng.choice(FRAGMENTS))
            elif r < 0.85:
                parts.append(" " * rng.randint(1, 4))
            else:
                low, high = rng.choice(CHARACTER_RANGES)
                parts.append(chr(rng.randint(low, high)))
        texts.append("".join(parts))
    texts.append(TRAIN_TEXT)
    texts.append(TRAIN_TEXT * 20)
    return texts

"""Every word of a command line judged before a command runs, as pelk-engine judges its own: an option
the command does not take (with the nearest one it does), a word where the command takes no more, an
option written with a dash look-alike, and an option given twice with two values. Standard library
only: the parsers of every command are made of `Parser`."""

import argparse
import sys

# What word processors and chat programs put where "--" was typed: the hyphen and dash characters,
# the minus sign and their small and full-width forms.
DASHES = frozenset("\u2010\u2011\u2012\u2013\u2014\u2015\u2212\ufe58\ufe63\uff0d")


def edit_distance(a, b):
    """Edits between two names, a swap of neighbours counting as one."""
    d = [[i + j if i * j == 0 else 0 for j in range(len(b) + 1)] for i in range(len(a) + 1)]
    for i in range(1, len(a) + 1):
        for j in range(1, len(b) + 1):
            d[i][j] = min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1]))
            if i > 1 and j > 1 and a[i - 1] == b[j - 2] and a[i - 2] == b[j - 1]:
                d[i][j] = min(d[i][j], d[i - 2][j - 2] + 1)
    return d[len(a)][len(b)]


def nearest(name, known):
    """The name among `known` within two edits of `name` (and fewer edits than its letters), or None."""
    best = min(known, key=lambda k: edit_distance(name, k), default=None)
    if best is None:
        return None
    d = edit_distance(name, best)
    return best if d <= 2 and d < len(name) else None


def with_hyphens(word):
    """The word with the dashes it begins with written as plain hyphens: --NAME, or -p for one letter after
    one dash; None when it begins with no look-alike."""
    i = 0
    while i < len(word) and (word[i] == "-" or word[i] in DASHES):
        i += 1
    if not any(c in DASHES for c in word[:i]) or i == len(word):
        return None
    rest = word[i:]
    return ("-" if i == 1 and len(rest) == 1 else "--") + rest


def _options(parser):
    """The parser's option strings, --help and -h left out, in the order it lists them."""
    return [o for a in parser._actions for o in a.option_strings if o not in ("-h", "--help")]


def _listing(parser):
    names = []
    for a in parser._actions:
        strings = [o for o in a.option_strings if o not in ("-h", "--help")]
        if strings:
            names.append("/".join(strings))
    return ", ".join(names) if names else "none"


def _closest(parser, name):
    """The command's option nearest to `name` (compared without their dashes, as the engine compares); for a
    single letter after one dash, the one option that begins with it."""
    bare = name.lstrip("-")
    options = {o.lstrip("-"): o for o in _options(parser)}
    if len(bare) == 1 and not name.startswith("--"):
        starting = {o for b, o in options.items() if b[:1].lower() == bare.lower() and len(b) > 1}
        if len(starting) == 1:
            return starting.pop()
    close = nearest(bare, list(options))
    return options[close] if close else None


def _no_such(parser, name, head=None):
    """The refusal of an option the command does not take, naming the nearest one it does."""
    if not _options(parser):
        return f"{head}: it takes no options" if head else f"{name}: {parser.prog} takes no options"
    head = head or f"{name}: {parser.prog} takes no such option"
    close = _closest(parser, name)
    return f"{head}. " + (f"Did you mean {close}?" if close else f"Its options: {_listing(parser)}")


def _option_of(parser, word):
    """(the action, the option string, its value written into the word or None) of an option word as argparse
    reads it: --name=VALUE, -pVALUE and -p=VALUE; None when the parser has no such option."""
    table = parser._option_string_actions
    if word in table:
        return table[word], word, None
    name, sep, value = word.partition("=")
    if word.startswith("--"):
        return (table[name], name, value) if sep and name in table else None
    if len(word) > 2 and word[:2] in table:
        return table[word[:2]], word[:2], word[2:].removeprefix("=")
    return None


def _takes_value(action):
    return action.nargs != 0


def _twice(parser, words):
    """The refusal of an option given twice with two values (-p and --prompt are one option), or None."""
    seen = {}
    i = 0
    while i < len(words) and words[i] != "--":
        found = _option_of(parser, words[i])
        i += 1
        if found is None:
            continue
        action, shown, value = found
        if not _takes_value(action) or isinstance(action, argparse._AppendAction):
            continue
        if value is None and i < len(words):
            value, i = words[i], i + 1
        if action.dest in seen and seen[action.dest] != value:
            return f"{shown} is given twice: {seen[action.dest]}, then {value}. Give it once"
        seen.setdefault(action.dest, value)
    return None


def _after_flag(parser, words, index):
    """The flag (an option of no value) just before words[index], or None."""
    if index == 0:
        return None
    found = _option_of(parser, words[index - 1])
    return found[1] if found and not _takes_value(found[0]) else None


def _positionals(parser):
    return [a for a in parser._actions if not a.option_strings and not isinstance(a, argparse._SubParsersAction)]


def _extra(parser, words, index):
    """The refusal of a word where the command takes no more."""
    word = words[index]
    flag = _after_flag(parser, words, index)
    if flag:
        return f"{word}: {flag} takes no value (give {flag} alone, or leave it out)"
    names = [(a.metavar or a.dest).upper() for a in _positionals(parser)]
    takes = " and ".join(names) if names else "no word but its options"
    prompt = (" (a prompt goes after -p, in quotes: -p \"...\")"
              if "-p" in parser._option_string_actions else "")
    return f"{word}: {parser.prog} takes {takes}, and this is one word more{prompt}"


def _dash(parser, word):
    """The refusal of a word that begins with a dash look-alike, naming the option it spells with plain
    hyphens; None for a word that does not."""
    plain = with_hyphens(word)
    if plain is None:
        return None
    name = plain.partition("=")[0]
    if name in parser._option_string_actions:
        return f"{word}: its dash is not a hyphen. Write {name} with plain hyphens"
    return _no_such(parser, name, f"{word}: its dash is not a hyphen, and {parser.prog} takes no option {name}")


def _judged(parser, words, rest, given):
    """The first refusal among the words argparse did not take (`rest`) and the positionals it did
    (`given`), in the order of the command line; None when every word is the command's."""
    def place(word):
        return words.index(word) if word in words else len(words)
    for word in sorted(set(rest) | {w for w in given if isinstance(w, str)}, key=place):
        dash = _dash(parser, word)
        if dash:
            return dash
        if word not in rest:
            continue
        if word.startswith("-") and word != "-":
            return _no_such(parser, word.partition("=")[0])
        return _extra(parser, words, place(word))
    return _twice(parser, words)


class Parser(argparse.ArgumentParser):
    """argparse's parser, without abbreviations (the engine takes none), that judges every word of the
    command line before it answers: a refusal is the parser's own error (the usage, then the error line,
    exit status 2)."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("allow_abbrev", False)
        super().__init__(*args, **kwargs)

    def parse_args(self, args=None, namespace=None):
        words = list(sys.argv[1:] if args is None else args)
        # A command word is read before its options: an option of this parser written with a dash
        # look-alike in its place is said so, not taken for a command that does not exist.
        if words and with_hyphens(words[0]) and any(isinstance(a, argparse._SubParsersAction) for a in self._actions):
            self.error(_dash(self, words[0]))
        ns, rest = self.parse_known_args(words, namespace)
        parser, own = self, words
        for action in self._actions:
            if isinstance(action, argparse._SubParsersAction):
                name = getattr(ns, action.dest)
                parser = action.choices[name]
                own = words[words.index(name) + 1:]
        given = [getattr(ns, a.dest, None) for a in _positionals(parser)]
        said = _judged(parser, own, rest, given)
        if said:
            parser.error(said)
        return ns

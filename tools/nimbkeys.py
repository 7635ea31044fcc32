"""Typing on the machine's PS/2 keyboard through QEMU's QMP: characters and key names to
the chords that type them (US layout), and the send-key command that presses one chord.
Used by tools/nimbtype.py and by the boot tests (tests/boot/nimbtest.py)."""

KEY_NAMES = ("ret", "backspace", "tab", "esc", "spc", "delete", "up", "down", "left", "right",
             "home", "end", "caps_lock")

UNSHIFTED = {" ": "spc", "\n": "ret", "\t": "tab", "-": "minus", "=": "equal", "[": "bracket_left",
             "]": "bracket_right", "\\": "backslash", ";": "semicolon", "'": "apostrophe",
             "`": "grave_accent", ",": "comma", ".": "dot", "/": "slash"}
SHIFTED = {"!": "1", "@": "2", "#": "3", "$": "4", "%": "5", "^": "6", "&": "7", "*": "8", "(": "9",
           ")": "0", "_": "minus", "+": "equal", "{": "bracket_left", "}": "bracket_right",
           "|": "backslash", ":": "semicolon", '"': "apostrophe", "~": "grave_accent", "<": "comma",
           ">": "dot", "?": "slash"}


def chord_for(ch):
    """The keys pressed together for one character."""
    if ch.islower() or ch.isdigit():
        return [ch]
    if ch.isupper():
        return ["shift", ch.lower()]
    if ch in UNSHIFTED:
        return [UNSHIFTED[ch]]
    if ch in SHIFTED:
        return ["shift", SHIFTED[ch]]
    raise SystemExit("nimbtype: no key types %r" % ch)


def chords(items):
    """The chords for a list of items: a key name or key:QCODE is one key, text:WORDS and
    any other item are typed character by character."""
    for item in items:
        if item in KEY_NAMES:
            yield [item]
        elif item.startswith("key:"):
            yield [item[4:]]
        else:
            text = item[5:] if item.startswith("text:") else item
            for ch in text:
                yield chord_for(ch)


def press(execute, chord, hold_ms):
    """Presses the keys of one chord together and releases them after hold_ms, through
    `execute` (a function that runs one QMP command with its arguments)."""
    execute("send-key", keys=[{"type": "qcode", "data": k} for k in chord], **{"hold-time": hold_ms})

"""Typing on the machine's PS/2 keyboard through QEMU's QMP (US layout).

Characters and key names become the chords that type them, and one chord is pressed with
QMP's send-key. tools/nimbtype.py and the boot tests (tests/boot/nimbtest.py) type
through it; run on its own, it shows the chords it would press."""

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


def main():
    import argparse
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0], epilog="Key names: " + " ".join(KEY_NAMES))
    ap.add_argument("items", nargs="*", help="text or key names, as tools/nimbtype.py takes them: shows the "
                    "chords that would be pressed, one a line, without typing")
    for chord in chords(ap.parse_args().items):
        print("+".join(chord))


if __name__ == "__main__":
    main()

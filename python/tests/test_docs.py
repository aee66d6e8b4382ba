# SPDX-License-Identifier: ISC
"""docs/python.md's session runs as written, from the top of a tree that holds
the examples: with matplotlib, and without it."""
import os
import re
import sys
import types

import pytest
import soundfile

SOURCE = os.environ.get("SOUNDKIT_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))


def blocks():
    with open(os.path.join(SOURCE, "docs", "python.md")) as page:
        return re.findall(r"```python\n(.*?)```", page.read(), flags=re.S)


class Recorder(types.ModuleType):
    """A stand-in for matplotlib and its pyplot that notes each call."""

    def __init__(self, name, calls):
        super().__init__(name)
        self.calls = calls

    def __getattr__(self, attribute):
        if attribute.startswith("__"):
            raise AttributeError(attribute)
        def call(*args, **kwargs):
            self.calls.append((attribute, args, kwargs))
            if attribute == "savefig":
                with open(args[0], "wb") as picture:
                    picture.write(b"\x89PNG")
        return call


@pytest.mark.parametrize("with_matplotlib", [False, True])
def test_the_session_runs_as_written(tmp_path, monkeypatch, capsys, with_matplotlib):
    os.symlink(os.path.join(os.path.abspath(SOURCE), "examples"), tmp_path / "examples")
    monkeypatch.chdir(tmp_path)
    calls = []
    if with_matplotlib:
        plotting = Recorder("matplotlib", calls)
        plotting.pyplot = Recorder("matplotlib.pyplot", calls)
        monkeypatch.setitem(sys.modules, "matplotlib", plotting)
        monkeypatch.setitem(sys.modules, "matplotlib.pyplot", plotting.pyplot)
    else:
        monkeypatch.setitem(sys.modules, "matplotlib", None)  # import fails
    code = blocks()
    assert len(code) == 5
    namespace = {}
    for block in code:
        exec(compile(block, "docs/python.md", "exec"), namespace)
    printed = capsys.readouterr().out
    out, rate = soundfile.read("levelled.wav")
    assert rate == namespace["rate"] and len(out) == len(namespace["x"]) + namespace["dyn"].latency
    assert "deepest gain reduction" in printed
    if with_matplotlib:
        assert ("plot" in [c[0] for c in calls]) and os.path.exists("gain.png")
    else:
        assert "matplotlib is not installed: no picture" in printed
        assert not os.path.exists("gain.png")
    assert abs(namespace["soundkit"].measure(namespace["podcast"], rate).integrated + 16) <= 0.1


def public(owner):
    return [n for n in dir(owner) if not n.startswith("_")]


def test_every_name_has_its_help():
    import soundkit
    assert soundkit.__doc__.startswith("the kit's dynamics processor")
    missing = []
    for name in public(soundkit):
        thing = getattr(soundkit, name)
        if isinstance(thing, (tuple, str)):
            continue  # PRESETS, __version__
        if not (thing.__doc__ or "").strip():
            missing.append(name)
        if isinstance(thing, type):
            for attribute in public(thing):
                if attribute == "keys":
                    continue  # Settings.keys: a tuple of the key names
                doc = getattr(thing, attribute).__doc__ or ""
                # pybind11 starts a method's help with its signature line.
                if len([line for line in doc.splitlines() if line.strip()]) < 2 and \
                        not isinstance(getattr(thing, attribute), property):
                    missing.append(f"{name}.{attribute}")
                elif not doc.strip():
                    missing.append(f"{name}.{attribute}")
    assert missing == []

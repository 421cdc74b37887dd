#!/usr/bin/env python3
"""The README shows the example extension as it is in examples/extension:
its background.js whole, and its manifest.json but for the key, cut short."""

import json
import pathlib
import re
import sys

TOP = pathlib.Path(__file__).resolve().parents[2]


def main():
    readme = (TOP / "README.md").read_text()
    blocks = re.findall(r"^   ```(\w+)\n(.*?)^   ```$", readme, re.M | re.S)
    faults = []
    code = (TOP / "examples/extension/background.js").read_text()
    shown = ["\n".join(l[3:] for l in body.split("\n")) for lang, body in blocks if lang == "js"]
    if code not in shown:
        faults.append("no js block of the README is examples/extension/background.js")
    manifest = json.loads((TOP / "examples/extension/manifest.json").read_text())
    shown = [json.loads(body) for lang, body in blocks if lang == "json" and '"manifest_version"' in body]
    if len(shown) != 1:
        faults.append("the README shows %d extension manifests, not one" % len(shown))
    else:
        key = shown[0].get("key", "")
        if not (key.endswith("…") and manifest.get("key", "").startswith(key[:-1])):
            faults.append("the README's key is not the start of the example's")
        shown[0]["key"] = manifest.get("key")
        if shown[0] != manifest:
            faults.append("the README's manifest.json is not examples/extension/manifest.json")
    for f in faults:
        print("FAULT: " + f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

"""Writes one harness's section of docs/reliability.md, between its markers,
leaving every other section of the page as it is."""

import os
import re

HEADER = "# Reliability\n\nFigures written by the scripts that measured them.\n"


def write_section(page, tag, script, body):
    """Replaces (or appends) the section marked `tag`; `body` is its markdown."""
    start = "<!-- %s: written by %s -->" % (tag, script)
    end = "<!-- end of %s -->" % tag
    section = start + "\n" + body.rstrip("\n") + "\n" + end
    text = open(page).read() if os.path.exists(page) else HEADER
    pattern = re.compile(re.escape(start) + r".*?" + re.escape(end), re.S)
    if pattern.search(text):
        text = pattern.sub(lambda m: section, text)
    else:
        text = text.rstrip("\n") + "\n\n" + section
    tmp = page + ".tmp"
    with open(tmp, "w") as out:
        out.write(text.rstrip("\n") + "\n")
    os.replace(tmp, page)

#!/usr/bin/python3
"""The Chinese guides (docs/zh): each renders as Markdown with its headings, tables and pictures;
every picture a guide shows is in docs/zh/images and is made by scripts/screenshots from the
real programs; the packages install the guides with their pictures; the desktop entry and
`vantrel --help` say where they are.

GuideFiles needs nothing but the clone; Pictures runs the screenshot command into a temporary
folder (Xvfb, the real vantrel and vantrel-site, headless Chromium); Installed installs both
packages' files from the build folder into a temporary prefix."""

import argparse
import html.parser
import os
import re
import subprocess
import sys
import tempfile
import unittest

import markdown  # Debian's python3-markdown

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
GUIDES_DIR = os.path.join(REPO, "docs", "zh")
IMAGES_DIR = os.path.join(GUIDES_DIR, "images")
# file: its title, the reader it is written for.
GUIDES = {
    "operator-guide.md": "柜员使用手册",
    "evaluator-guide.md": "评价器安装与使用",
    "admin-guide.md": "管理员手册",
}
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
# A screen picture, palette-optimised, is tens of kilobytes; a larger one was committed unoptimised.
MAX_PICTURE_BYTES = 200 * 1024
INSTALLED_DOCS = "/usr/share/doc/vantrel/zh"
ARGS = None


class Rendered(html.parser.HTMLParser):
    """What the rendered HTML holds: headings in order with their level, tables, pictures, links."""

    def __init__(self):
        super().__init__()
        self.headings = []
        self.tables = 0
        self.images = []
        self.links = []
        self.in_heading = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if re.fullmatch(r"h[1-6]", tag):
            self.in_heading = int(tag[1])
            self.headings.append([self.in_heading, ""])
        elif tag == "table":
            self.tables += 1
        elif tag == "img":
            self.images.append((attrs.get("src") or "", attrs.get("alt") or ""))
        elif tag == "a":
            self.links.append(attrs.get("href") or "")

    def handle_endtag(self, tag):
        if re.fullmatch(r"h[1-6]", tag):
            self.in_heading = None

    def handle_data(self, data):
        if self.in_heading:
            self.headings[-1][1] += data


def render(name):
    with open(os.path.join(GUIDES_DIR, name), encoding="utf-8") as f:
        text = f.read()
    page = Rendered()
    page.html = markdown.markdown(text, extensions=["tables"])
    page.feed(page.html)
    return text, page


def referenced_pictures():
    """Every picture the guides show, as file names in docs/zh/images: {name: [guides]}."""
    found = {}
    for guide in GUIDES:
        for src, _ in render(guide)[1].images:
            found.setdefault(os.path.basename(src), []).append(guide)
    return found


class GuideFiles(unittest.TestCase):
    def test_each_guide_renders_with_its_title_sections_tables_and_pictures(self):
        self.assertEqual(sorted(GUIDES), sorted(n for n in os.listdir(GUIDES_DIR) if n.endswith(".md")))
        for guide, title in GUIDES.items():
            with self.subTest(guide=guide):
                text, page = render(guide)
                self.assertEqual([1, title], page.headings[0], "the Chinese title first, as the one H1")
                self.assertEqual(1, sum(1 for level, _ in page.headings if level == 1))
                self.assertTrue(any(level == 2 for level, _ in page.headings), "no sections")
                # A table whose header line is broken renders as a paragraph of pipes instead.
                self.assertGreater(page.tables, 0)
                self.assertEqual(text.count("\n|---"), page.tables, "a table that did not render")
                self.assertGreater(len(page.images), 0)
                for src, alt in page.images:
                    self.assertTrue(src.startswith("images/") and src.endswith(".png"), src)
                    self.assertTrue(alt, "a picture without its words: " + src)
                # A picture whose Markdown is broken is left in the text as it was written.
                prose = re.sub(r"<pre>.*?</pre>|<code>.*?</code>", "", page.html, flags=re.S)
                self.assertNotIn("![", prose)
                for href in page.links:
                    if not re.match(r"^[a-z]+:", href):
                        self.assertTrue(os.path.exists(os.path.join(GUIDES_DIR, href.split("#")[0])), href)

    def test_every_picture_shown_is_committed_and_every_committed_one_is_shown(self):
        shown = referenced_pictures()
        committed = {n for n in os.listdir(IMAGES_DIR) if n.endswith(".png")}
        self.assertEqual([], sorted(set(shown) - committed), "shown but not in docs/zh/images")
        self.assertEqual([], sorted(committed - set(shown)), "in docs/zh/images but shown by no guide")
        for name in sorted(committed):
            with self.subTest(picture=name):
                path = os.path.join(IMAGES_DIR, name)
                with open(path, "rb") as f:
                    self.assertEqual(PNG_MAGIC, f.read(8))
                self.assertLessEqual(os.path.getsize(path), MAX_PICTURE_BYTES)


class Pictures(unittest.TestCase):
    def test_the_screenshot_command_makes_every_picture_the_guides_show(self):
        with tempfile.TemporaryDirectory(prefix="vantrel-guide-pictures-") as out:
            env = dict(os.environ, VANTREL_BIN_DIR=ARGS.bin_dir)
            done = subprocess.run([os.path.join(REPO, "scripts", "screenshots"), out], env=env,
                                  capture_output=True, text=True, timeout=ARGS.timeout)
            sys.stdout.write(done.stdout[-4000:])
            self.assertEqual(0, done.returncode, done.stderr[-4000:])
            made = {n for n in os.listdir(out) if n.endswith(".png")}
            shown = referenced_pictures()
            missing = {name: guides for name, guides in shown.items() if name not in made}
            self.assertEqual({}, missing, "pictures the guides show that the command did not make")
            for name in sorted(made):
                with open(os.path.join(out, name), "rb") as f:
                    self.assertEqual(PNG_MAGIC, f.read(8), name)


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vantrel-installed-")
        for component in ("vantrel", "vantrel-site"):
            done = subprocess.run(["cmake", "--install", ARGS.build_dir, "--component", component, "--prefix",
                                   cls.root], capture_output=True, text=True, timeout=120)
            if done.returncode != 0:
                raise AssertionError("cmake --install %s failed: %s" % (component, done.stderr))

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.root], timeout=60)

    def test_both_packages_carry_the_guides_with_their_pictures(self):
        shown = referenced_pictures()
        for package in ("vantrel", "vantrel-site"):
            with self.subTest(package=package):
                folder = os.path.join(self.root, "share", "doc", package, "zh")
                for guide in GUIDES:
                    with open(os.path.join(folder, guide), "rb") as installed, \
                            open(os.path.join(GUIDES_DIR, guide), "rb") as source:
                        self.assertEqual(source.read(), installed.read(), guide)
                pictures = set(os.listdir(os.path.join(folder, "images")))
                self.assertEqual([], sorted(set(shown) - pictures), "pictures a guide shows, not installed")

    def test_the_desktop_entry_and_the_help_name_the_guides_place(self):
        with open(os.path.join(self.root, "share", "applications", "vantrel.desktop"), encoding="utf-8") as f:
            entry = f.read()
        keywords = [line for line in entry.splitlines() if line.startswith("Keywords")]
        self.assertTrue(keywords, "no Keywords in the desktop entry")
        self.assertTrue(any(INSTALLED_DOCS in line for line in keywords), keywords)
        done = subprocess.run([os.path.join(self.root, "bin", "vantrel"), "--help"], capture_output=True, text=True,
                              timeout=30, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertIn(INSTALLED_DOCS, done.stdout + done.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", help="the folder with vantrel and vantrel-site (Pictures)")
    parser.add_argument("--build-dir", help="the build folder to install from (Installed)")
    parser.add_argument("--timeout", type=float, default=420, help="seconds the screenshot command may take")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)

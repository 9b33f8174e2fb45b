"""The set-up that the end-to-end tests share: the programs named on the command line, a work
folder, the site, the desktop, the terminal and browsers.

What a test class starts in setUpClass is closed once the class is done; what a test starts in
setUp or in itself, once that test is done: the last started first, and also when the set-up
fails half-way, so that nothing outlives the test that started it (unittest's cleanups, which
run where tearDown and tearDownClass do not)."""

import argparse
import functools
import os
import sys
import tempfile
import unittest

import harness


class _Scoped:
    """A method that works on the class (in setUpClass) and on a test (in setUp or a test) alike,
    for the class or for that test."""

    def __init__(self, function):
        self.function = function
        functools.update_wrapper(self, function)

    def __get__(self, test, cls):
        return functools.partial(self.function, cls if test is None else test)


def _on_cleanup(owner, function, *args):
    if isinstance(owner, type):
        owner.addClassCleanup(function, *args)
    else:
        owner.addCleanup(function, *args)


class E2ECase(unittest.TestCase):
    """A test case whose parts are closed for it. args holds the programs that main() was given
    (args.site, args.vantrel, ...)."""

    args = None

    @_Scoped
    def keep(owner, part):
        """part, closed (part.close()) once the class or the test is done."""
        _on_cleanup(owner, part.close)
        return part

    @_Scoped
    def on_close(owner, function, *args):
        """function(*args) once the class or the test is done, in turn with the parts."""
        _on_cleanup(owner, function, *args)

    @_Scoped
    def work_folder(owner, prefix):
        """A temporary folder, removed at the end after everything that ran in it: owner.workdir."""
        owner.workdir = harness.make_workdir(prefix)
        _on_cleanup(owner, harness.remove_workdir, owner.workdir)
        return owner.workdir

    @_Scoped
    def start_desktop(owner, **options):
        """A real X server with a window manager and (unless tray=False) a tray: harness.Desktop."""
        return owner.keep(harness.Desktop(**options))

    @_Scoped
    def start_site(owner, workdir=None, **options):
        """vantrel-site in the work folder with the options named (harness.Site's)."""
        return owner.keep(harness.Site(owner.args.site, workdir or owner.workdir, **options))

    @_Scoped
    def start_terminal(owner, desktop, site=None, binary=None, workdir=None, **options):
        """The real vantrel in the work folder, set up for the site (harness.start_terminal's options)."""
        return owner.keep(harness.start_terminal(binary or owner.args.vantrel, desktop, workdir or owner.workdir,
                                                 site, **options))

    @_Scoped
    def start_browser(owner, *args, **options):
        """Headless Chromium as an unprivileged user (browser.Browser's options)."""
        from browser import Browser  # Selenium only for the modules that use a browser

        return owner.keep(Browser(*args, **options))


def main(*programs):
    """Runs the module's tests. programs are the options the module needs ("--site", "--vantrel",
    ...), each the path of a program, in E2ECase.args by name; the rest of the command line is
    unittest's."""
    parser = argparse.ArgumentParser()
    for option in programs:
        parser.add_argument(option, required=True)
    E2ECase.args, rest = parser.parse_known_args()
    # The programs started find the temporary folder that tempfile chose (it also reads TEMP and
    # TMP, which they do not).
    os.environ.setdefault("TMPDIR", tempfile.gettempdir())
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)

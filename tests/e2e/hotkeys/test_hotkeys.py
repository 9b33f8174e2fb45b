"""Global hotkeys on a real X server: every combination arrives while another window has the
focus, with NumLock and CapsLock in any state; a combination held by another X client is
refused and the others still work; never free for a moment when the server announces a new
keyboard; suspended, given back and renewed after a keymap change."""

import os
import queue
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402

CTRL, SHIFT, ALT = 0x4000, 0x2000, 0x8000
VK_F1, VK_F5, VK_F9, VK_F12, VK_A, VK_K = 0x70, 0x74, 0x78, 0x7B, 0x41, 0x4B

# id: (hotkey value, the xdotool key that presses it)
HOTKEYS = {
    1: (CTRL | VK_F1, "ctrl+F1"),
    2: (SHIFT | VK_A, "shift+a"),
    # Not Ctrl+Alt+F-key: the X server keeps those for switching consoles.
    3: (CTRL | ALT | VK_K, "ctrl+alt+k"),
    4: (VK_F9, "F9"),
    5: (CTRL | SHIFT | ALT | VK_F1, "ctrl+shift+alt+F1"),
}
XK_F1, XK_F5, XK_F12 = 0xFFBE, 0xFFC2, 0xFFC9
CONTROL_MASK = 0x04
# The default keymap of the test server puts NumLock on Mod2; the program finds it by itself.
LOCK_MASKS = {"Caps_Lock": 0x02, "Num_Lock": 0x10}


class Lines:
    """A child's stdout read line by line on a thread, so that every wait has a time-out."""

    def __init__(self, proc):
        self.proc = proc
        self.queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.queue.put(line.strip())
        self.queue.put(None)

    def next(self, timeout=5.0):
        try:
            line = self.queue.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no output within %.1f s" % timeout)
        if line is None:
            raise AssertionError("the program ended (exit %s)" % self.proc.poll())
        return line

    def quiet(self, seconds=0.6):
        """Everything said within the next seconds (normally nothing)."""
        deadline = time.monotonic() + seconds
        said = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return said
            try:
                line = self.queue.get(timeout=left)
            except queue.Empty:
                return said
            if line is None:
                raise AssertionError("the program ended")
            said.append(line)


class HotkeysTest(e2ecase.E2ECase):
    def setUp(self):
        self.desktop = self.start_desktop(tray=False)
        # Another application has the focus, as at the counter.
        self.spawn(["xmessage", "-geometry", "300x80+40+40", "the business system"], pipe=False)
        self.focus = self.desktop.wait_window(cls="xmessage")
        self.desktop.activate(self.focus)

    def spawn(self, argv, pipe=True):
        env = dict(self.desktop.env, QT_QPA_PLATFORM="xcb")
        proc = subprocess.Popen(argv, env=env, text=True, stdin=subprocess.PIPE if pipe else subprocess.DEVNULL,
                                stdout=subprocess.PIPE if pipe else subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.on_close(harness.stop_processes, [proc])
        return proc

    def grabber(self, keysym, modifiers):
        proc = self.spawn([self.args.grabber, "%x" % keysym, str(modifiers)])
        return proc, Lines(proc).next()

    def probe(self, hotkeys):
        proc = self.spawn([self.args.probe] + ["%d=%d" % (i, v) for i, v in hotkeys.items()])
        lines = Lines(proc)
        registered = {}
        while True:
            line = lines.next(timeout=10)
            if line == "ready":
                break
            word, number, result = line.split()
            self.assertEqual("registered", word, line)
            registered[int(number)] = result
        return proc, lines, registered

    def tell(self, proc, lines, command, answer):
        proc.stdin.write(command + "\n")
        proc.stdin.flush()
        self.assertEqual(answer, lines.next())

    def press(self, key):
        # No --clearmodifiers: it would switch CapsLock off for the press.
        self.desktop.run(["xdotool", "key", key], check=True)

    def expect_activation(self, lines, key, hotkey_id):
        self.press(key)
        self.assertEqual("activated %d" % hotkey_id, lines.next(), key)
        self.assertEqual([], lines.quiet(0.2), key)

    def modifier_state(self):
        return int(self.desktop.run([self.args.grabber, "state"]).strip())

    def lock(self, name, on):
        mask = LOCK_MASKS[name]
        if bool(self.modifier_state() & mask) != on:
            self.press(name)
        harness.wait_for(lambda: bool(self.modifier_state() & mask) == on, timeout=5, what=name)

    def test_every_combination_in_every_lock_state_and_a_taken_one(self):
        holder, answer = self.grabber(XK_F5, CONTROL_MASK)
        self.assertEqual("grabbed", answer)
        hotkeys = {i: value for i, (value, _) in HOTKEYS.items()}
        hotkeys[6] = CTRL | VK_F5
        proc, lines, registered = self.probe(hotkeys)
        self.assertEqual("taken", registered.pop(6), "Ctrl+F5 is held by the other client")
        self.assertEqual({i: "ok" for i in HOTKEYS}, registered)

        for num_lock, caps_lock in ((False, False), (True, False), (False, True), (True, True)):
            with self.subTest(num_lock=num_lock, caps_lock=caps_lock):
                self.lock("Num_Lock", num_lock)
                self.lock("Caps_Lock", caps_lock)
                self.desktop.activate(self.focus)
                for hotkey_id, (_, key) in HOTKEYS.items():
                    self.expect_activation(lines, key, hotkey_id)
                self.press("ctrl+F5")
                self.assertEqual([], lines.quiet(), "the other client's combination is not ours")
        self.lock("Num_Lock", False)
        self.lock("Caps_Lock", False)
        self.desktop.screenshot("hotkeys-focus-elsewhere")

        # Modifiers must match exactly: more or fewer is another combination.
        for key in ("F1", "a", "ctrl+F9", "ctrl+shift+F1", "alt+k"):
            self.press(key)
        self.assertEqual([], lines.quiet())

        # Once the other client lets go, the combination can be had.
        holder.stdin.close()
        holder.wait(timeout=5)
        self.tell(proc, lines, "register 6 %d" % (CTRL | VK_F5), "registered 6 ok")
        self.expect_activation(lines, "ctrl+F5", 6)

    def test_auto_repeat_fires_once(self):
        proc, lines, registered = self.probe({4: VK_F9})
        self.assertEqual({4: "ok"}, registered)
        self.desktop.run(["xdotool", "keydown", "F9"], check=True)
        time.sleep(1.5)
        self.desktop.run(["xdotool", "keyup", "F9"], check=True)
        self.assertEqual(["activated 4"], lines.quiet(1.0))
        self.expect_activation(lines, "F9", 4)

    def test_suspend_unregister_and_give_back(self):
        proc, lines, registered = self.probe({1: CTRL | VK_F1, 2: SHIFT | VK_A})
        self.assertEqual({1: "ok", 2: "ok"}, registered)

        self.tell(proc, lines, "suspend", "suspended")
        self.press("ctrl+F1")
        self.assertEqual([], lines.quiet())
        # While suspended the combination is free for anybody.
        other, answer = self.grabber(XK_F1, CONTROL_MASK)
        self.assertEqual("grabbed", answer)
        other.stdin.close()
        other.wait(timeout=5)
        self.tell(proc, lines, "resume", "resumed")
        self.expect_activation(lines, "ctrl+F1", 1)

        self.tell(proc, lines, "unregister 1", "unregistered 1")
        self.press("ctrl+F1")
        self.assertEqual([], lines.quiet())
        _, answer = self.grabber(XK_F1, CONTROL_MASK)
        self.assertEqual("grabbed", answer, "an unregistered hotkey is given back to the system")
        self.expect_activation(lines, "shift+a", 2)

        # Value 0 registers nothing.
        self.tell(proc, lines, "register 3 0", "registered 3 taken")

    def test_a_new_keyboard_never_leaves_a_combination_free(self):
        # The server announces a new keyboard whenever keys start to come from another device
        # (here: the first key of this X server, from XTEST, between Ctrl and F12) and whenever
        # the keymap changes. A rival that tries to take the combination all the while must
        # never get it, and the press right after must still be ours.
        proc, lines, registered = self.probe({7: CTRL | VK_F12})
        self.assertEqual({7: "ok"}, registered)
        rival = self.spawn([self.args.grabber, "%x" % XK_F12, str(CONTROL_MASK), "keep-trying"])
        rival_lines = Lines(rival)
        self.assertEqual("trying", rival_lines.next())
        self.expect_activation(lines, "ctrl+F12", 7)

        # A keymap change that leaves F12 where it is: nothing to give back.
        table = [line.split() for line in self.desktop.run(["xmodmap", "-pke"]).splitlines()]
        free = [words[1] for words in table if len(words) == 3 and int(words[1]) > 200]
        self.assertTrue(free, "the test keymap has a free keycode")
        self.desktop.run(["xmodmap", "-e", "keycode %s = " % free[0]], check=True)
        self.expect_activation(lines, "ctrl+F12", 7)

        rival.stdin.close()
        self.assertEqual("refused", rival_lines.next(), "the combination was free for a moment")

    def test_grabs_follow_a_keymap_change(self):
        proc, lines, registered = self.probe({7: CTRL | VK_F12})
        self.assertEqual({7: "ok"}, registered)
        self.expect_activation(lines, "ctrl+F12", 7)

        # Move F12 to a keycode that carried nothing: only a renewed grab still sees it.
        table = [line.split() for line in self.desktop.run(["xmodmap", "-pke"]).splitlines()]
        old = [words[1] for words in table if words[3:4] == ["F12"]]
        free = [words[1] for words in table if len(words) == 3 and int(words[1]) > 200]
        self.assertTrue(old and free, "the test keymap has F12 and a free keycode")
        self.desktop.run(["xmodmap", "-e", "keycode %s = " % old[0], "-e", "keycode %s = F12" % free[0]], check=True)
        harness.wait_for(lambda: [free[0]] == [words[1] for words in
                                               (line.split() for line in
                                                self.desktop.run(["xmodmap", "-pke"]).splitlines())
                                               if "F12" in words], timeout=5, what="the new keymap")
        time.sleep(0.3)
        self.expect_activation(lines, "ctrl+F12", 7)


if __name__ == "__main__":
    e2ecase.main("--probe", "--grabber")

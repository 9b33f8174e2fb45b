"""What the deployment tests need beyond the shared e2e harness: a desktop whose environment
carries none of the developer's terminal settings (the installed program must run as deployed).
Everything runs on loopback and in temporary folders; every wait is bounded.
"""

import harness


class Desktop(harness.Desktop):
    """Xvfb + openbox + trayer, with window look-ups the deployment tests ask for."""

    def __init__(self, size="1280x800x24"):
        super().__init__(tray=True, size=size)
        for name in ("VANTREL_TRACE", "VANTREL_EVALUATOR"):
            self.env.pop(name, None)

    def find_windows(self, name=None, cls=None, visible=True):
        argv = ["xdotool", "search"]
        if visible:
            argv.append("--onlyvisible")
        argv += ["--name", "^" + name + "$"] if name is not None else ["--class", cls]
        return self.run(argv).split()

    def wait_window(self, name, timeout=20):
        return super().wait_window(name=name, timeout=timeout)

    def active_window(self):
        return self.run(["xdotool", "getactivewindow"]).strip()

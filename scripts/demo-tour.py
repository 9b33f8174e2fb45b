#!/usr/bin/python3
"""The demo without a display: a virtual one with the terminal and the evaluator page side by
side; logs on as the demo user, invites an evaluation with the hotkey, presses 满意 on the page
and saves a screenshot of both. vantrel-site is already running (scripts/run-demo starts it)."""

import argparse
import os
import subprocess
import sys
import time

# The end-to-end tests' harness (tests/e2e/lib), on the path that scripts/run-demo gives.
import harness


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vantrel", required=True)
    parser.add_argument("--demo", required=True, help="the terminal's working directory (Config.ini)")
    parser.add_argument("--pair-url", required=True)
    parser.add_argument("--screenshot", required=True)
    args = parser.parse_args()

    desktop = harness.Desktop(size="1920x1080x24")
    browser = terminal = None
    try:
        os.environ["DISPLAY"] = desktop.display
        from browser import Browser  # after DISPLAY: the page's window opens on the virtual screen
        browser = Browser(width=1280, height=860, window=(620, 60))
        browser.open(args.pair_url)
        browser.wait_screen("greeting", timeout=20)
        print("demo-tour: the evaluator page is paired and shows the greeting")

        terminal = harness.Terminal(args.vantrel, desktop, args.demo)
        terminal.login(harness.DEMO_LOGIN, harness.DEMO_PASSWORD)
        panel = terminal.panel(timeout=20)
        # The panel to the left of the page, so that the picture shows both.
        desktop.run(["xdotool", "windowmove", str(panel.window), "40", "240"])
        browser.wait_screen("card", timeout=15)
        print("demo-tour: logged on as %s; the page shows the staff card" % harness.DEMO_LOGIN)

        desktop.key("ctrl+F1")
        browser.wait_screen("rating", timeout=15)
        print("demo-tour: evaluation invited (Ctrl+F1); the page shows the four choices")
        time.sleep(1)
        desktop.run(["import", "-window", "root", args.screenshot + ".rating.png"], timeout=20)
        browser.click('.choice[data-rating="2"]')
        browser.wait_screen("thanks", timeout=10)
        print("demo-tour: 满意 pressed on the page")
        time.sleep(0.5)
        done = desktop.run(["import", "-window", "root", args.screenshot], timeout=20)
        print("demo-tour: screenshot saved to %s (the prompt: %s.rating.png)" % (args.screenshot, args.screenshot))
        return 0 if done is not None else 1
    finally:
        if terminal:
            # Closing the terminal takes the demo user off duty, as at a counter.
            terminal.proc.terminate()
            try:
                terminal.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            terminal.close()
        if browser:
            browser.close()
        desktop.close()


if __name__ == "__main__":
    sys.exit(main())

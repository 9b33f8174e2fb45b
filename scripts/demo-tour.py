#!/usr/bin/python3
"""The demo without a display: a virtual one with the terminal and the evaluator page side by
side; logs on as the demo user, invites an evaluation with the hotkey, presses 满意 on the page
and saves a screenshot of both; then logs on to the manager's pages and saves one of the live
board with that rating. vantrel-site is already running (scripts/run-demo starts it)."""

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
    parser.add_argument("--admin-url", required=True, help="the manager's pages, /admin/")
    parser.add_argument("--manager", required=True, help="the demo's manager account")
    parser.add_argument("--manager-password-file", required=True, help="its password (never on a command line)")
    parser.add_argument("--board-screenshot", required=True)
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
        if done is None:
            return 1
        return board(args)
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


def board(args):
    """The manager's live board with the rating the tour made: its counter's row and today's count."""
    import manager
    from browser import Browser

    with open(args.manager_password_file, encoding="utf-8") as f:
        password = f.read().strip()
    with Browser(width=1920, height=1080) as page:
        page.resize(1920, 1080)
        manager.log_in(page, args.admin_url.rstrip("/").rsplit("/admin", 1)[0], args.manager, password)
        page.wait_text('tr[data-dev="%d"] td[data-field="rating"]' % DEMO_DEV, "满意", timeout=15)
        page.wait(lambda d: page.text('#board-summary [data-summary="ratings"] .summary-value') not in ("", "—", "0"),
                  timeout=15, what="today's ratings on the board")
        if not page.driver.save_screenshot(args.board_screenshot):
            return 1
    print("demo-tour: the live board with that rating saved to %s" % args.board_screenshot)
    return 0


# The demo counter (scripts/run-demo registers it).
DEMO_DEV = 65


if __name__ == "__main__":
    sys.exit(main())

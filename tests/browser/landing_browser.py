#!/usr/bin/python3
"""The landing page in a real browser.

Starts the service, then headless Chromium driven over the DevTools protocol.
Test host names are mapped to 127.0.0.1, so the page sees the host name a user
would reach it under. For each host the test checks the title, the paragraph
and the button, clicks the button and catches the navigation it starts (the
request is failed before it leaves the browser).

Usage: landing_browser.py SERVICE_BINARY
Prints one line per case and a final "N passed, N failed" line; exits 1 when a
case failed.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket  # Debian: python3-websocket

TITLE = "Velkar 未审查版"
PARAGRAPH = "安装 Velkar 未审查版需要跳转到 Obrin 继续安装。"
BUTTON = "继续安装"
TARGET = "https://ai.{domain}/setting/model-store?view=deployment&package=io.velkar.zax.velkar"

# Host name as typed, and the domain the button must lead to.
CASES = [
    ("velkar.example.com", "example.com"),    # one label, a dot and a domain
    ("velkar", "obrin.net"),                  # no dot: the fallback
    ("velkar.", "obrin.net"),                 # a trailing dot
    (".velkar", "obrin.net"),                 # a leading dot
    ("velkar.fncapp", "obrin.net"),           # the platform's internal suffix
    ("Velkar.Home.Example.ORG", "home.example.org"),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_http(url, timeout=15):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with urllib.request.urlopen(url, timeout=1) as r:
                return r.read()
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("no answer from " + url)


class DevTools:
    def __init__(self, ws_url):
        self.ws = websocket.create_connection(ws_url, timeout=15, suppress_origin=True)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == my_id:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result", {})
            self.events.append(msg)

    def wait_event(self, method, timeout=15):
        end = time.time() + timeout
        while time.time() < end:
            for i, ev in enumerate(self.events):
                if ev.get("method") == method:
                    return self.events.pop(i)
            self.ws.settimeout(max(0.1, end - time.time()))
            try:
                self.events.append(json.loads(self.ws.recv()))
            except websocket.WebSocketTimeoutException:
                break
        raise RuntimeError("no " + method)

    def evaluate(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return r.get("result", {}).get("value")


def main():
    service = sys.argv[1]
    chromium = shutil.which("chromium") or "/usr/bin/chromium"
    tmp = tempfile.mkdtemp(prefix="vz-browser-")
    port = free_port()
    env = dict(os.environ)
    env.pop("VELKAR_ZAX_FALLBACK_DOMAIN", None)
    svc = subprocess.Popen([service, "-port", str(port), "-data-dir", os.path.join(tmp, "data")],
                           stderr=subprocess.DEVNULL, env=env)
    browser = None
    passed = failed = 0
    try:
        wait_http(f"http://127.0.0.1:{port}/api/v1/health")
        debug_port = free_port()
        browser = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + os.path.join(tmp, "profile"),
             "--host-resolver-rules=MAP * 127.0.0.1",
             f"--remote-debugging-port={debug_port}", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pages = json.loads(wait_http(f"http://127.0.0.1:{debug_port}/json/list", timeout=30))
        page = next(p for p in pages if p.get("type") == "page")
        dt = DevTools(page["webSocketDebuggerUrl"])
        dt.call("Page.enable")
        dt.call("Runtime.enable")
        # Every request to the device manager is held, read and failed.
        dt.call("Fetch.enable", patterns=[{"urlPattern": "https://ai.*"}])

        for host, domain in CASES:
            problems = []
            url = f"http://{host}:{port}/"
            dt.events.clear()
            dt.call("Page.navigate", url=url)
            dt.wait_event("Page.loadEventFired")
            seen_host = dt.evaluate("window.location.hostname")
            title = dt.evaluate("document.title")
            paragraph = dt.evaluate("document.querySelector('main p').textContent")
            button = dt.evaluate("document.getElementById('continue-install').textContent")
            if title != TITLE:
                problems.append(f"title {title!r}")
            if paragraph != PARAGRAPH:
                problems.append(f"paragraph {paragraph!r}")
            if button != BUTTON:
                problems.append(f"button {button!r}")
            dt.evaluate("document.getElementById('continue-install').click()")
            paused = dt.wait_event("Fetch.requestPaused")
            target = paused["params"]["request"]["url"]
            dt.call("Fetch.failRequest", requestId=paused["params"]["requestId"], errorReason="Aborted")
            want = TARGET.format(domain=domain)
            if target != want:
                problems.append(f"button leads to {target!r}, want {want!r}")
            if problems:
                failed += 1
                print(f"FAIL {host} (page host {seen_host!r}): " + "; ".join(problems))
            else:
                passed += 1
                print(f"ok   {host} (page host {seen_host!r}) -> {target}")
    except Exception as e:  # a broken run is a failure, not a pass
        failed += 1
        print("FAIL:", e)
    finally:
        for p in (browser, svc):
            if p is not None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())

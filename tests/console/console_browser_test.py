#!/usr/bin/env python3
"""The web console in a real browser: headless Chromium driven by Selenium
against a real quelto-server on a loopback port with a temporary SQLite
store, and the real command-line client as the other party.

Exits 77 (skipped) with a message when Chromium, chromedriver or Selenium
is missing. With QUELTO_SCREENSHOTS=1 it saves the main pages to
docs/console/*.png.
"""
import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

SKIP = 77
WAIT = 15  # seconds any one browser wait may take

ARGS = None


def find_browser():
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver") or (
        "/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
    try:
        import selenium  # noqa: F401
    except ImportError:
        return None, None, "python3-selenium is not installed"
    if not chromium or not driver:
        return None, None, "chromium or chromium-driver is not installed"
    return chromium, driver, ""


class Server:
    """quelto-server serve on 127.0.0.1:0 with a fresh SQLite store."""

    def __init__(self, binary, workdir, extra=()):
        self.store = "sqlite:" + os.path.join(workdir, "quelto.db")
        self.binary = binary
        self.log = open(os.path.join(workdir, "server.log"), "w+")  # closed by stop()
        self.process = subprocess.Popen(
            [binary, "serve", "--listen", "127.0.0.1:0", "--threads", "2", "--store", self.store,
             *extra],
            stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 30
        self.port = None
        while time.monotonic() < deadline and self.port is None:
            time.sleep(0.1)
            self.log.seek(0)
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", self.log.read())
            if m:
                self.port = int(m.group(1))
            if self.process.poll() is not None:
                break
        if self.port is None:
            self.stop()
            self.log.seek(0)
            raise RuntimeError("quelto-server did not start:\n" + self.log.read())
        self.url = f"http://127.0.0.1:{self.port}"

    def issue(self, account, name):
        out = subprocess.run(
            [self.binary, "credentials", "issue", "--account", account, "--name", name,
             "--store", self.store], capture_output=True, text=True, timeout=30, check=True)
        return json.loads(out.stdout)

    def stop(self):
        self.log.close() if self.process.poll() is not None else None
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)


class Client:
    """The real command-line client (quelto-testclient) as another user."""

    def __init__(self, binary, url, credential, home):
        self.binary = binary
        self.env = dict(os.environ, HOME=home, QUELTO_TEST_SERVICE_URL=url)
        self.env.pop("QUELTO_ENDPOINT", None)
        self.credential = credential
        self.home = home

    def run(self, *args, stdin=None, check=True):
        out = subprocess.run(
            [self.binary, "--apikey", self.credential["apikey"], "--secret",
             self.credential["secret"], *args],
            input=stdin, capture_output=True, env=self.env, timeout=60)
        if check and out.returncode != 0:
            raise AssertionError(f"quelto {' '.join(args)}: {out.stderr.decode()}")
        return out

    def import_text(self, name, text):
        path = os.path.join(self.home, f"{name}.env")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return self.run("import", name, path)

    def values(self, name):
        return json.loads(self.run("env", name, "--env-output", "json").stdout)


class Capture(http.server.BaseHTTPRequestHandler):
    """Answers anything with a config set and keeps the last request."""
    seen = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        Capture.seen.append((self.command, self.path, self.headers, body))
        answer = json.dumps({"account_id": "a", "name": "web", "key_values": {}, "state": "writable",
                             "hash": "0" * 64}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


class ConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service as DriverService
        cls.tmp = tempfile.mkdtemp(prefix="quelto-console-")
        # Versions kept past one page of the history view.
        cls.server = Server(ARGS.server, cls.tmp,
                            ["--require-request-binding", "--keep-versions", "1000"])
        cls.account = "console@example.com"
        cls.credential = cls.server.issue(cls.account, "browser")
        cls.cli = Client(ARGS.client, cls.server.url, cls.server.issue(cls.account, "cli"), cls.tmp)
        options = webdriver.ChromeOptions()
        options.binary_location = ARGS.chromium
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,900", "--lang=en-US", "--no-first-run",
                     f"--user-data-dir={os.path.join(cls.tmp, 'profile')}"):
            options.add_argument(flag)
        # The performance log holds every request the browser sends.
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        options.add_experimental_option("perfLoggingPrefs", {"enableNetwork": True, "enablePage": False})
        cls.driver = webdriver.Chrome(service=DriverService(executable_path=ARGS.chromedriver),
                                      options=options)
        cls.driver.set_page_load_timeout(WAIT)
        cls.driver.set_script_timeout(WAIT)
        cls.sent = []  # (url, headers, body) of each request, from the performance log

    @classmethod
    def tearDownClass(cls):
        try:
            cls.driver.quit()
        finally:
            cls.server.stop()
            shutil.rmtree(cls.tmp, ignore_errors=True)

    # --- helpers -------------------------------------------------------
    def wait(self, condition, message):
        from selenium.common.exceptions import StaleElementReferenceException
        from selenium.webdriver.support.ui import WebDriverWait
        # A view replaced while it is looked at is looked at again.
        return WebDriverWait(self.driver, WAIT, ignored_exceptions=(
            StaleElementReferenceException,)).until(condition, message)

    def css(self, selector):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def all(self, selector):
        from selenium.webdriver.common.by import By
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def visible(self, selector):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support import expected_conditions as ec
        return self.wait(ec.visibility_of_element_located((By.CSS_SELECTOR, selector)),
                         f"{selector} did not appear")

    def heading(self, text):
        from selenium.common.exceptions import TimeoutException
        try:
            self.wait(lambda d: d.execute_script(
                "return [...document.querySelectorAll('main h1')].some((h) => h.textContent === arguments[0])",
                text), "")
        except TimeoutException:
            have = [h.text for h in self.all("main h1")]
            raise AssertionError(f'no heading "{text}": headings {have}, notice '
                                 f'{self.css("#notice").text!r}, browser {self.browser_errors()}')

    def notice(self, pattern):
        self.wait(lambda d: re.search(pattern, self.css("#notice").text),
                  f"no notice matching {pattern!r}: {self.css('#notice').text!r}")
        return self.css("#notice").text

    def button(self, text, scope="main"):
        from selenium.webdriver.common.by import By
        for b in self.driver.find_elements(By.CSS_SELECTOR, f"{scope} button, {scope} a.button"):
            if b.text == text and b.is_displayed():
                return b
        raise AssertionError(f'no button "{text}"')

    def go(self, fragment):
        self.driver.get(f"{self.server.url}/console/{fragment}")

    def confirm(self, title_pattern, typed=None):
        dialog = self.visible("dialog.confirm")
        self.assertRegex(dialog.find_element("css selector", "h2").text, title_pattern)
        ok = dialog.find_element("css selector", "button[type=submit]")
        if typed is not None:
            self.assertFalse(ok.is_enabled(), "confirm enabled before the name was typed")
            field = dialog.find_element("css selector", "input")
            field.send_keys(typed[:-1])
            self.assertFalse(ok.is_enabled(), "confirm enabled on a partial name")
            field.send_keys(typed[-1])
        self.assertTrue(ok.is_enabled())
        ok.click()
        self.wait(lambda d: not self.all("dialog.confirm"), "dialog did not close")

    def screenshot(self, name):
        if os.environ.get("QUELTO_SCREENSHOTS") != "1":
            return
        os.makedirs(ARGS.screenshots, exist_ok=True)
        time.sleep(0.3)  # let focus rings and fonts settle
        self.driver.save_screenshot(os.path.join(ARGS.screenshots, f"{name}.png"))

    def sign_in(self, credential):
        self.go("")
        self.visible("#apikey").send_keys(credential["apikey"])
        self.css("#secret").send_keys(credential["secret"])
        self.css("form button[type=submit]").click()

    def set_values(self):
        """The set page's keys in the order shown."""
        return [r.find_element("css selector", "th").text for r in self.all("#keys tbody tr")]

    def table_row(self, key):
        for row in self.all("#edit-table tbody tr"):
            if row.find_element("css selector", ".key").get_attribute("value") == key:
                return row
        raise AssertionError(f"no row {key}")

    def drop_file(self, name, text):
        self.driver.execute_script("""
            const [name, text] = arguments;
            const data = new DataTransfer();
            data.items.add(new File([text], name, {type: "text/plain"}));
            const zone = document.getElementById("drop-zone");
            for (const type of ["dragenter", "dragover", "drop"]) {
              zone.dispatchEvent(new DragEvent(type, {dataTransfer: data, bubbles: true, cancelable: true}));
            }""", name, text)

    def sent_requests(self):
        """Every request the browser sent so far: (url, headers, body) from
        the network events of Chrome's performance log, headers as the page
        asked for them and as they went out."""
        while True:
            entries = self.driver.get_log("performance")
            if not entries:
                return self.sent
            for entry in entries:
                message = json.loads(entry["message"])["message"]
                params = message.get("params", {})
                if message["method"] == "Network.requestWillBeSent":
                    request = params["request"]
                    body = request.get("postData")
                    if body is None and request.get("postDataEntries"):
                        body = b"".join(base64.b64decode(e.get("bytes", ""))
                                        for e in request["postDataEntries"]).decode("utf-8", "replace")
                    self.assertFalse(body is None and request.get("hasPostData"),
                                     f"the log lacks the body sent to {request['url']}")
                    self.sent.append((request["url"], request.get("headers", {}), body or ""))
                elif message["method"] == "Network.requestWillBeSentExtraInfo":
                    self.sent.append(("", params.get("headers", {}), ""))

    def assert_never_sent(self, *secrets):
        sent = self.sent_requests()
        signed = [h for _, h, _ in sent
                  if any(k.lower() == "x-quelto-signature-2" for k in h)]
        self.assertGreater(len(signed), 10, "the log shows too few signed requests")
        self.assertTrue(any(body for _, _, body in sent), "the log shows no request body")
        for secret in secrets:
            forms = {secret, urllib.parse.quote(secret, safe=""), urllib.parse.quote_plus(secret)}
            for url, headers, body in sent:
                for text in (url, body, *headers.keys(), *headers.values()):
                    for form in forms:
                        # Not assertNotIn: the message would print the secret.
                        self.assertFalse(form in str(text), f"a secret was sent to {url or 'the service'}")

    def color_scheme(self, scheme):
        """The page's background and text luminance (0 dark … 1 light)
        with the system's setting emulated as `scheme`."""
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": scheme}]})
        colors = self.driver.execute_script("""
            const style = getComputedStyle(document.body);
            return [style.backgroundColor, style.color];""")

        def luminance(text):
            r, g, b = (int(x) / 255 for x in re.findall(r"\d+", text)[:3])
            return 0.2126 * r + 0.7152 * g + 0.0722 * b
        return [luminance(c) for c in colors]

    def browser_errors(self):
        return [e["message"] for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    # --- the tests -----------------------------------------------------
    def test_1_signing_agrees_with_the_client_byte_for_byte(self):
        # The client signs a real import (a UTF-8 body) to a capturing server;
        # the console's functions get the same time, nonce, host and body.
        capture = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Capture)
        thread = threading.Thread(target=capture.serve_forever, daemon=True)
        thread.start()
        try:
            client = Client(ARGS.client, f"http://127.0.0.1:{capture.server_address[1]}",
                            self.credential, self.tmp)
            client.import_text("web", 'GREETING: "grüße, 世界 🎉"\nEMPTY: ""\nQUOTE: "a\\"b\\\\c"\n')
        finally:
            capture.shutdown()
            thread.join(timeout=10)
        self.assertEqual(len(Capture.seen), 1)
        method, target, headers, body = Capture.seen[0]
        self.assertIn("grüße".encode(), body)

        self.go("")
        self.visible("#apikey")
        result = self.driver.execute_async_script("""
            const [request, secret, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
            import("/console/js/signing.js").then(async (s) => done({
              first: await s.signRequest(request.time, request.method, request.body, secret),
              second: await s.signBinding(request, secret),
            })).catch((e) => done({error: String(e)}));""",
            {"time": headers["X-Quelto-Time"], "method": method, "host": headers["Host"],
             "target": target, "apiKey": headers["X-Quelto-Key"],
             "nonce": headers["X-Quelto-Nonce"], "body": body.decode("utf-8")},
            self.credential["secret"])
        self.assertNotIn("error", result)
        self.assertEqual(result["first"], headers["X-Quelto-Signature"])
        self.assertEqual(result["second"], headers["X-Quelto-Signature-2"])

        # The example of docs/request-binding.md.
        example = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            import("/console/js/signing.js").then(async (s) => done(await s.signBinding({
              time: "2026-12-15T10:00:00.5Z", method: "POST", host: "127.0.0.1:8080",
              target: "/configsets?x=1", apiKey: "0f8fad5b-d9cb-469f-a165-70867728950e",
              nonce: "AAECAwQFBgcICQoLDA0ODw==", body: '{"name":"web"}'},
              "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=")));""")
        self.assertEqual(example, "IS6qW+fBIHptRsSiJbMIvUhfUL/TdYx703S/oCuCw2+h+59s/GV0U+4+3pXInamvSQQcdjDqc3Du6BoBDTdJ2w==")
        # And a Python oracle over an odd body, for the first signature.
        secret = self.credential["secret"]
        odd = "tab\there\nnul-free \u2028 \U0001F600"
        mine = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            import("/console/js/signing.js").then(async (s) =>
              done(await s.signRequest("2026-01-02T03:04:05Z", "DELETE", arguments[0], arguments[1])));""",
            odd, secret)
        expected = base64.b64encode(hmac.new(base64.b64decode(secret),
                                             f"2026-01-02T03:04:05Z.DELETE.{odd}".encode(),
                                             hashlib.sha512).digest()).decode()
        self.assertEqual(mine, expected)

    def test_2_console_flows(self):
        d = self.driver
        # Sign-in page, no script refused by the policy.
        self.go("")
        self.heading("Sign in")
        self.screenshot("sign-in")

        # A clock an hour slow: the refusal names the skew from the Date header.
        d.execute_script("""
            const Real = Date, offset = -3600 * 1000;
            class Slow extends Real {
              constructor(...a) { if (a.length) super(...a); else super(Real.now() + offset); }
              static now() { return Real.now() + offset; }
            }
            window.Date = Slow;""")
        self.css("#apikey").send_keys(self.credential["apikey"])
        self.css("#secret").send_keys(self.credential["secret"])
        self.css("form button[type=submit]").click()
        text = self.notice(r"Invalid time")
        m = re.search(r"clock is (\d+) s behind the service's", text)
        self.assertIsNotNone(m, text)
        self.assertLess(abs(int(m.group(1)) - 3600), 5, text)
        self.assertIsNone(d.execute_script("return sessionStorage.getItem('quelto.secret')"))

        # A real sign-in.
        self.sign_in(self.credential)
        self.heading("Config sets")
        self.assertEqual(d.execute_script("return document.cookie"), "")

        # Create "web" by dropping an environment file.
        self.button("New set").click()
        self.heading("New config set")
        self.visible("#set-name").send_keys("web")
        self.drop_file("web.env", "DATABASE_URL: postgres://db/app\nDEBUG: \"false\"\n"
                                  "PORT_10: ten\nPORT_2: two\nlower: \"x\"\n")
        self.notice(r"Read 5 keys from web\.env")
        self.screenshot("import")
        self.css("#save").click()
        self.heading("web")
        self.assertEqual(self.set_values(), ["DATABASE_URL", "DEBUG", "PORT_2", "PORT_10", "lower"])
        first = self.all("#keys tbody tr")[0]
        self.assertEqual(first.find_element("css selector", ".value").text, "••••••••")
        first.find_element("css selector", "button.reveal").click()
        self.assertEqual(first.find_element("css selector", ".value").text, "postgres://db/app")
        self.assertEqual(self.all("#keys tbody tr")[1].find_element("css selector", ".value").text,
                         "••••••••")
        # The YAML text is the client's, and its SHA-256 is the hash shown.
        yaml_text = d.execute_script("return document.getElementById('yaml').textContent")
        self.assertEqual(yaml_text, self.cli.run("env", "web", "--env-output", "yaml").stdout.decode())
        self.assertEqual(self.css("#hash").text, hashlib.sha256(yaml_text.encode()).hexdigest())
        self.screenshot("set")

        # Edit one value in the table.
        self.button("Edit").click()
        self.heading("Edit web")
        value = self.table_row("DEBUG").find_element("css selector", ".value")
        value.clear()
        value.send_keys("true")
        self.css("#save").click()
        self.heading("web")
        self.assertEqual(self.cli.values("web")["DEBUG"], "true")

        # Another client changes the set while it is open: a conflict with a diff.
        self.button("Edit").click()
        self.heading("Edit web")
        self.cli.import_text("web", "DATABASE_URL: postgres://db/other\nDEBUG: \"true\"\n"
                                    "PORT_10: ten\nPORT_2: two\nlower: x\n")
        value = self.table_row("PORT_2").find_element("css selector", ".value")
        value.clear()
        value.send_keys("2")
        self.screenshot("edit")
        self.css("#save").click()
        self.heading("Conflict saving web")
        self.notice(r"changed by someone else")
        changed = {r.find_element("css selector", "th").text: r.get_attribute("class")
                   for r in self.all("table.diff tbody tr")}
        self.assertEqual(changed, {"DATABASE_URL": "diff-changed", "PORT_2": "diff-changed"})
        self.assertEqual(self.cli.values("web")["PORT_2"], "two", "the conflict overwrote")
        self.css("table.diff").find_element("xpath", "..")  # the diff is there
        d.find_element("css selector", ".diff-wrap input[type=checkbox]").click()
        self.screenshot("conflict")
        self.css("#overwrite").click()
        self.heading("web")
        self.assertEqual(self.cli.values("web")["PORT_2"], "2")

        # Lock with a confirmation naming the set; saving is then refused.
        self.button("Lock").click()
        self.confirm(r"^Lock web\?$")
        self.wait(lambda _: "locked" in self.css("main .badge").text, "not shown locked")
        self.go("#/sets/web/edit")
        self.heading("Edit web")
        value = self.table_row("lower").find_element("css selector", ".value")
        value.clear()
        value.send_keys("y")
        self.css("#save").click()
        self.notice(r"^Configuration is locked$")
        self.assertEqual(self.cli.values("web")["lower"], "x")
        self.go("#/sets/web")
        self.heading("web")
        self.button("Unlock").click()
        self.confirm(r"^Unlock web\?$")
        self.wait(lambda _: "writable" in self.css("main .badge").text, "not shown writable")

        # Raw YAML, read by the service's reader: refused with its reason, then saved.
        self.button("Edit").click()
        self.heading("Edit web")
        self.css("#tab-yaml").click()
        editor = self.visible("#edit-yaml")
        self.assertIn("PORT_2: ", editor.get_attribute("value"))
        editor.clear()
        editor.send_keys("A: [1, 2]\n")
        self.css("#save").click()
        self.notice(r"YAML must be only one level of key:values")
        editor.clear()
        editor.send_keys("DATABASE_URL: postgres://db/app\nNEW_KEY: 'from yaml'\n")
        self.css("#save").click()
        self.heading("web")
        self.assertEqual(self.cli.values("web"),
                         {"DATABASE_URL": "postgres://db/app", "NEW_KEY": "from yaml"})

        # History: compare the first version with the latest, then restore it.
        self.button("History").click()
        self.heading("History of web")
        versions = self.all("#versions tbody tr")
        self.assertGreaterEqual(len(versions), 7, self.css("main").text)  # create, 3 edits, import, lock, unlock, yaml
        versions[-1].find_element("css selector", "input[name=side-a]").click()
        versions[0].find_element("css selector", "input[name=side-b]").click()
        self.css("#compare").click()
        self.visible("#diff table.diff")
        kinds = {r.find_element("css selector", "th").text: r.get_attribute("class")
                 for r in self.all("#diff table.diff tbody tr")}
        self.assertEqual(kinds, {"DEBUG": "diff-removed", "PORT_2": "diff-removed",
                                 "PORT_10": "diff-removed", "lower": "diff-removed",
                                 "NEW_KEY": "diff-added"})
        self.screenshot("history")
        versions[-1].find_element("xpath", ".//button[text()='Restore']").click()
        self.confirm(r"^Restore version 1 of web\?$")
        self.heading("web")
        self.assertEqual(self.cli.values("web"),
                         {"DATABASE_URL": "postgres://db/app", "DEBUG": "false", "PORT_10": "ten",
                          "PORT_2": "two", "lower": "x"})

        # Credentials: issue (the secret once), use it, revoke it.
        d.find_element("css selector", "#nav a[href='#/credentials']").click()
        self.heading("Credentials")
        self.css("#credential-name").send_keys("ci-runner")
        self.css("#issue").click()
        self.visible("#issued")
        issued = {"apikey": self.css("#issued-key").text, "secret": self.css("#issued-secret").text}
        self.assertRegex(self.css("#issued").text, r"shown this once")
        self.screenshot("credentials")
        runner = Client(ARGS.client, self.server.url, issued, self.tmp)
        self.assertEqual(runner.values("web")["PORT_2"], "two")
        row = [r for r in self.all("#credentials tbody tr") if "ci-runner" in r.text][0]
        self.assertNotIn(issued["secret"], self.css("#credentials").text)
        row.find_element("xpath", ".//button[text()='Revoke']").click()
        self.confirm(r'^Revoke "ci-runner"\?$')
        self.wait(lambda _: "ci-runner" not in self.css("#credentials").text, "still listed")
        self.assertNotEqual(runner.run("env", "web", check=False).returncode, 0)
        self.go("#/credentials")
        self.heading("Credentials")
        self.assertEqual(self.all("#issued"), [], "the secret is shown again")

        # The audit trail names the changes.
        d.find_element("css selector", "#nav a[href='#/audit']").click()
        self.heading("Audit trail")
        audit = self.css("#audit").text
        for action in ("create", "replace", "lock", "unlock", "restore"):
            self.assertIn(action, audit)
        self.screenshot("audit")

        # The list (with a set the client made and locked), on a phone and in the dark.
        self.cli.import_text("worker", "QUEUE: jobs\nTHREADS: \"4\"\n")
        self.cli.run("lock", "worker")
        self.go("#/sets")
        self.heading("Config sets")
        rows = [r.text for r in self.all("#sets tbody tr")]
        self.assertEqual(len(rows), 2, rows)
        self.assertRegex(rows[0], r"^web writable 5 .*\(restore\) browser \(")
        self.assertRegex(rows[1], r"^worker .*locked 2 .*\(lock\) cli \(")
        self.screenshot("sets")
        # Light and dark follow the system's setting.
        light_bg, light_fg = self.color_scheme("light")
        dark_bg, dark_fg = self.color_scheme("dark")
        self.assertGreater(light_bg, 0.8)
        self.assertLess(light_fg, 0.3)
        self.assertLess(dark_bg, 0.2)
        self.assertGreater(dark_fg, 0.7)
        d.set_window_size(390, 844)
        self.go("#/sets/web")
        self.heading("web")
        width = d.execute_script("return document.documentElement.scrollWidth")
        self.assertLessEqual(width, d.execute_script("return window.innerWidth"),
                             "the page scrolls sideways on a phone")
        self.screenshot("phone-dark")
        d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        d.set_window_size(1280, 900)

        # Keyboard only: Tab reaches the set's buttons and Enter works them.
        from selenium.webdriver.common.keys import Keys
        d.execute_script("document.activeElement.blur()")
        reached = []
        for _ in range(40):
            d.switch_to.active_element.send_keys(Keys.TAB)
            reached.append(d.switch_to.active_element.text)
            if reached[-1] == "History":
                break
        self.assertEqual(reached[-1], "History", reached)
        d.switch_to.active_element.send_keys(Keys.ENTER)
        self.heading("History of web")

        # Delete only with the name typed.
        self.go("#/sets/web")
        self.heading("web")
        self.button("Delete").click()
        self.confirm(r"^Delete web\?$", typed="web")
        self.heading("Config sets")
        self.assertNotEqual(self.cli.run("env", "web", check=False).returncode, 0)

        # Sign out: the secret is gone from storage.
        self.button("Sign out", scope="header").click()
        self.heading("Sign in")
        self.assertEqual(d.execute_script("return sessionStorage.length"), 0)
        self.assertEqual(d.execute_script("return document.cookie"), "")
        self.assertEqual([e for e in self.browser_errors() if "Content Security Policy" in e], [])
        # Neither the secret signed in with nor the one issued was ever sent.
        self.assert_never_sent(self.credential["secret"], issued["secret"])

    def test_3_long_lists(self):
        # More sets than one screen (and than the 200 the list once stopped
        # at), and a set with more versions than one page of its history.
        d = self.driver
        # As a fresh tab would start, whatever the test before left.
        d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        d.set_window_size(1280, 900)
        self.go("")
        d.execute_script("sessionStorage.clear()")
        self.sign_in(self.credential)
        self.heading("Config sets")
        d.set_script_timeout(180)
        made = d.execute_async_script("""
            const [sets, versions, done] = arguments;
            import("/console/js/api.js").then(async ({ call, setPath }) => {
              const create = (name, key_values) => call("POST", "/configsets", { body: { name, key_values } });
              const before = (await call("GET", "/configsets")).length;
              const names = Array.from({ length: sets }, (_, i) => `bulk-${String(i).padStart(3, "0")}`);
              const worker = async () => { for (let n; (n = names.shift()) !== undefined;) await create(n, { N: n }); };
              await Promise.all([worker(), worker(), worker(), worker()]);
              await create("deep", { N: "1", FIRST: "yes" });
              for (let i = 2; i <= versions; i++) await create("deep", { N: String(i) });
              const list = await call("GET", `${setPath("deep")}/versions?limit=1`);
              done({ before, sets: (await call("GET", "/configsets")).length, newest: list[0].version });
            }).catch((e) => done({ error: String(e) }));""", 205, 130)
        d.set_script_timeout(WAIT)
        self.assertNotIn("error", made)
        self.assertEqual((made["sets"] - made["before"], made["newest"]), (206, 130))

        # The list reads each row's last change only near the view, four at
        # a time at most; the last row gets its own once scrolled to.
        d.execute_script("""
            const real = window.fetch, seen = window.versionReads = { started: 0, running: 0, peak: 0 };
            window.fetch = async (...args) => {
              if (!String(args[0]).includes("/versions?limit=1")) return real(...args);
              seen.started++;
              seen.peak = Math.max(seen.peak, ++seen.running);
              try { return await real(...args); } finally { seen.running--; }
            };
            window.dispatchEvent(new HashChangeEvent("hashchange"));""")
        self.wait(lambda _: len(self.all("#sets tbody tr")) == made["sets"], "the list is not complete")
        self.wait(lambda _: not self.all("#sets tbody tr:first-child[aria-busy]"), "the first row is not filled")
        self.assertRegex(self.css("#sets tbody tr:first-child").text, r"^bulk-000 writable 1 .*\(create\) browser \(")
        time.sleep(0.5)  # nothing more should start while the view stays put
        reads = d.execute_script("return window.versionReads")
        self.assertLess(reads["started"], 100, reads)
        last = self.css("#sets tbody tr[data-name='bulk-204']")  # row 205 or below
        d.execute_script("arguments[0].scrollIntoView()", last)
        self.wait(lambda _: last.get_attribute("aria-busy") is None, "a row past 200 is not filled")
        self.assertRegex(last.text, r"^bulk-204 writable 1 .*\(create\) browser \(")
        reads = d.execute_script("return window.versionReads")
        self.assertLess(reads["started"], made["sets"], reads)
        self.assertTrue(1 <= reads["peak"] <= 4, reads)

        # History a page at a time: the oldest version is reached and compared.
        self.go("#/sets/deep/history")
        self.heading("History of deep")
        self.assertEqual(len(self.all("#versions tbody tr")), 100)
        self.button("Older versions").click()
        self.wait(lambda _: len(self.all("#versions tbody tr")) == 130, "no older versions shown")
        self.assertFalse(self.css("#older").is_displayed(), "more offered past version 1")
        versions = self.all("#versions tbody tr")
        self.assertEqual([versions[0].find_element("css selector", "th").text,
                          versions[-1].find_element("css selector", "th").text], ["130", "1"])
        versions[-1].find_element("css selector", "input[name=side-a]").click()
        versions[0].find_element("css selector", "input[name=side-b]").click()
        self.css("#compare").click()
        self.visible("#diff table.diff")
        self.assertEqual(self.css("#diff h2").text, "Version 1 → version 130")
        kinds = {r.find_element("css selector", "th").text: r.get_attribute("class")
                 for r in self.all("#diff table.diff tbody tr")}
        self.assertEqual(kinds, {"FIRST": "diff-removed", "N": "diff-changed"})
        self.assert_never_sent(self.credential["secret"])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--screenshots", required=True)
    ARGS, rest = parser.parse_known_args()
    chromium, driver, missing = find_browser()
    if missing:
        print(f"skipped: {missing}")
        return SKIP
    ARGS.chromium, ARGS.chromedriver = chromium, driver
    result = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

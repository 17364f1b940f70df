#!/usr/bin/python3
"""The web page in Debian's headless Chromium, driven by Selenium, against web_page_server (the
page's server over a vacuum kept in memory): log in, see the state, add a schedule through the
form and see it listed with its next run, switch it off and on, pause and resume all, press Home
and see "Returning", change the mode, move, see the link go down and come back, see the live
updates stop when the server stops. No message of the browser's console may be an error (a script or
style the page's Content-Security-Policy blocked would be one).

web_page_browser_test.py SERVER_PROGRAM [SCREENSHOT_DIR]: with a directory, screenshots of the
page 360 pixels wide, light and dark, are written there.

web_page_browser_test.py --dusteld DUSTELD SIMULATOR: the page as dusteld serves it over the
simulated vacuum: log in, see the vacuum's state, press Clean, then Home and see the simulator
receive the set and the page show "Returning", stop the simulator and see the page say the link is down.

web_page_browser_test.py --shots-of-demo URL DIRECTORY: the screenshots of docs/, light and dark,
of the page of a running scripts/demo daemon at URL, its password on standard input, taken once
the demo's schedule has started the clean (scripts/screenshots runs it).
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import shutil
import time
from datetime import datetime
from zoneinfo import ZoneInfo

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

ADDRESS = "127.0.20.9"
PASSWORD = "correct horse battery staple"
WAIT = 15  # seconds, for each thing awaited


def start_server(program):
    server = subprocess.Popen([program, ADDRESS, "0", PASSWORD], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    port = server.stdout.readline().strip()
    if not port.isdigit():
        server.kill()
        raise SystemExit("web_page_server did not start: " + server.stderr.read())
    return server, int(port)


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--hide-scrollbars", "--user-data-dir=" + profile,
                 "--window-size=360,800"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def wait_text(driver, element_id, expected):
    try:
        WebDriverWait(driver, WAIT).until(lambda d: expected in text_of(d, element_id))
    except Exception:
        raise AssertionError("#%s shows %r, not %r" % (element_id, text_of(driver, element_id),
                                                       expected))


def outcome_of(driver, command):
    button = driver.find_element(By.CSS_SELECTOR, "button[data-command='%s']" % command)
    return button.find_element(By.XPATH, "following-sibling::span")


def screenshot(driver, directory, name):
    height = driver.execute_script("return document.documentElement.scrollHeight")
    # The page may lay itself out taller in the taller window: measured again until it fits.
    for _ in range(3):
        driver.set_window_size(360, height + 200)
        height = driver.execute_script("return document.documentElement.scrollHeight")
        if height <= driver.execute_script("return window.innerHeight"):
            break
    # The window's size includes no frame in headless mode: the viewport is 360 pixels wide.
    width = driver.execute_script("return window.innerWidth")
    assert width == 360, width
    driver.save_screenshot(os.path.join(directory, name))
    driver.set_window_size(360, 800)


def fetch_json(driver, path):
    """What the page's own session gets from the API at `path`."""
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0], {cache: 'no-store'}).then(r => r.json()).then(done, e => done(null));",
        path)


def schedule_item(driver):
    items = driver.find_elements(By.CSS_SELECTOR, "#schedule-list li")
    return items[0] if len(items) == 1 else None


def wait_schedule(driver, expected):
    try:
        WebDriverWait(driver, WAIT).until(
            lambda d: schedule_item(d) is not None and expected in schedule_item(d).text)
    except Exception:
        raise AssertionError("#schedule-list shows %r, not %r" % (text_of(driver, "schedule-list"),
                                                                  expected))


def add_schedule(driver):
    """The form adds a schedule, shown with the next run the server planned."""
    wait_text(driver, "schedules-note", "Times in Europe/Berlin.")
    wait_text(driver, "no-schedules", "No schedules yet.")
    # The run kept from before: of a schedule that is gone now.
    wait_text(driver, "run-list", "skipped · removed schedule 5ca1ab1e")
    wait_text(driver, "run-list", "the vacuum is cleaning")
    # The mode and speed offered are the model's, as the state serves them.
    commands = fetch_json(driver, "/api/state")["commands"]
    for select, command in (("schedule-mode", "mode"), ("schedule-speed", "speed")):
        offered = [o.get_attribute("value") for o in Select(driver.find_element(By.ID, select)).options]
        assert offered == [""] + commands[command], (select, offered, commands)

    # Without a day: the server's refusal, naming the field, and nothing added.
    driver.find_element(By.CSS_SELECTOR, "#schedule-form button[type=submit]").click()
    wait_text(driver, "schedule-outcome", "days: must name at least one day")
    assert fetch_json(driver, "/api/schedules")["schedules"] == []

    # Twelve hours from now in Berlin: the schedule does not run while the test does.
    hour = (datetime.now(ZoneInfo("Europe/Berlin")).hour + 12) % 24
    time_text = "%02d:00" % hour
    for day in ("mon", "fri"):
        driver.find_element(By.CSS_SELECTOR, "#schedule-form input[value='%s']" % day).click()
    driver.execute_script("arguments[0].value = arguments[1]",
                          driver.find_element(By.ID, "schedule-time"), time_text)
    Select(driver.find_element(By.ID, "schedule-mode")).select_by_value("Edge")
    Select(driver.find_element(By.ID, "schedule-speed")).select_by_value("Max")
    driver.find_element(By.ID, "schedule-minutes").send_keys("45")
    driver.find_element(By.CSS_SELECTOR, "#schedule-form button[type=submit]").click()
    wait_text(driver, "schedule-outcome", "added")
    wait_schedule(driver, "Mon, Fri · " + time_text)
    assert "clean · Edge · Max · 45 min" in schedule_item(driver).text, schedule_item(driver).text
    stored = fetch_json(driver, "/api/schedules")["schedules"]
    assert len(stored) == 1, stored
    assert (stored[0]["days"], stored[0]["time"], stored[0]["mode"], stored[0]["speed"],
            stored[0]["minutes"]) == (["mon", "fri"], time_text, "Edge", "Max", 45), stored
    # Its next run as the server planned it, on the wall clock of the daemon's zone.
    planned = datetime.fromisoformat(stored[0]["next_run"])
    assert planned.strftime("%a") in ("Mon", "Fri") and planned.strftime("%H:%M") == time_text
    wait_schedule(driver, "next: " + planned.strftime("%a %Y-%m-%d %H:%M"))

    # Switched off and on again, paused and resumed: each shown as the server tells it.
    switch = lambda: schedule_item(driver).find_element(By.CSS_SELECTOR, "input[role=switch]")
    assert switch().is_selected()
    switch().click()
    wait_schedule(driver, "\noff")
    assert fetch_json(driver, "/api/schedules")["schedules"][0]["enabled"] is False
    switch().click()
    wait_schedule(driver, "next: ")
    driver.find_element(By.ID, "pause-all").click()
    wait_text(driver, "schedules-note", "All schedules are paused.")
    wait_schedule(driver, "\npaused")
    wait_text(driver, "pause-all", "Resume all")
    driver.find_element(By.ID, "pause-all").click()
    wait_text(driver, "pause-all", "Pause all")
    wait_schedule(driver, "next: " + planned.strftime("%a %Y-%m-%d %H:%M"))
    assert "paused" not in text_of(driver, "schedules-note")


def check_console(driver):
    # The refusals the test asked for (a wrong password, a command without a link) are
    # logged as failed loads of the API; anything else is a fault of the page.
    errors = [entry["message"] for entry in driver.get_log("browser")
              if entry["level"] == "SEVERE" and "favicon.ico" not in entry["message"]
              and not ("/api/" in entry["message"] and "the server responded" in entry["message"])]
    assert not errors, errors


# dusteld and its simulated vacuum on an address of their own, with a device id and key made up
# for the test.
DAEMON_ADDRESS = "127.0.20.10"
DEVICE_ID = "dustelweb00000000001"
LOCAL_KEY = "0123456789abcdef"


def free_port(address):
    import socket
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def wait_file(path, pattern, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if re.search(pattern, text):
            return text
        time.sleep(0.05)
    raise AssertionError("%s: no %r in %r" % (what, pattern, text))


def log_in(driver, url, password=PASSWORD):
    driver.get(url)
    WebDriverWait(driver, WAIT).until(
        lambda d: d.find_element(By.ID, "login").is_displayed())
    driver.find_element(By.ID, "password").send_keys(password)
    driver.find_element(By.CSS_SELECTOR, "#login button").click()


def against_daemon(dusteld, simulator):
    work = tempfile.mkdtemp(prefix="dustel-web-")
    sim_port = free_port(DAEMON_ADDRESS)
    web_port = free_port(DAEMON_ADDRESS)
    config = os.path.join(work, "dustel.conf")
    with open(config, "w") as f:
        f.write("device_id = %s\nip = %s\nport = %d\nlocal_code = %s\ncontrol_socket = %s\n"
                "http = %s:%d\nhttp_password = %s\n" % (
                    DEVICE_ID, DAEMON_ADDRESS, sim_port, LOCAL_KEY,
                    os.path.join(work, "dustel.sock"), DAEMON_ADDRESS, web_port, PASSWORD))
    os.chmod(config, 0o600)
    sim_log = os.path.join(work, "sim.log")
    daemon_log = os.path.join(work, "dusteld.log")
    processes = []
    profile = tempfile.mkdtemp(prefix="dustel-chromium-")
    driver = None
    try:
        with open(sim_log, "w") as log:
            sim = subprocess.Popen([simulator, "--ip", DAEMON_ADDRESS, "--port", str(sim_port),
                                    "--device_id", DEVICE_ID, "--local_code", LOCAL_KEY],
                                   stdout=subprocess.DEVNULL, stderr=log)
        processes.append(sim)
        with open(daemon_log, "w") as log:
            daemon = subprocess.Popen([dusteld, "-c", config], stdout=subprocess.DEVNULL,
                                      stderr=log)
        processes.append(daemon)
        wait_file(daemon_log, "web page at http://", "dusteld")
        wait_file(sim_log, " connected\n", "dustel-sim")

        driver = browser(profile)
        driver.set_page_load_timeout(WAIT)
        log_in(driver, "http://%s:%d/" % (DAEMON_ADDRESS, web_port))
        wait_text(driver, "activity", "Charging")
        wait_text(driver, "battery-level", "100 %")
        wait_text(driver, "connected", "yes")
        wait_text(driver, "link", "vacuum connected")
        wait_text(driver, "stream", "live")

        # Docked, a vacuum sent home stays where it is: it cleans first.
        driver.find_element(By.CSS_SELECTOR, "button[data-command='clean']").click()
        WebDriverWait(driver, WAIT).until(lambda d: outcome_of(d, "clean").text == "acknowledged")
        wait_text(driver, "activity", "Cleaning")
        driver.find_element(By.CSS_SELECTOR, "button[data-command='home']").click()
        WebDriverWait(driver, WAIT).until(lambda d: outcome_of(d, "home").text == "acknowledged")
        wait_file(sim_log, r"<- Message\(0x7, \{.*'dps': \{'101': True\}", "the set of home")
        wait_text(driver, "activity", "Returning")

        sim.send_signal(signal.SIGTERM)
        assert sim.wait(WAIT) == 0
        wait_text(driver, "link", "vacuum link down")
        wait_text(driver, "problem", "lost the vacuum's link")
        check_console(driver)

        daemon.send_signal(signal.SIGTERM)
        assert daemon.wait(WAIT) == 0, open(daemon_log).read()
        log_text = open(daemon_log).read()
        assert PASSWORD not in log_text and LOCAL_KEY not in log_text, log_text
    finally:
        if driver is not None:
            driver.quit()
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    print("web page on dusteld: 1 passed, 0 failed")


def shots_of_demo(url, directory):
    """docs/' screenshots of the page that scripts/demo daemon serves, once its schedule has
    started the clean: the vacuum cleaning, and the Schedules card with the schedule and its run."""
    password = sys.stdin.readline().rstrip("\n")
    profile = tempfile.mkdtemp(prefix="dustel-chromium-")
    driver = None
    try:
        driver = browser(profile)
        driver.set_page_load_timeout(WAIT)
        log_in(driver, url, password)
        wait_text(driver, "connected", "yes")
        wait_text(driver, "stream", "live")
        # The demo's schedule runs two minutes after it was made, at most.
        WebDriverWait(driver, 150).until(
            lambda d: "started" in text_of(d, "run-list") and "Cleaning" in text_of(d, "activity"))
        screenshot(driver, directory, "web-page-360.png")
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        screenshot(driver, directory, "web-page-360-dark.png")
        check_console(driver)
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    if sys.argv[1] == "--dusteld":
        against_daemon(sys.argv[2], sys.argv[3])
        return
    if sys.argv[1] == "--shots-of-demo":
        shots_of_demo(sys.argv[2], sys.argv[3])
        return
    program = sys.argv[1]
    shots = sys.argv[2] if len(sys.argv) > 2 else None
    server, port = start_server(program)
    profile = tempfile.mkdtemp(prefix="dustel-chromium-")
    driver = None
    try:
        driver = browser(profile)
        driver.set_page_load_timeout(WAIT)
        driver.get("http://%s:%d/" % (ADDRESS, port))

        # Logged out: only the login form.
        WebDriverWait(driver, WAIT).until(
            lambda d: d.find_element(By.ID, "login").is_displayed())
        assert not driver.find_element(By.ID, "vacuum").is_displayed()
        driver.find_element(By.ID, "password").send_keys("wrong")
        driver.find_element(By.CSS_SELECTOR, "#login button").click()
        wait_text(driver, "login-result", "Wrong password.")
        # The server holds a failed login back for a second.
        WebDriverWait(driver, WAIT).until(lambda d: True)
        driver.execute_script("return new Promise(r => setTimeout(r, 1100))")
        driver.find_element(By.ID, "password").send_keys(PASSWORD)
        driver.find_element(By.CSS_SELECTOR, "#login button").click()

        # The state, under the model's names, and live.
        wait_text(driver, "activity", "Charging")
        wait_text(driver, "work-status", "Charging")
        wait_text(driver, "battery-level", "87 %")
        wait_text(driver, "work-mode", "auto")
        wait_text(driver, "clean-speed", "Standard")
        wait_text(driver, "error-code", "no_error")
        wait_text(driver, "connected", "yes")
        wait_text(driver, "link", "vacuum connected")
        wait_text(driver, "stream", "live")
        assert not driver.find_element(By.ID, "problem").is_displayed()
        assert driver.find_elements(By.CSS_SELECTOR, "#chart polyline"), "no battery line"
        # The session cookie is out of the script's reach.
        assert "dusteld_session" not in driver.execute_script("return document.cookie")
        add_schedule(driver)
        if shots:
            screenshot(driver, shots, "web-page-360.png")

        # Home: acknowledged, and the report that follows shows it returning.
        driver.find_element(By.CSS_SELECTOR, "button[data-command='home']").click()
        WebDriverWait(driver, WAIT).until(lambda d: outcome_of(d, "home").text == "acknowledged")
        wait_text(driver, "activity", "Returning")
        wait_text(driver, "work-status", "Recharge")

        Select(driver.find_element(By.ID, "mode-select")).select_by_value("Edge")
        wait_text(driver, "work-mode", "Edge")
        wait_text(driver, "activity", "Cleaning")
        Select(driver.find_element(By.ID, "speed-select")).select_by_value("Max")
        wait_text(driver, "clean-speed", "Max")
        driver.find_element(By.CSS_SELECTOR, "button[data-direction='left']").click()
        wait_text(driver, "move-outcome", "acknowledged")

        # The vacuum's link goes down: said plainly; a command is not sent.
        server.send_signal(signal.SIGUSR1)
        wait_text(driver, "link", "vacuum link down")
        wait_text(driver, "problem", "lost the vacuum's link")
        wait_text(driver, "activity", "Not connected")
        driver.find_element(By.CSS_SELECTOR, "button[data-command='find']").click()
        WebDriverWait(driver, WAIT).until(
            lambda d: outcome_of(d, "find").text == "not sent: no link")
        if shots:
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
            screenshot(driver, shots, "web-page-360-dark.png")
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        server.send_signal(signal.SIGUSR2)
        wait_text(driver, "link", "vacuum connected")
        WebDriverWait(driver, WAIT).until(
            lambda d: not d.find_element(By.ID, "problem").is_displayed())

        check_console(driver)

        # The server goes: the page says its updates are down.
        server.send_signal(signal.SIGTERM)
        assert server.wait(WAIT) == 0
        wait_text(driver, "stream", "updates down")
        wait_text(driver, "problem", "Live updates are down")
    finally:
        if driver is not None:
            driver.quit()
        if server.poll() is None:
            server.kill()
            server.wait()
        shutil.rmtree(profile, ignore_errors=True)
    print("web page: 1 passed, 0 failed")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The web page in Debian's headless Chromium, driven by Selenium, against web_page_server (the
page's server over a vacuum kept in memory): log in, see the state, press Home and see
"Returning", change the mode, move, see the link go down and come back, see the live updates
stop when the server stops. No message of the browser's console may be an error (a script or
style the page's Content-Security-Policy blocked would be one).

web_page_browser_test.py SERVER_PROGRAM [SCREENSHOT_DIR]: with a directory, screenshots of the
page 360 pixels wide, light and dark, are written there.
"""
import os
import signal
import subprocess
import sys
import tempfile
import shutil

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
    driver.set_window_size(360, height + 200)
    # The window's size includes no frame in headless mode: the viewport is 360 pixels wide.
    width = driver.execute_script("return window.innerWidth")
    assert width == 360, width
    driver.save_screenshot(os.path.join(directory, name))
    driver.set_window_size(360, 800)


def check_console(driver):
    # The refusals the test asked for (a wrong password, a command without a link) are
    # logged as failed loads of the API; anything else is a fault of the page.
    errors = [entry["message"] for entry in driver.get_log("browser")
              if entry["level"] == "SEVERE" and "favicon.ico" not in entry["message"]
              and not ("/api/" in entry["message"] and "the server responded" in entry["message"])]
    assert not errors, errors


def main():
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

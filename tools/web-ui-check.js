// Drives the agent's web UI page in headless Chromium step by step for a
// test that runs beside it, and records what the page did:
//
//   node tools/web-ui-check.js <page url> <step folder> <user:password>
//
// The browser answers the page's HTTP challenge with the credentials, as
// a user logs in, and loads the page. Then the
// runner waits for <step folder>/step-<n>.json (n from 1), does what it
// asks, saves a screenshot as step-<n>.png and writes its answer as
// done-<n>.json ({"ok": bool, "value": ..., "error": text}). A step is one of
//   {"do": "wait", "until": "<page expression>", "seconds": s}: until the
//     expression is truthy in the page; its last value is the answer
//   {"do": "eval", "expression": "<page expression>"}: its (awaited) value
//   {"do": "click", "selector": "<css>"}
//   {"do": "download", "selector": "<css>", "seconds": s}: clicks and waits
//     for a file to land in <step folder>/downloads; the file's name
//   {"do": "report"}: the counts below, and the runner ends.
// The report: every request the page made ("requests"), those answered with
// a status other than 200 (or 202, the start of an action's long task;
// "bad_status", each named on standard error;
// requests cut off by the browser's close are not answered and not counted),
// action calls without the request token ("without_token"), requests with a
// secret, a password or the credentials in their URL ("secret_in_url"),
// console errors and uncaught exceptions ("console_errors"), and the events
// long polls that were answered ("events_answered").
import fs from "node:fs";
import path from "node:path";
import puppeteer from "puppeteer-core";

const [url, folder, credentials] = process.argv.slice(2);
const [username, password] = (credentials || ":").split(":");
const downloads = path.join(folder, "downloads");
fs.mkdirSync(downloads, {recursive: true});

const report = {requests: 0, bad_status: 0, without_token: 0, secret_in_url: 0,
                console_errors: 0, events_answered: 0};
const browser = await puppeteer.launch({
  executablePath: process.env.QM_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage"],
});

function write(name, value) {
  const file = path.join(folder, name);
  fs.writeFileSync(file + ".tmp", JSON.stringify(value));
  fs.renameSync(file + ".tmp", file);
}

async function waitFor(check, seconds) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const value = await check();
    if (value || Date.now() > end) return value;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

try {
  const page = await browser.newPage();
  // As a user logs in: the page's challenge is answered with the credentials
  // (nothing is sent before the agent asks).
  await page.authenticate({username, password});
  const session = await page.createCDPSession();
  await session.send("Browser.setDownloadBehavior", {behavior: "allow", downloadPath: downloads});
  page.on("console", (message) => {
    if (message.type() === "error") {
      report.console_errors++;
      console.error("console: " + message.text());
    }
  });
  page.on("pageerror", (error) => {
    report.console_errors++;
    console.error("pageerror: " + error.message);
  });
  page.on("response", (response) => {
    const address = new URL(response.url());
    report.requests++;
    const action = address.searchParams.get("action");
    if (action === "events") report.events_answered++;
    if (action !== null && !address.searchParams.get("token")) report.without_token++;
    const lower = decodeURIComponent(address.href).toLowerCase();
    if (/secret|password/.test(address.search.toLowerCase()) ||
        (password && lower.includes(password.toLowerCase())) || address.password) {
      report.secret_in_url++;
      console.error("secret in " + address.pathname + address.search);
    }
    // 202: a long task's start, whose result follows through the events.
    if (response.status() !== 200 && !(response.status() === 202 && action !== null)) {
      report.bad_status++;
      console.error("status " + response.status() + " for " + address.pathname + address.search);
    }
  });
  await page.goto(url, {waitUntil: "load"});

  for (let n = 1; ; n++) {
    const stepFile = path.join(folder, "step-" + n + ".json");
    while (!fs.existsSync(stepFile)) await new Promise((resolve) => setTimeout(resolve, 100));
    const step = JSON.parse(fs.readFileSync(stepFile, "utf8"));
    const answer = {ok: true};
    try {
      if (step.do === "wait") {
        answer.value = await waitFor(
          () => page.evaluate(step.until).catch(() => null), step.seconds || 45);
        answer.ok = !!answer.value;
      } else if (step.do === "eval") {
        answer.value = await page.evaluate(step.expression);
      } else if (step.do === "click") {
        await page.click(step.selector);
      } else if (step.do === "download") {
        const before = new Set(fs.readdirSync(downloads));
        await page.click(step.selector);
        answer.value = await waitFor(() => fs.readdirSync(downloads).find(
          (name) => !before.has(name) && !name.endsWith(".crdownload")), step.seconds || 30);
        answer.ok = !!answer.value;
        if (answer.value) answer.value = path.join(downloads, answer.value);
      } else if (step.do === "report") {
        answer.value = report;
      } else {
        throw new Error("unknown step " + step.do);
      }
    } catch (error) {
      answer.ok = false;
      answer.error = error.message;
    }
    if (step.do !== "report") {
      await page.screenshot({path: path.join(folder, "step-" + n + ".png"), fullPage: true});
    }
    write("done-" + n + ".json", answer);
    if (step.do === "report") break;
  }
} finally {
  await browser.close();
}

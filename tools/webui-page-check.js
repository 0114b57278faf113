// Drives the agent's web UI page in headless Chromium and reports what the
// page did, one "key value" line each, for the test that runs it:
//
//   node tools/webui-page-check.js <page url> <screenshot.png> [user:password]
//
// console_errors: console errors and uncaught exceptions of the page
// actions / bad_status: the action calls the page made, and those not
// answered 200 (the events long poll excepted: it is cut when the page goes)
// without_token / secret_in_url: action calls without a request token, or
// with a secret or password in their URL
// log_line_shown: the line written through "log" appeared in the log view
// title: the device name the page shows
// status_<code>: the text the page shows for a folder of that status code
// folder_<n>: the cells of the n-th row of the folders view, as a user reads
// them, joined by " | "
import puppeteer from "puppeteer-core";

const [url, screenshot, credentials] = process.argv.slice(2);
const browser = await puppeteer.launch({
  executablePath: process.env.QM_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage"],
});
const report = {console_errors: 0, actions: 0, bad_status: 0, without_token: 0,
                secret_in_url: 0, log_line_shown: 0};
try {
  const page = await browser.newPage();
  if (credentials) {
    const [username, password] = credentials.split(":");
    await page.authenticate({username, password});
  }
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
  let folderLists = 0;
  page.on("response", (response) => {
    const address = new URL(response.url());
    const action = address.searchParams.get("action");
    if (action === null) return;
    report.actions++;
    if (action === "getsyncfolders") folderLists++;
    if (!address.searchParams.get("token")) report.without_token++;
    if (/secret|password/i.test(address.search)) report.secret_in_url++;
    if (action !== "events" && response.status() !== 200) {
      report.bad_status++;
      console.error("status " + response.status() + " for " + action);
    }
  });
  await page.goto(url, {waitUntil: "load"});
  await page.waitForFunction(() => document.getElementById("version").textContent !== "",
                             {timeout: 30000});
  await page.evaluate(() => window.QmApi.call("log", {value: "browser-check-line"}));
  await page.click("nav button[data-view='log']");
  try {
    await page.waitForFunction(
      () => document.getElementById("log").textContent.includes("JS: browser-check-line"),
      {timeout: 30000, polling: 500});
    report.log_line_shown = 1;
  } catch (error) {
    console.error("log line: " + error.message);
  }
  await page.click("nav button[data-view='folders']");
  // A few refreshes of the dashboard, as a user would leave it open.
  const seen = folderLists;
  for (let i = 0; i < 600 && folderLists < seen + 2; i++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  report.title = await page.$eval("#device-name", (e) => e.textContent);
  const statuses = await page.evaluate(() => window.QM_TEXT.statuses);
  for (let code = 1; code <= 12; code++) report["status_" + code] = statuses[code] || "";
  const rows = await page.$$eval("#folders tbody tr", (trs) =>
    trs.map((tr) => Array.from(tr.cells, (td) => td.textContent).join(" | ")));
  rows.forEach((row, n) => { report["folder_" + n] = row; });
  await page.screenshot({path: screenshot, fullPage: true});
} finally {
  await browser.close();
}
for (const [key, value] of Object.entries(report)) console.log(key + " " + value);

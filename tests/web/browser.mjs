// Drives Debian's headless chromium over the DevTools protocol (puppeteer-core)
// through a list of steps read as JSON from standard input, and prints what
// the steps asked to read as one JSON object.
//
//   node browser.mjs < steps.json
//
// steps.json: {"chromium": "/usr/bin/chromium", "profile": DIR, "width": W,
// "height": H, "steps": [...]} with steps of these forms:
//   {"goto": URL}                       load a page
//   {"wait": JS, "timeout": MS}         poll until the expression is truthy
//   {"read": JS, "as": NAME}            store the expression's value
//   {"click": SELECTOR}                 click an element
//   {"fill": SELECTOR, "text": TEXT}    set an input's value
//   {"press": KEY}                      press one key ("Space", "Delete", "G")
//   {"type": TEXT}                      type characters as keys
//   {"screenshot": PATH}                save a PNG of the page
// A step that fails ends the run: the output then holds "failed" with the
// step's index and the reason, and the exit status is 1.
import { createRequire } from 'node:module';

const require = createRequire(process.env.VESK_WEB_NODE_MODULES + '/');
const puppeteer = require('puppeteer-core');

async function readStdin() {
  const chunks = [];
  for await (const c of process.stdin) chunks.push(c);
  return JSON.parse(Buffer.concat(chunks).toString('utf8'));
}

const plan = await readStdin();
const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--user-data-dir=' + plan.profile,
  '--window-size=' + (plan.width || 1280) + ',' + (plan.height || 900)];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const out = {};
let browser;
let status = 0;
try {
  browser = await puppeteer.launch({ executablePath: plan.chromium || '/usr/bin/chromium',
    headless: true, args, protocolTimeout: 60000, timeout: 60000 });
  const page = await browser.newPage();
  await page.setViewport({ width: plan.width || 1280, height: plan.height || 900 });
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(m.type() + ': ' + m.text()));
  page.on('pageerror', (e) => consoleLines.push('pageerror: ' + e.message));
  out.console = consoleLines;
  for (let i = 0; i < plan.steps.length; i++) {
    const s = plan.steps[i];
    try {
      if (s.goto) {
        const res = await page.goto(s.goto, { waitUntil: 'load', timeout: 30000 });
        out['status' + i] = res ? res.status() : 0;
      } else if (s.wait) {
        await page.waitForFunction(s.wait, { timeout: s.timeout || 20000, polling: 50 });
      } else if (s.read) {
        out[s.as] = await page.evaluate(s.read);
      } else if (s.click) {
        await page.click(s.click);
      } else if (s.fill) {
        await page.$eval(s.fill, (el, text) => { el.value = text; }, s.text);
      } else if (s.press) {
        await page.keyboard.press(s.press);
      } else if (s.type !== undefined) {
        await page.keyboard.type(s.type);
      } else if (s.screenshot) {
        await page.screenshot({ path: s.screenshot });
      } else {
        throw new Error('unknown step ' + JSON.stringify(s));
      }
    } catch (e) {
      out.failed = { step: i, what: s, reason: String(e && e.message || e) };
      try { out.state = await page.evaluate('JSON.stringify(window.vesk && window.vesk.state())'); } catch (x) { /* gone */ }
      status = 1;
      break;
    }
  }
} catch (e) {
  out.failed = { step: -1, reason: String(e && e.message || e) };
  status = 1;
} finally {
  if (browser) await browser.close();
}
process.stdout.write(JSON.stringify(out) + '\n');
process.exit(status);

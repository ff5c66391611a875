#!/usr/bin/env node
// Records one browser session with a simulated router as a HAR 1.2 file: log in, add one forward
// with the sample values, look at the table, delete the forward, log out. A real headless
// Chromium does the clicking, so the recording holds what a browser sends (cookies, hidden
// fields, redirects) and nothing a test wrote by hand.
//
// The session comes as JSON on standard input, so that the router's password never shows on a
// command line:
//   {"session": "a"|"b"|"c"|"d", "url": "http://127.0.0.1:8080", "har": "/path/out.har",
//    "user": "admin", "password": "...", "host": "192.168.1.234", "routerPort": "47011",
//    "hostPort": "47012", "protocol": "tcp", "name": "pfdraft", "chromium": "/usr/bin/chromium"}
// "chromium" is optional: else TOVU_CHROMIUM, else the first chromium on PATH.
'use strict';

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

// Every wait of the session ends; the test around it has its own deadline as well.
const kStepTimeoutMs = 15000;

function findChromium(given) {
  if (given) return given;
  if (process.env.TOVU_CHROMIUM) return process.env.TOVU_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir || '.', name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (e) { /* not here */ }
    }
  }
  throw new Error('no chromium on PATH: install Debian\'s chromium, or set TOVU_CHROMIUM');
}

// The option of a protocol select whose label names the protocol.
function protocolLabel(protocol, labels) {
  const p = String(protocol || 'tcp').toLowerCase();
  return labels[p === 'all' || p === 'both' ? 'all' : p];
}

async function fill(page, fields) {
  for (const [name, value] of Object.entries(fields)) {
    await page.fill(`[name="${name}"]`, String(value));
  }
}

// A click that loads another page (a form's submit, a link, a script's reload).
async function clickAndLoad(page, selector) {
  await Promise.all([page.waitForNavigation(), page.click(selector)]);
}

const sessions = {
  // Basic authentication, GET forms, delete links.
  async a(page, v) {
    await page.goto(v.url + '/index.htm');
    await clickAndLoad(page, 'text=Port forwarding');
    await fill(page, { name: v.name, ext: v.routerPort, int: v.hostPort, host: v.host });
    await page.selectOption('select[name="proto"]', { label: protocolLabel(v.protocol, { tcp: 'TCP', udp: 'UDP', all: 'TCP and UDP' }) });
    await clickAndLoad(page, 'button:has-text("Add")');
    await page.goto(v.url + '/fw_table.htm');
    await clickAndLoad(page, 'text=Delete');
    await page.goto(v.url + '/fw_table.htm');
    await clickAndLoad(page, 'text=Logout');
  },

  // A login form whose script sends a digest of the password; changes by XMLHttpRequest.
  async b(page, v) {
    await page.goto(v.url + '/login.html');
    await fill(page, { username: v.user });
    await page.fill('#pw', v.password);
    await clickAndLoad(page, 'button:has-text("Log in")');
    await clickAndLoad(page, 'text=Port forwarding');
    await fill(page, { name: v.name, ext: v.routerPort, int: v.hostPort, host: v.host });
    await page.selectOption('select[name="proto"]', { label: protocolLabel(v.protocol, { tcp: 'TCP', udp: 'UDP', all: 'TCP and UDP' }) });
    await clickAndLoad(page, '#add button');
    await clickAndLoad(page, '#clear button');
    await clickAndLoad(page, 'button:has-text("Log out")');
  },

  // Digest authentication; the whole table is one form; a commit makes it active.
  async c(page, v) {
    await page.goto(v.url + '/index.html');
    await clickAndLoad(page, 'text=Port forwarding');
    await fill(page, { name1: v.name, ext_start1: v.routerPort, ext_end1: v.routerPort, int1: v.hostPort, ip1: v.host });
    await page.selectOption('select[name="proto1"]', { label: protocolLabel(v.protocol, { tcp: 'TCP', udp: 'UDP', all: 'TCP and UDP' }) });
    await page.selectOption('select[name="en1"]', 'on');
    await clickAndLoad(page, 'button:has-text("Apply")');
    // A person reads the page before committing; the router needs that moment.
    await page.waitForTimeout(1200);
    await clickAndLoad(page, 'button:has-text("Commit")');
    await page.goto(v.url + '/forward.html');
    await clickAndLoad(page, 'button:has-text("Delete all")');
    await page.goto(v.url + '/forward.html');
    await clickAndLoad(page, 'text=Logout');
  },

  // A login page that sets a cookie, redirects, a session token on every form, delete links.
  async d(page, v) {
    await page.goto(v.url + '/login.html');
    await fill(page, { user: v.user, pw: v.password });
    await clickAndLoad(page, 'button:has-text("Log in")');
    await clickAndLoad(page, 'text=Port forwarding');
    await fill(page, { desc: v.name, wan_port: v.routerPort, lan_ip: v.host, lan_port: v.hostPort });
    await page.selectOption('select[name="proto"]', { label: protocolLabel(v.protocol, { tcp: 'TCP', udp: 'UDP', all: 'TCP/UDP' }) });
    await clickAndLoad(page, 'button:has-text("Add")');
    await clickAndLoad(page, 'text=Delete');
    await clickAndLoad(page, 'text=Logout');
  },
};

async function main() {
  const v = JSON.parse(fs.readFileSync(0, 'utf8'));
  const session = sessions[v.session];
  if (!session) throw new Error(`no session "${v.session}"`);
  const args = ['--disable-dev-shm-usage', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  const browser = await chromium.launch({ executablePath: findChromium(v.chromium), headless: true, args, timeout: 30000 });
  try {
    const context = await browser.newContext({
      recordHar: { path: v.har, content: 'embed', mode: 'full' },
      // Basic and digest routers ask in a browser dialog; the others never ask.
      httpCredentials: v.session === 'a' || v.session === 'c' ? { username: v.user, password: v.password } : undefined,
    });
    context.setDefaultTimeout(kStepTimeoutMs);
    context.setDefaultNavigationTimeout(kStepTimeoutMs);
    const page = await context.newPage();
    await session(page, v);
    await context.close();  // writes the HAR
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  // The error may quote a page or a selector, never the password: it is only ever typed.
  console.error(`record.js: ${e && e.message ? e.message.split('\n')[0] : e}`);
  process.exit(1);
});

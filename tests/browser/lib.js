// Helpers for the browser tests: the service binary with the cloud simulator
// of its build as its cloud, a fake add-camera service whose answers each test
// sets, and headless Chromium whose requests to the public CDNs are answered
// from the npm packages' own files.
'use strict';

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const KORVO_BIN = process.env.KORVO_BIN || path.join(ROOT, 'build', 'korvo');
// The cloud simulator built beside it.
const CLOUDSIM = process.env.KORVO_CLOUDSIM ||
  path.join(path.dirname(KORVO_BIN), 'tools', 'cloudsim', 'korvo-cloudsim');
const ARTIFACTS = path.join(__dirname, 'artifacts');
const MODULES = path.join(__dirname, 'node_modules');

// The library files the pages name, and where npm put the same files.
const CDN_FILES = {
  'https://code.jquery.com/jquery-1.12.4.min.js': 'jquery-1/dist/jquery.min.js',
  'https://code.jquery.com/jquery-2.2.4.min.js': 'jquery-2/dist/jquery.min.js',
  'https://maxcdn.bootstrapcdn.com/bootstrap/3.3.7/css/bootstrap.min.css':
    'bootstrap/dist/css/bootstrap.min.css',
  'https://maxcdn.bootstrapcdn.com/bootstrap/3.3.7/js/bootstrap.min.js':
    'bootstrap/dist/js/bootstrap.min.js',
  // The code-prettify release the streams page pins (npm "code-prettify" 0.1.0).
  'https://cdn.jsdelivr.net/npm/code-prettify@0.1.0/loader/run_prettify.js?skin=sunburst':
    'code-prettify/loader/run_prettify.js',
};
const BOOTSTRAP_PREFIX = 'https://maxcdn.bootstrapcdn.com/bootstrap/3.3.7/';
// Style sheets the prettify loader itself asks for (its release names them
// on another host): the same package's files.
const PRETTIFY_PREFIX = 'https://cdn.rawgit.com/google/code-prettify/master/loader/';

function sri(algo, file) {
  return `${algo}-${crypto.createHash(algo).update(fs.readFileSync(file)).digest('base64')}`;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server.address().port));
  });
}

// The ports korvo's build was made with: korvo.ports beside the binary.
function buildPorts() {
  const ports = {};
  const text = fs.readFileSync(path.join(path.dirname(KORVO_BIN), 'korvo.ports'), 'utf8');
  for (const line of text.split('\n')) {
    const m = /^([A-Z_]+)=(\d+)$/.exec(line.trim());
    if (m) ports[m[1]] = Number(m[2]);
  }
  return ports;
}

// The cloud simulator with its balancer on the build's balancer port and the
// rest on free ports: korvo's channels register there and answer its
// keep-alives. Another test run may still be letting go of the fixed port, so
// a simulator that cannot listen is started again for a while.
async function startCloud() {
  const args = [`--balancer-port=${buildPorts().KORVO_API_PORT}`, '--relay-port=0',
    '--web-port=0', '--viewer-port=0'];
  const end = Date.now() + 30000;
  for (;;) {
    const proc = spawn(CLOUDSIM, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    const state = await new Promise((resolve) => {
      const seen = (d) => {
        out += d;
        if (out.includes('cloudsim: ready')) resolve('ready');
        else if (out.includes('cannot listen')) resolve('busy');
      };
      proc.stdout.on('data', seen);
      proc.stderr.on('data', seen);
      proc.once('exit', () => resolve('exited'));
      proc.once('error', () => resolve('exited'));
    });
    if (state === 'ready') {
      return {
        async close() {
          proc.kill('SIGKILL');
          await new Promise((r) => (proc.exitCode !== null || proc.signalCode ? r() : proc.once('exit', r)));
        },
      };
    }
    proc.kill('SIGKILL');
    if (state !== 'busy' || Date.now() > end) throw new Error(`the cloud simulator did not start:\n${out}`);
    await sleep(500);
  }
}

// The cloud's add-camera service: records each POST and answers with the
// reply set by the test, with the CORS header the browser needs.
async function startAddService() {
  const posts = [];
  const svc = { posts, status: 200, reply: { status: 1, message: 'ok' } };
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      posts.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(svc.status, {
        'Content-Type': 'application/json; charset=utf-8',
        'Access-Control-Allow-Origin': '*',
      });
      res.end(typeof svc.reply === 'string' ? svc.reply : JSON.stringify(svc.reply));
    });
  });
  svc.port = await listen(server, 0);
  svc.url = `http://127.0.0.1:${svc.port}/addcamera.php`;
  svc.close = () => new Promise((r) => server.close(r));
  return svc;
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Raw GET over one connection; the service answers and closes.
function httpGet(port, reqPath) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const sock = net.connect(port, '127.0.0.1', () => {
      sock.write(`GET ${reqPath} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
    });
    sock.setTimeout(15000, () => sock.destroy(new Error('timeout')));
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', reject);
    sock.on('close', () => {
      const all = Buffer.concat(chunks);
      const at = all.indexOf('\r\n\r\n');
      resolve({ header: all.subarray(0, at).toString('utf8'), body: all.subarray(at + 4) });
    });
  });
}

// Starts the service with the given options on a free HTTP port and waits
// until it answers; the fixed balancer port must be free.
async function startKorvo(extraArgs) {
  const cloud = await startCloud();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvo-browser-'));
  const port = await freePort();
  const args = ['-sleep=0', '-mac_string=AABBCCDDEEFF', `-config_dir=${dir}`,
    `-http_port=${port}`, ...extraArgs];
  const proc = spawn(KORVO_BIN, args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (d) => { log += d; });
  const k = {
    port,
    origin: `http://127.0.0.1:${port}`,
    log: () => log,
    async stop() {
      proc.kill('SIGKILL');
      await new Promise((r) => (proc.exitCode !== null || proc.signalCode ? r() : proc.once('exit', r)));
      await cloud.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  const end = Date.now() + 20000;
  for (;;) {
    try {
      const r = await httpGet(port, '/status/json');
      if (r.header.startsWith('HTTP/1.1 200 OK')) break;
    } catch (e) { /* not up yet */ }
    if (Date.now() > end || proc.exitCode !== null) {
      await k.stop();
      throw new Error(`korvo did not come up:\n${log}`);
    }
    await sleep(200);
  }
  return k;
}

// Waits until the status answer satisfies pred; returns its parsed document.
async function waitStatus(k, pred, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  let doc;
  for (;;) {
    const text = (await httpGet(k.port, '/status/json')).body.toString('utf8');
    doc = text ? JSON.parse(text) : null;
    if (pred(doc) || Date.now() > end) return doc;
    await sleep(200);
  }
}

function isLoopback(u) {
  return u.hostname === '127.0.0.1' || u.hostname === 'localhost' || u.hostname === '[::1]';
}

// Headless Chromium with an empty profile. Library requests get the npm files
// (so the browser checks their integrity for real); requests to the add-camera
// address that are not for the fake service are handed to it; every other
// request off this machine is aborted and recorded.
async function launchBrowser(addService, opts = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'korvo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1100, height: 800 },
  });
  const aborted = [];
  const served = [];
  await context.route('**/*', async (route) => {
    const url = route.request().url();
    const u = new URL(url);
    if (CDN_FILES[url] || url.startsWith(BOOTSTRAP_PREFIX)) {
      const rel = CDN_FILES[url] || `bootstrap/dist/${url.slice(BOOTSTRAP_PREFIX.length)}`;
      let body = fs.readFileSync(path.join(MODULES, rel));
      if (opts.tamper && opts.tamper(url)) body = Buffer.concat([body, Buffer.from('\n/**/')]);
      served.push(url);
      const type = u.pathname.endsWith('.css') ? 'text/css' : 'application/javascript';
      return route.fulfill({ status: 200, contentType: type, body,
        headers: { 'Access-Control-Allow-Origin': '*' } });
    }
    if (url.startsWith(PRETTIFY_PREFIX)) {
      served.push(url);
      const rel = path.join('code-prettify/loader', u.pathname.split('/loader/')[1]);
      return route.fulfill({ status: 200, contentType: 'text/css',
        body: fs.readFileSync(path.join(MODULES, rel)) });
    }
    const toAddService = u.pathname.endsWith('/addcamera.php') &&
      !(isLoopback(u) && Number(u.port) === addService.port);
    if (toAddService) {
      const response = await route.fetch({ url: addService.url });
      return route.fulfill({ response });
    }
    if (isLoopback(u)) return route.continue();
    aborted.push(url);
    return route.abort();
  });
  return {
    context,
    aborted,
    served,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens a fresh page on url, collecting dialogs and page errors.
async function openPage(browser, url) {
  const page = await browser.context.newPage();
  const dialogs = [];
  const errors = [];
  page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url, { waitUntil: 'load', timeout: 30000 });
  return { page, dialogs, errors };
}

async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Form fields of an x-www-form-urlencoded body, in order.
function formFields(body) {
  return [...new URLSearchParams(body)];
}

module.exports = {
  CDN_FILES, MODULES, KORVO_BIN, sri, startKorvo, startAddService, launchBrowser, openPage,
  screenshot, formFields, httpGet, waitStatus, sleep,
};

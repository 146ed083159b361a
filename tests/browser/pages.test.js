// The two local web pages in headless Chromium against the running service.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const {
  CDN_FILES, MODULES, sri, startKorvo, startAddService, launchBrowser, openPage, screenshot,
  formFields, httpGet, waitStatus, sleep,
} = require('./lib');

let svc;
let browser;

before(async () => {
  svc = await startAddService();
  browser = await launchBrowser(svc);
});

after(async () => {
  if (browser) await browser.close();
  if (svc) await svc.close();
});

// Both channels registered with the (holding) relay: status "1" everywhere.
const allWaiting = (doc) => doc && doc.chanels.length === 2 &&
  doc.chanels.every((c) => c.status === '1');

async function until(cond, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  while (!cond() && Date.now() < end) await sleep(50);
  assert.ok(cond(), 'condition not met in time');
}

async function resultShows(page, text) {
  await page.waitForFunction((t) => document.querySelector('#result').textContent.includes(t),
    text, { timeout: 15000 });
  return page.locator('#result font').getAttribute('color');
}

describe('add-camera page', () => {
  let k;
  let doc;
  before(async () => {
    k = await startKorvo([`-http_add_url=${svc.url}`, '-http_logo_text=Камера']);
    doc = await waitStatus(k, allWaiting);
    assert.ok(allWaiting(doc), JSON.stringify(doc));
  });
  after(async () => { if (k) await k.stop(); });

  test('renders with jQuery 1.12.4 and the Bootstrap style sheet', async () => {
    const { page, errors } = await openPage(browser, k.origin + '/');
    assert.equal(await page.title(), 'Камера CLOUD IP CAMERA');
    assert.equal(await page.evaluate(() => window.jQuery && window.jQuery.fn.jquery), '1.12.4');
    assert.equal(await page.locator('h2').textContent(), 'Добавлениe камеры в облако');
    assert.equal(await page.locator('h3').textContent(), 'Cloud IP Camera Камера');
    // Bootstrap's colours on the add button prove the style sheet applied.
    assert.equal(await page.locator('#addbutton').evaluate((b) => getComputedStyle(b).backgroundColor),
      'rgb(92, 184, 92)');
    assert.equal(await page.locator('#addbutton').textContent(), 'Добавить в Облако');
    assert.deepEqual(errors, []);
    assert.deepEqual(browser.aborted, []);
    await screenshot(page, 'add-camera.png');
    await page.close();
  });

  test('posts the fields in order and shows the cloud\'s answer', async () => {
    const { page } = await openPage(browser, k.origin + '/');
    await page.fill('#login', 'owner@example');
    await page.fill('#password', 'cloud pass&=');
    await page.fill('#clogin', 'admin');
    await page.fill('#cpassword', 'кам');
    svc.posts.length = 0;
    svc.status = 200;
    svc.reply = { status: 1, message: 'Камера добавлена' };
    await page.click('#addbutton');
    assert.equal(await resultShows(page, 'Камера добавлена'), '#00cc66');
    assert.equal(await page.locator('#addbutton').isEnabled(), true);
    assert.equal(svc.posts.length, 1);
    const post = svc.posts[0];
    assert.equal(post.method, 'POST');
    assert.equal(post.url, '/addcamera.php');
    const fields = formFields(post.body);
    assert.deepEqual(fields.map(([name]) => name),
      ['action', 'login', 'password', 'login_camera', 'password_camera', 'data']);
    assert.deepEqual(fields.slice(0, 5).map(([, v]) => v),
      ['addcamera', 'owner@example', 'cloud pass&=', 'admin', 'кам']);
    assert.deepEqual(JSON.parse(fields[5][1]), doc, 'the whole status document');
    await screenshot(page, 'add-camera-added.png');

    // Refused: the error text and the cloud's message; gone after 5 seconds.
    svc.reply = { status: 0, message: 'Неверный пароль' };
    await page.click('#addbutton');
    assert.equal(await resultShows(page, 'Неверный пароль'), '#ff0066');
    assert.equal(await page.locator('#result').textContent(), 'Ошибка Добавления:Неверный пароль');
    await page.waitForSelector('#result', { state: 'hidden', timeout: 15000 });

    // The request itself fails.
    svc.status = 500;
    svc.reply = 'server error';
    await page.click('#addbutton');
    assert.equal(await resultShows(page, 'Ошибка Добавления:'), 'ff0066');
    const text = await page.locator('#result').textContent();
    assert.match(text, /^Ошибка Добавления:\{.*"status":500/);
    svc.status = 200;
    await page.close();
  });
});

describe('streams page', () => {
  let k;
  let doc;
  before(async () => {
    k = await startKorvo(['-http_camera_mode=0', `-http_add_url=${svc.url}-not-used`]);
    doc = await waitStatus(k, allWaiting);
    assert.ok(allWaiting(doc), JSON.stringify(doc));
  });
  after(async () => { if (k) await k.stop(); });

  test('renders with jQuery 2.2.4 and Bootstrap', async () => {
    const { page, errors } = await openPage(browser, k.origin + '/');
    assert.equal(await page.title(), 'Добавление потоков в облако');
    assert.equal(await page.evaluate(() => window.jQuery.fn.jquery), '2.2.4');
    assert.equal(await page.evaluate(() => typeof window.jQuery.fn.modal), 'function');
    assert.equal(await page.evaluate(() => typeof window.PR), 'object', 'the pinned prettify loader ran');
    const rows = await page.locator('table tr').allTextContents();
    assert.deepEqual(rows, [
      'CloudIDПотокСтатусОблако',
      'AABBCCDDEEFF/1rtsp://127.0.0.1:554/ch1/0WaitДобавить',
      'AABBCCDDEEFF/2rtsp://127.0.0.1:554/ch1/1WaitДобавить',
    ]);
    assert.equal(await page.locator('#b1').evaluate((b) => getComputedStyle(b).backgroundColor),
      'rgb(51, 122, 183)');
    assert.deepEqual(errors, []);
    assert.deepEqual(browser.aborted, []);
    await screenshot(page, 'streams.png');
    await page.close();
  });

  test('a row\'s button posts that channel to the built-in address', async () => {
    const { page, dialogs } = await openPage(browser, k.origin + '/');
    await page.fill('#login', 'owner');
    await page.fill('#password', 'secret');
    svc.posts.length = 0;
    svc.status = 200;
    svc.reply = { status: 1, message: 'Поток добавлен' };
    await page.click('#b2');
    await page.waitForFunction(() => document.querySelector('#d2').textContent === 'Поток добавлен',
      null, { timeout: 15000 });
    assert.equal(await page.locator('#b2').count(), 0, 'the button is replaced');
    assert.equal(await page.locator('#b1').isEnabled(), true);
    assert.equal(svc.posts.length, 1);
    const fields = formFields(svc.posts[0].body);
    assert.deepEqual(fields.map(([name]) => name), ['action', 'login', 'password', 'data']);
    assert.deepEqual(fields.slice(0, 3).map(([, v]) => v), ['add', 'owner', 'secret']);
    assert.deepEqual(JSON.parse(fields[3][1]), doc.chanels[1]);
    await screenshot(page, 'streams-added.png');

    svc.reply = { status: 0, message: 'Нет доступа' };
    await page.click('#b1');
    await until(() => dialogs.length === 1);
    assert.equal(await page.locator('#b1').isEnabled(), true);
    assert.deepEqual(dialogs, ['Ошибка Добавления Нет доступа']);
    assert.deepEqual(JSON.parse(formFields(svc.posts[1].body)[3][1]), doc.chanels[0]);

    svc.status = 500;
    await page.click('#b1');
    await until(() => dialogs.length === 2);
    assert.equal(await page.locator('#b1').isEnabled(), true);
    assert.match(dialogs[1], /^Ошибка Добавления \{.*"status":500/);
    svc.status = 200;
    await page.close();
  });
});

describe('values shown as text', () => {
  const evilText = '</script><script>window.pwned=1</script><img src=x onerror=window.pwned=2>\'&';
  const evilPath = '</script><script>window.pwned=3</script><img src=x onerror=window.pwned=4>\'';

  for (const mode of ['1', '0']) {
    test(`markup in the logo text and a stream path runs nothing (mode ${mode})`, async () => {
      const k = await startKorvo([`-http_logo_text=${evilText}`, `-http_add_url=${svc.url}`,
        `-streams=rtsp://127.0.0.1:554/${evilPath}`, `-http_camera_mode=${mode}`]);
      try {
        const { page, dialogs, errors } = await openPage(browser, k.origin + '/');
        if (mode === '1') {
          assert.equal(await page.title(), `${evilText} CLOUD IP CAMERA`);
          assert.equal(await page.locator('h3').textContent(), `Cloud IP Camera ${evilText}`);
          assert.equal(await page.locator('footer a').textContent(), evilText);
        } else {
          assert.equal(await page.locator('table tr').nth(1).locator('td').nth(1).textContent(),
            `rtsp://127.0.0.1:554/${evilPath}`);
        }
        assert.equal(await page.evaluate(() => window.pwned), undefined);
        assert.equal(await page.locator('img').count(), 0);
        await screenshot(page, `escaped-mode${mode}.png`);
        // The script is whole: the document reaches the cloud with the path intact.
        svc.posts.length = 0;
        svc.reply = { status: 1, message: 'ok' };
        await page.click(mode === '1' ? '#addbutton' : '#b1');
        await page.waitForFunction(() => document.body.textContent.includes('ok'), null,
          { timeout: 15000 });
        const data = JSON.parse(formFields(svc.posts[0].body).pop()[1]);
        const row = mode === '1' ? data.chanels[0] : data;
        assert.equal(row.real_chanel, evilPath);
        assert.equal(await page.evaluate(() => window.pwned), undefined);
        assert.deepEqual(dialogs, []);
        assert.deepEqual(errors, []);
        await page.close();
      } finally {
        await k.stop();
      }
    });
  }
});

// What the cloud's add-camera service answers is shown as text: an HTML page
// (an error page, a captive portal, a forged answer) with script in it runs
// nothing, on either page, whether the answer is JSON or not.
describe('cloud answers shown as text', () => {
  const hostile = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>';
  const cases = [
    { name: 'add-camera page, refusal as raw HTML', mode: '1', status: 200, reply: hostile },
    { name: 'add-camera page, success message', mode: '1', status: 200,
      reply: { status: 1, message: hostile } },
    { name: 'add-camera page, failed request', mode: '1', status: 500, reply: hostile },
    { name: 'streams page, success message', mode: '0', status: 200,
      reply: { status: 1, message: hostile } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const k = await startKorvo([`-http_camera_mode=${c.mode}`, `-http_add_url=${svc.url}`]);
      try {
        await waitStatus(k, allWaiting);
        const { page } = await openPage(browser, k.origin + '/');
        const dialogs = [];
        page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
        svc.status = c.status;
        svc.reply = c.reply;
        await page.click(c.mode === '1' ? '#addbutton' : '#b1');
        const where = c.mode === '1' ? '#result' : '#d1';
        await page.waitForFunction((w) => document.querySelector(w).textContent.includes('onerror'),
          where, { timeout: 15000 });
        await sleep(300);
        assert.equal(await page.evaluate(() => window.pwned), undefined);
        assert.equal(await page.locator(`${where} img`).count(), 0);
        assert.equal(await page.locator(`${where} script`).count(), 0);
        if (c.mode === '1' && c.status === 200 && typeof c.reply === 'string') {
          assert.equal(await page.locator('#result').textContent(), 'Ошибка Добавления:' + hostile);
        }
        if (typeof c.reply === 'object') {
          assert.equal(await page.locator(where).textContent(), hostile);
        }
        assert.deepEqual(dialogs, []);
        await page.close();
      } finally {
        svc.status = 200;
        svc.reply = { status: 1, message: 'ok' };
        await k.stop();
      }
    });
  }
});

describe('integrity', () => {
  test('the digests in both pages are those of the files', async () => {
    const seen = {};
    for (const mode of ['1', '0']) {
      const k = await startKorvo([`-http_camera_mode=${mode}`]);
      try {
        const html = (await httpGet(k.port, '/')).body.toString('utf8');
        const tags = /<(?:script src|link rel="stylesheet" href)="([^"]+)" integrity="([^"]+)"/g;
        for (const m of html.matchAll(tags)) seen[m[1]] = m[2];
      } finally {
        await k.stop();
      }
    }
    assert.deepEqual(Object.keys(seen).sort(), Object.keys(CDN_FILES).sort());
    for (const [url, attr] of Object.entries(seen)) {
      // jQuery: SHA-256; Bootstrap and the prettify loader: SHA-384.
      const algo = url.includes('jquery') ? 'sha256' : 'sha384';
      assert.equal(attr, sri(algo, path.join(MODULES, CDN_FILES[url])), url);
    }
  });

  test('a changed jQuery file is refused, the untouched style sheet is used', async () => {
    const k = await startKorvo([]);
    const tampered = await launchBrowser(svc, { tamper: (url) => url.includes('jquery') });
    try {
      const { page } = await openPage(tampered, k.origin + '/');
      assert.ok(tampered.served.some((u) => u.includes('jquery-1.12.4')));
      assert.equal(await page.evaluate(() => typeof window.jQuery), 'undefined');
      assert.equal(await page.locator('#addbutton').evaluate((b) => getComputedStyle(b).backgroundColor),
        'rgb(92, 184, 92)');
      await page.close();
    } finally {
      await tampered.close();
      await k.stop();
    }
  });

  test('a changed prettify loader is refused on the streams page', async () => {
    const k = await startKorvo(['-http_camera_mode=0']);
    const tampered = await launchBrowser(svc, { tamper: (url) => url.includes('run_prettify') });
    try {
      const { page } = await openPage(tampered, k.origin + '/');
      assert.ok(tampered.served.some((u) => u.includes('code-prettify@0.1.0')));
      assert.equal(await page.evaluate(() => typeof window.PR), 'undefined');
      assert.equal(await page.evaluate(() => window.jQuery.fn.jquery), '2.2.4');
      await page.close();
    } finally {
      await tampered.close();
      await k.stop();
    }
  });
});

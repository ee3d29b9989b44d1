// The customer's page in a real browser: every state drawn from views, every action it sends,
// its timers under a fake clock, escaping, and screenshots of every state for a human eye.
// Run: node e2e/seite.test.mjs (ctest runs it too). Needs /usr/bin/chromium and e2e/node_modules.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const hier = path.dirname(fileURLToPath(import.meta.url));
const quellen = process.env.QUENZA_QUELLEN || path.resolve(hier, '..');
const SEITE = pathToFileURL(path.join(quellen, 'src/app/seite.html')).href;
const BILDER = path.join(process.env.QUENZA_ERGEBNISSE || path.join(quellen, 'build/ergebnisse'), 'seite');

const JETZT = new Date('2024-05-01T08:00:00Z');
const NORMAL = { width: 440, height: 640 };
const KOMPAKT = { width: 360, height: 520 };

let browser;

before(async () => {
  // launch() starts Chromium with a fresh temporary --user-data-dir of its own and removes it at close.
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
});

// A view as the session sends it; `extra` overrides single fields.
function ansicht(zustand, extra = {}) {
  return {
    zustand, system: 'macos', version: '1.0.0', steuern: true, rechte: { bildschirm: true, steuern: true },
    wach: zustand === 'aktiv' || zustand === 'getrennt', chat: [], hardwareFrage: false, hardwareLaeuft: false,
    kannAdmin: false, istAdmin: false, ...extra,
  };
}

// Opens the page as a file with a recording window.qzSende. The page's clock is fake and stands
// still at `uhr` until the test moves it. Options: viewport, uhr, webkit (install a script message
// handler "qz" instead), ohneBruecke (neither).
async function oeffne(opt = {}) {
  const context = await browser.newContext({ viewport: opt.viewport || NORMAL, locale: 'de-DE' });
  const anfragen = [];
  await context.route(/^(https?|wss?|ftp):/, r => { anfragen.push(r.request().url()); return r.abort(); });
  const uhr = (opt.uhr || JETZT).getTime();
  await context.clock.install({ time: uhr - 60000 });
  await context.addInitScript(({ webkit, ohneBruecke }) => {
    window.gesendet = [];
    window.rohe = [];
    const nimm = t => {
      window.rohe.push(t);
      window.gesendet.push(typeof t === 'string' ? JSON.parse(t) : { keinText: t });
      window.appBeimSenden = window.appBeimSenden ?? (document.getElementById('app')?.innerHTML || '');
    };
    if (ohneBruecke) return;
    if (webkit) {
      window.webkit = { messageHandlers: { qz: { postMessage: nimm } } };
      window.qzSende = () => { window.falscherWeg = true; };
    } else {
      window.qzSende = nimm;
    }
  }, { webkit: !!opt.webkit, ohneBruecke: !!opt.ohneBruecke });
  const page = await context.newPage();
  const fehler = [];
  page.on('pageerror', e => fehler.push(String(e)));
  page.on('request', r => { if (r.url() !== SEITE) anfragen.push(r.url()); });
  await page.goto(SEITE);
  await page.clock.pauseAt(uhr);
  page.ende = async () => {
    assert.deepEqual(fehler, [], 'script errors in the page');
    assert.deepEqual(anfragen, [], 'the page must fetch nothing');
    await context.close();
  };
  return page;
}

const zeige = (page, v) => page.evaluate(v => window.qz.empfange(v), v);
// Messages sent since the last call, "bereit" of the load left out.
async function neu(page) {
  return page.evaluate(() => window.gesendet.splice(0).filter(m => m.a !== 'bereit'));
}
const text = (page, sel) => page.locator(sel).first().textContent();
const aktivId = page => page.evaluate(() => document.activeElement?.id || '');
const zaehle = (page, sel) => page.locator(sel).count();

test('loading: skeleton, policy, first drawing, then "bereit" once, focus in the link field', async () => {
  const page = await oeffne();
  const info = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    charset: document.characterSet,
    csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content,
    title: document.title,
    metas: document.querySelectorAll('meta').length,
    body: [...document.body.children].filter(e => e.tagName !== 'SCRIPT').map(e => e.id),
    rohe: window.rohe,
    appBeimSenden: window.appBeimSenden,
  }));
  assert.equal(info.lang, 'de');
  assert.equal(info.charset, 'UTF-8');
  assert.equal(info.csp, "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:");
  assert.equal(info.title, 'Tandrel Quenza');
  assert.equal(info.metas, 2);
  assert.deepEqual(info.body, ['app']);
  assert.deepEqual(info.rohe, ['{"a":"bereit"}'], 'exactly one "bereit", sent as text');
  assert.match(info.appBeimSenden, /id="linkform"/, '"bereit" goes out after the start page is drawn');
  assert.equal(await aktivId(page), 'link');
  assert.equal(await page.evaluate(() => document.body.className), '');
  assert.equal(await text(page, '.titel'), '');
  await zeige(page, ansicht('start'));
  assert.equal(await page.evaluate(() => window.rohe.length), 1, 'views do not repeat "bereit"');
  await page.ende();
});

test('bridge: the "qz" message handler wins over qzSende; without either the page still works', async () => {
  const page = await oeffne({ webkit: true });
  await zeige(page, ansicht('fehler'));
  await page.click('text="Anderen Link verwenden"');
  assert.deepEqual(await page.evaluate(() => window.gesendet), [{ a: 'bereit' }, { a: 'neu' }]);
  assert.equal(await page.evaluate(() => window.falscherWeg), undefined);
  await page.ende();

  const still = await oeffne({ ohneBruecke: true });
  await zeige(still, ansicht('fehler', { fehler: 'Kaputt.' }));
  await still.click('text="Anderen Link verwenden"');
  assert.equal(await text(still, '.fehlerbox'), 'Kaputt.');
  await still.ende();
});

test('start: the link is sent trimmed, blank input sends nothing, typed text survives views', async () => {
  const page = await oeffne();
  assert.equal(await page.getAttribute('#link', 'placeholder'), 'https://…/quenza/…');
  assert.equal(await page.getAttribute('#link', 'autocomplete'), 'off');
  assert.equal(await page.getAttribute('#link', 'spellcheck'), 'false');
  assert.equal(await text(page, 'h1'), 'Willkommen');
  assert.equal(await text(page, '.inhalt > p'),
    'Ihre Werkstatt hat Ihnen einen Link geschickt. Öffnen Sie ihn im Browser und klicken Sie dort auf „Programm öffnen“. Oder fügen Sie den Link hier ein.');
  assert.deepEqual(await page.locator('.liste li').allTextContents(),
    ['Quenza merkt sich nur die zuletzt geöffnete Einladung; Dateien speichert es nur mit Ihrer Zustimmung.', 'Niemand verbindet sich ohne Ihre ausdrückliche Zustimmung.']);
  assert.equal(await text(page, '.marke'), 'Tandrel QuenzaHilfe von Ihrer Werkstatt');

  await page.fill('#link', '   ');
  await page.press('#link', 'Enter');
  await page.fill('#link', '');
  await page.click('text="Verbinden"');
  assert.deepEqual(await neu(page), []);

  await page.fill('#link', '  https://x/quenza/abc  ');
  await page.press('#link', 'Enter');
  assert.deepEqual(await neu(page), [{ a: 'link', text: 'https://x/quenza/abc' }]);
  await page.click('text="Verbinden"');
  assert.deepEqual(await neu(page), [{ a: 'link', text: 'https://x/quenza/abc' }], 'the typed link is kept');

  // A view while typing: text, focus and caret stay.
  await page.fill('#link', 'https://x/q');
  await page.press('#link', 'ArrowLeft');
  await zeige(page, ansicht('start'));
  assert.equal(await aktivId(page), 'link');
  assert.equal(await page.inputValue('#link'), 'https://x/q');
  assert.equal(await page.evaluate(() => document.activeElement.selectionStart), 10);
  await page.ende();
});

test('pruefe and warte: texts, fallbacks and "Abbrechen"', async () => {
  const page = await oeffne();
  await zeige(page, ansicht('pruefe', { host: 'werkstatt.tandrel.de' }));
  assert.equal(await zaehle(page, '.mitte .lader'), 1);
  assert.equal(await text(page, 'h1'), 'Einladung wird geprüft');
  assert.equal(await text(page, '.mitte p'), 'werkstatt.tandrel.de');
  await zeige(page, ansicht('pruefe'));
  assert.equal(await text(page, '.mitte p'), '');

  await zeige(page, ansicht('warte', { werkstatt: 'Fix & Fertig', techniker: 'Jana Roth' }));
  assert.equal(await zaehle(page, '.mitte .puls svg'), 1);
  assert.equal(await text(page, 'h1'), 'Warten auf Jana Roth');
  assert.equal(await text(page, '.mitte p'), 'Sie haben die Verbindung erlaubt. Fix & Fertig verbindet sich gleich.');
  await zeige(page, ansicht('warte'));
  assert.equal(await text(page, 'h1'), 'Warten auf die Werkstatt');
  assert.equal(await text(page, '.mitte p'), 'Sie haben die Verbindung erlaubt. Die Werkstatt verbindet sich gleich.');
  await page.click('text="Abbrechen"');
  assert.deepEqual(await neu(page), [{ a: 'beenden' }]);
  await page.ende();
});

test('einladung: choice preset on entry only, options send nothing, "erlauben" carries the choice', async () => {
  const page = await oeffne();
  const gewaehlt = () => page.evaluate(() =>
    [...document.querySelectorAll('.option')].map(o => [o.dataset.steuern, o.getAttribute('aria-checked'), o.classList.contains('an')]));
  const einladung = extra => ansicht('einladung', { werkstatt: 'PC-Hilfe  Nord GmbH', techniker: 'Jana Roth', host: 'tandrel.de', ...extra });

  await zeige(page, einladung({ steuern: false }));
  assert.deepEqual(await gewaehlt(), [['1', 'false', false], ['0', 'true', true]], '"Nur sehen" preselected');
  await zeige(page, einladung({ steuern: true }));
  assert.deepEqual(await gewaehlt(), [['1', 'false', false], ['0', 'true', true]], 'a later view leaves the choice');

  await page.click('text="Sehen und bedienen"');
  assert.deepEqual(await neu(page), [], 'choosing sends nothing');
  assert.deepEqual(await gewaehlt(), [['1', 'true', true], ['0', 'false', false]]);
  await page.click('text="Verbindung erlauben"');
  assert.deepEqual(await neu(page), [{ a: 'erlauben', steuern: true }]);

  // Keyboard: Space and Enter on an option choose it and keep the focus there.
  await page.focus('.option[data-steuern="0"]');
  await page.keyboard.press(' ');
  assert.deepEqual(await gewaehlt(), [['1', 'false', false], ['0', 'true', true]]);
  assert.equal(await aktivId(page), 'wahl-0');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Enter');
  assert.deepEqual(await gewaehlt(), [['1', 'true', true], ['0', 'false', false]]);
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await page.click('text="Verbindung erlauben"');
  assert.deepEqual(await neu(page), [{ a: 'erlauben', steuern: false }]);

  // Leaving and entering again takes the view's value anew.
  await zeige(page, ansicht('pruefe'));
  await zeige(page, einladung({ steuern: true }));
  assert.deepEqual(await gewaehlt(), [['1', 'true', true], ['0', 'false', false]]);
  await zeige(page, ansicht('start'));
  await zeige(page, einladung({ steuern: undefined }));
  assert.deepEqual(await gewaehlt(), [['1', 'true', true], ['0', 'false', false]], 'only exactly false means "Nur sehen"');

  assert.equal(await text(page, '.werkstatt .bild'), 'PN');
  assert.equal(await text(page, '.werkstatt b'), 'PC-Hilfe  Nord GmbH');
  assert.equal(await text(page, '.werkstatt .wer > div'), 'Jana Roth möchte sich mit Ihrem Computer verbinden.');
  assert.equal(await text(page, '.werkstatt .host'), 'tandrel.de');
  assert.equal(await zaehle(page, '.werkstatt .host svg'), 1);
  assert.equal(await text(page, '.frage'), 'Was darf die Werkstatt?');
  assert.deepEqual(await page.locator('.option').allTextContents(),
    ['Sehen und bedienenBildschirm sehen, Maus und Tastatur benutzen', 'Nur sehenDie Werkstatt zeigt Ihnen, was zu tun ist']);
  assert.deepEqual(await page.locator('.liste li').allTextContents(), [
    'Solange die Werkstatt verbunden ist, sehen Sie das hier im Fenster.',
    'Sie können die Bedienung jederzeit entziehen oder beenden.',
    'Danach hat die Werkstatt keinen Zugriff mehr.']);
  assert.equal(await zaehle(page, 'text="Als Administrator starten"'), 0);

  await zeige(page, ansicht('einladung', { kannAdmin: true }));
  assert.equal(await text(page, '.werkstatt b'), 'Ihre Werkstatt');
  assert.equal(await text(page, '.werkstatt .bild'), 'W');
  assert.equal(await text(page, '.werkstatt .wer > div'), 'möchte sich mit Ihrem Computer verbinden.');
  assert.equal(await text(page, 'p.hinweis'),
    'Soll die Werkstatt auch Einstellungen ändern, die Administratorrechte brauchen? Als Administrator starten');
  await page.click('text="Als Administrator starten"');
  assert.deepEqual(await neu(page), [{ a: 'admin' }]);
  await zeige(page, ansicht('einladung', { kannAdmin: true, istAdmin: true }));
  assert.equal(await zaehle(page, 'text="Als Administrator starten"'), 0);

  await page.click('text="Ablehnen"');
  assert.deepEqual(await neu(page), [{ a: 'ablehnen' }]);
  await page.ende();
});

test('rechte: steps, "Erlauben" sends two messages, the bottom buttons by case', async () => {
  const page = await oeffne();
  const rechte = (steuern, bildschirm, bedienung) =>
    ansicht('rechte', { steuern, rechte: { bildschirm, steuern: bedienung } });

  await zeige(page, rechte(true, false, false));
  assert.equal(await text(page, 'h1'), 'Noch eine Freigabe in macOS');
  assert.equal(await text(page, '.inhalt > p'),
    'macOS fragt einmal, ob die Quenza Ihren Bildschirm zeigen und bedienen darf. Schalten Sie dazu in den Systemeinstellungen „Tandrel Quenza“ ein.');
  assert.deepEqual(await page.locator('.schritt .text').allTextContents(), [
    'BildschirmaufnahmeDamit die Werkstatt Ihren Bildschirm sieht.',
    'BedienungshilfenDamit die Werkstatt Maus und Tastatur benutzen kann.']);
  assert.deepEqual(await page.locator('.schritt .stand').allTextContents(), ['1', '2']);
  assert.equal(await text(page, 'p.hinweis'),
    'Fragt macOS danach, ob die Quenza neu gestartet werden soll, wählen Sie „Beenden und erneut öffnen“. Es geht danach automatisch hier weiter.');
  await page.locator('.schritt').nth(1).locator('text="Erlauben"').click();
  assert.deepEqual(await neu(page), [{ a: 'recht-fragen', was: 'steuern' }, { a: 'einstellungen', was: 'steuern' }]);
  await page.locator('.schritt').nth(0).locator('text="Erlauben"').click();
  assert.deepEqual(await neu(page), [{ a: 'recht-fragen', was: 'bildschirm' }, { a: 'einstellungen', was: 'bildschirm' }]);
  await page.click('text="Weiter"');
  assert.deepEqual(await neu(page), [{ a: 'rechte-pruefen' }]);

  // Granted steps show a check instead of the number and have no button.
  await zeige(page, rechte(true, true, false));
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.schritt')].map(s =>
    [s.classList.contains('ok'), !!s.querySelector('.stand svg'), !!s.querySelector('button')])), [[true, true, false], [false, false, true]]);

  // Only control chosen, screen granted and accessibility missing offers "Nur sehen erlauben".
  const faelle = [
    [true, true, false, 'Nur sehen erlauben', 'nur-ansehen'],
    [true, false, false, 'Abbrechen', 'ablehnen'],
    [true, true, true, 'Abbrechen', 'ablehnen'],
    [false, true, false, 'Abbrechen', 'ablehnen'],
    [false, false, false, 'Abbrechen', 'ablehnen'],
  ];
  for (const [steuern, bildschirm, bedienung, knopf, aktion] of faelle) {
    await zeige(page, rechte(steuern, bildschirm, bedienung));
    const fall = JSON.stringify([steuern, bildschirm, bedienung]);
    assert.deepEqual(await page.locator('.knoepfe button').allTextContents(), [knopf, 'Weiter'], fall);
    await page.click(`.knoepfe >> text="${knopf}"`);
    assert.deepEqual(await neu(page), [{ a: aktion }], fall);
  }
  // Watching only: one step, and the sentence without " und bedienen".
  await zeige(page, rechte(false, false, false));
  assert.equal(await zaehle(page, '.schritt'), 1);
  assert.match(await text(page, '.inhalt > p'), /Ihren Bildschirm zeigen darf\. /);
  await page.ende();
});

test('rechte off the Mac: the desktop\'s own dialog, no macOS words', async () => {
  const page = await oeffne();
  const rechte = (steuern, bildschirm, bedienung) =>
    ansicht('rechte', { system: 'linux', steuern, rechte: { bildschirm, steuern: bedienung } });
  await zeige(page, rechte(true, false, false));
  assert.equal(await text(page, 'h1'), 'Noch eine Freigabe');
  assert.equal(await text(page, '.inhalt > p'),
    'Ihr Desktop fragt in einem eigenen Fenster, ob die Quenza Ihren Bildschirm zeigen und bedienen darf. ' +
    'Wählen Sie dort Ihren Bildschirm, schalten Sie die Fernsteuerung ein und bestätigen Sie mit „Freigeben“.');
  assert.deepEqual(await page.locator('.schritt .text').allTextContents(), [
    'BildschirmfreigabeDamit die Werkstatt Ihren Bildschirm sieht.',
    'FernsteuerungDamit die Werkstatt Maus und Tastatur benutzen kann.']);
  assert.equal(await text(page, 'p.hinweis'),
    'Haben Sie das Fenster abgebrochen oder ist keines erschienen, tippen Sie noch einmal auf „Erlauben“.');
  assert.doesNotMatch(await text(page, '#app'), /macOS|Systemeinstellungen/);
  assert.equal(await zaehle(page, '#rechtegrund'), 0);
  // The computer's reason, escaped, above the steps.
  await zeige(page, { ...rechte(true, false, false), fehler: 'Die Bildschirmfreigabe wurde nicht erlaubt. <b>' });
  assert.equal(await text(page, '#rechtegrund'), 'Die Bildschirmfreigabe wurde nicht erlaubt. <b>');
  await page.locator('.schritt').nth(0).locator('text="Erlauben"').click();
  assert.deepEqual(await neu(page), [{ a: 'recht-fragen', was: 'bildschirm' }, { a: 'einstellungen', was: 'bildschirm' }]);
  // Watching only: the dialog's switch is not mentioned.
  await zeige(page, rechte(false, false, false));
  assert.equal(await text(page, '.inhalt > p'),
    'Ihr Desktop fragt in einem eigenen Fenster, ob die Quenza Ihren Bildschirm zeigen darf. ' +
    'Wählen Sie dort Ihren Bildschirm und bestätigen Sie mit „Freigeben“.');
  await page.ende();
});

test('rechte: "rechte-pruefen" every 1.5 s, restarted by each view, stopped by another state', async () => {
  const page = await oeffne();
  const zahl = async () => (await page.evaluate(() => window.gesendet.filter(m => m.a === 'rechte-pruefen').length));
  const rechte = ansicht('rechte', { rechte: { bildschirm: false, steuern: false } });
  await zeige(page, rechte);
  await page.clock.runFor(1499);
  assert.equal(await zahl(), 0);
  await page.clock.runFor(1);
  assert.equal(await zahl(), 1);
  await page.clock.runFor(3000);
  assert.equal(await zahl(), 3);
  await page.clock.runFor(1000);
  await zeige(page, rechte);
  await page.clock.runFor(1000);
  assert.equal(await zahl(), 3, 'a new view in "rechte" restarts the interval');
  await page.clock.runFor(500);
  assert.equal(await zahl(), 4);
  await zeige(page, ansicht('warte'));
  await page.clock.runFor(10000);
  assert.equal(await zahl(), 4, 'stopped by the first view in another state');
  await zeige(page, rechte);
  await zeige(page, ansicht('einladung'));
  await page.clock.runFor(10000);
  assert.equal(await zahl(), 4);
  await page.ende();
});

test('aktiv: head row, clock, switch, code chip, buttons', async () => {
  const page = await oeffne({ viewport: KOMPAKT });
  const aktiv = extra => ansicht('aktiv', {
    werkstatt: 'PC-Hilfe Nord', techniker: 'Jana Roth', seit: '2024-05-01T09:59:01+02:00', code: '482 913', weg: 'direkt', ...extra,
  });
  await zeige(page, aktiv());
  assert.equal(await page.evaluate(() => document.body.className), 'aktiv');
  assert.equal(await page.evaluate(() => document.querySelector('.punkt').className), 'punkt');
  assert.equal(await text(page, '.kopf b'), 'PC-Hilfe Nord ist verbunden');
  assert.equal(await text(page, '.kopf .wer div'), 'Jana Roth');
  assert.equal(await text(page, '#zeit'), '0:59');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('zeit')).fontVariantNumeric), 'tabular-nums');
  await page.clock.runFor(1000);
  assert.equal(await text(page, '#zeit'), '1:00');
  await page.clock.runFor(5000);
  assert.equal(await text(page, '#zeit'), '1:05');
  await page.clock.fastForward(3659000);
  await page.clock.runFor(1000);
  assert.equal(await text(page, '#zeit'), '1:02:05');
  assert.equal(await zaehle(page, '.banner'), 0);
  assert.equal(await text(page, '.wach'), 'Bildschirmschoner und Ruhezustand sind während der Fernwartung pausiert.');

  // The switch sends the negation of the view's "steuern", by click and by keyboard.
  const schalter = () => page.evaluate(() => {
    const s = document.getElementById('schalter');
    return [s.getAttribute('role'), s.getAttribute('aria-checked'), s.tabIndex, s.querySelector('.kipp').classList.contains('an'), s.textContent, s.title];
  });
  assert.deepEqual(await schalter(), ['switch', 'true', 0, true, 'Bedienung erlaubt', 'Darf die Werkstatt Maus und Tastatur benutzen?']);
  await page.click('#schalter');
  assert.deepEqual(await neu(page), [{ a: 'steuerung', erlaubt: false }]);
  await zeige(page, aktiv({ steuern: false }));
  assert.deepEqual((await schalter()).slice(1, 5), ['false', 0, false, 'Nur sehen']);
  await page.focus('#schalter');
  await page.keyboard.press('Enter');
  await page.keyboard.press(' ');
  assert.deepEqual(await neu(page), [{ a: 'steuerung', erlaubt: true }, { a: 'steuerung', erlaubt: true }]);
  await zeige(page, aktiv({ steuern: false }));
  assert.equal(await aktivId(page), 'schalter', 'the switch keeps the focus across views');
  // Allowed, but the computer lets no input through: the switch says so and asks again.
  await zeige(page, aktiv({ steuern: true, rechte: { bildschirm: true, steuern: false } }));
  assert.deepEqual((await schalter()).slice(1), ['false', 0, false, 'Bedienung nicht möglich',
    'Ihr Computer lässt Maus und Tastatur der Werkstatt nicht zu. Tippen Sie hier, um die Freigabe noch einmal anzufragen.']);
  await page.click('#schalter');
  assert.deepEqual(await neu(page), [{ a: 'steuerung', erlaubt: true }]);
  await zeige(page, aktiv({ steuern: false, rechte: { bildschirm: true, steuern: false } }));
  assert.deepEqual((await schalter()).slice(1, 5), ['false', 0, false, 'Nur sehen']);

  assert.equal(await text(page, '.chip:not(.schalter) b'), '482 913');
  assert.equal(await zaehle(page, '.chip:not(.schalter) svg'), 1);
  assert.equal(await page.getAttribute('.chip:not(.schalter)', 'title'),
    'Sicherheitscode: Die Werkstatt sieht denselben Code. Stimmt er überein, ist die Verbindung Ende-zu-Ende verschlüsselt.');
  await zeige(page, aktiv({ code: '', weg: 'relais', wach: false, werkstatt: '', seit: '' }));
  assert.equal(await zaehle(page, '.chip'), 1, 'no code, no chip');
  assert.equal(await text(page, '.kopf .wer div'), 'Jana Roth · über Relais');
  assert.equal(await text(page, '.kopf b'), 'Werkstatt ist verbunden');
  assert.equal(await text(page, '#zeit'), '');
  assert.equal(await zaehle(page, '.wach'), 0);

  assert.equal(await page.getAttribute('[data-a="zwischenablage"]', 'title'), 'Text aus Ihrer Zwischenablage an die Werkstatt schicken');
  assert.equal(await page.getAttribute('[data-a="datei-senden"]', 'title'), 'Eine Datei von Ihrem Computer an die Werkstatt schicken');
  assert.deepEqual(await page.locator('.unten button').allTextContents(), ['Ablage senden', 'Datei senden', 'Beenden']);
  await page.click('text="Ablage senden"');
  await page.click('text="Datei senden"');
  await page.click('.unten >> text="Beenden"');
  assert.deepEqual(await neu(page), [{ a: 'zwischenablage' }, { a: 'datei-senden' }, { a: 'beenden' }]);
  await page.ende();
});

test('getrennt: amber dot, banner, "Datei senden" disabled', async () => {
  const page = await oeffne({ viewport: KOMPAKT });
  await zeige(page, ansicht('getrennt', { werkstatt: 'PC-Hilfe Nord', techniker: 'Jana Roth', code: '482 913' }));
  assert.equal(await page.evaluate(() => document.body.className), 'aktiv');
  const punkt = await page.evaluate(() => {
    const p = document.querySelector('.punkt');
    return [p.className, getComputedStyle(p).backgroundColor];
  });
  assert.deepEqual(punkt, ['punkt weg', 'rgb(245, 158, 11)']);
  assert.equal(await text(page, '.kopf b'), 'PC-Hilfe Nord getrennt');
  assert.equal(await text(page, '.banner'), 'Die Verbindung ist unterbrochen und wird wiederhergestellt.');
  assert.equal(await page.isDisabled('[data-a="datei-senden"]'), true);
  await page.click('[data-a="datei-senden"]', { force: true });
  assert.deepEqual(await neu(page), []);
  await zeige(page, ansicht('aktiv'));
  assert.equal(await page.isDisabled('[data-a="datei-senden"]'), false);
  assert.equal(await zaehle(page, '.banner'), 0);
  await page.ende();
});

test('transfer card: direction, text, bar share, sliding segment, full bar for size 0', async () => {
  const page = await oeffne({ viewport: KOMPAKT });
  const karte = () => page.evaluate(() => {
    const k = document.querySelector('.uebertragung');
    if (!k) return null;
    const i = k.querySelector('.balken > i');
    return {
      empfang: k.querySelector('.symbol').innerHTML === Object.assign(document.createElement('i'), { innerHTML: ICON.empfang }).innerHTML,
      name: k.querySelector('.text b').textContent,
      zeile: k.querySelector('.unterzeile').textContent,
      breite: i.style.width,
      wartet: k.querySelector('.balken').classList.contains('wartet'),
      animation: getComputedStyle(i).animationName + ' ' + getComputedStyle(i).animationDuration,
      segment: getComputedStyle(i).width,
      gesperrt: document.querySelector('[data-a="datei-senden"]').disabled,
    };
  });
  const mit = u => ansicht('aktiv', { uebertragung: { id: 7, richtung: 'zum-kunden', name: 'bericht.pdf', groesse: 2048, fertig: 512, frage: false, wartet: false, ...u } });

  await zeige(page, mit({}));
  let k = await karte();
  assert.equal(k.empfang, true);
  assert.equal(k.name, 'bericht.pdf');
  assert.equal(k.zeile, 'Wird empfangen · 512 Byte von 2 KB');
  assert.equal(k.breite, '25%');
  assert.equal(k.wartet, false);
  assert.equal(k.gesperrt, true, '"Datei senden" is disabled while a transfer exists');

  await zeige(page, mit({ richtung: 'zum-techniker', groesse: 3 * 1024 * 1024, fertig: 1024 * 1024 + 1 }));
  k = await karte();
  assert.equal(k.empfang, false);
  assert.equal(k.zeile, 'Wird gesendet · 1 MB von 3 MB');
  assert.equal(k.breite, '33%');

  await zeige(page, mit({ richtung: 'zum-techniker', wartet: true, fertig: 0 }));
  k = await karte();
  assert.equal(k.zeile, 'Wird gesendet · Wartet auf die Werkstatt …');
  assert.equal(k.wartet, true);
  assert.equal(k.animation, 'gleiten 1.2s');
  const balken = await page.evaluate(() => document.querySelector('.balken').getBoundingClientRect().width);
  assert.ok(Math.abs(parseFloat(k.segment) - 0.3 * balken) < 1, 'a 30 % segment');

  for (const [groesse, fertig, breite] of [[0, 0, '100%'], [0, 10, '100%'], [100, 250, '100%'], [1000, 5, '1%'], [1000, 4, '0%']]) {
    await zeige(page, mit({ groesse, fertig }));
    assert.equal((await karte()).breite, breite, `${fertig} of ${groesse}`);
  }
  await page.click('.uebertragung >> text="Abbrechen"');
  assert.deepEqual(await neu(page), [{ a: 'datei-abbrechen' }]);

  await zeige(page, mit({ frage: true }));
  assert.equal(await karte(), null, 'a question shows the overlay, not the card');
  assert.equal(await zaehle(page, '.schicht'), 1);
  assert.equal(await page.isDisabled('[data-a="datei-senden"]'), true);
  await page.ende();
});

test('overlays: the file question lies above the hardware question; answers; banners', async () => {
  const page = await oeffne({ viewport: KOMPAKT });
  await zeige(page, ansicht('aktiv', {
    hardwareFrage: true,
    uebertragung: { id: 3, richtung: 'zum-kunden', name: 'treiber-paket-2024.zip', groesse: 1572864, fertig: 0, frage: true, wartet: false },
  }));
  const schichten = await page.locator('.schicht h2').allTextContents();
  assert.deepEqual(schichten, ['Hardware prüfen?', 'Datei empfangen?']);
  const oben = await page.evaluate(() =>
    document.elementFromPoint(innerWidth / 2, innerHeight / 2).closest('.schicht')?.querySelector('h2').textContent);
  assert.equal(oben, 'Datei empfangen?');
  assert.equal(await text(page, '.schicht >> nth=1 >> p'),
    'Die Werkstatt möchte Ihnen treiber-paket-2024.zip (1,5 MB) senden. Sie wird im Ordner Downloads gespeichert.');
  assert.equal(await text(page, '.schicht >> nth=1 >> .dateiname'), 'treiber-paket-2024.zip');
  assert.equal(await text(page, '.schicht >> nth=0 >> p'),
    'Die Werkstatt möchte Modell, Seriennummer, Prozessor, Arbeitsspeicher, Datenträger und Akku auslesen. Ihre Dateien und Programme bleiben unberührt.');
  await page.click('text="Annehmen"');
  await page.click('.schicht >> nth=1 >> text="Ablehnen"');
  assert.deepEqual(await neu(page), [{ a: 'datei-antwort', erlaubt: true, id: 3 }, { a: 'datei-antwort', erlaubt: false, id: 3 }]);

  await zeige(page, ansicht('aktiv', { hardwareFrage: true, hardwareLaeuft: true }));
  assert.equal(await zaehle(page, '.schicht'), 1);
  await page.click('.schicht >> text="Erlauben"');
  await page.click('.schicht >> text="Ablehnen"');
  assert.deepEqual(await neu(page), [{ a: 'hardware', erlaubt: true }, { a: 'hardware', erlaubt: false }]);
  assert.equal(await page.evaluate(() => document.querySelector('.inhalt').lastElementChild.textContent), 'Hardware wird gelesen …');
  await zeige(page, ansicht('aktiv'));
  assert.equal(await zaehle(page, '.schicht'), 0);
  assert.equal(await zaehle(page, '.banner'), 0);
  await page.ende();
});

test('chat: bubbles by sender, file button per system, scrolled to the bottom', async () => {
  const page = await oeffne({ viewport: KOMPAKT });
  await zeige(page, ansicht('aktiv'));
  assert.equal(await text(page, '#chat .leer'), 'Hier können Sie der Werkstatt schreiben.');
  assert.equal(await page.getAttribute('#chattext', 'placeholder'), 'Nachricht an die Werkstatt');
  assert.equal(await page.getAttribute('#chattext', 'autocomplete'), 'off');
  assert.equal(await page.getAttribute('#chatform button[type="submit"]', 'aria-label'), 'Senden');

  const chat = [
    { von: 'werkstatt', text: 'Guten Tag!\nIch schaue mir das an.', zeit: '10:02' },
    { von: 'kunde', text: 'Danke', zeit: '10:03' },
    { von: 'hinweis', text: 'Datei „bild.png“ gespeichert.', zeit: '10:04', datei: 3 },
  ];
  await zeige(page, ansicht('aktiv', { chat }));
  const blasen = await page.evaluate(() => [...document.querySelectorAll('#chat .blase')].map(b => ({
    klasse: b.className, text: b.firstChild.textContent, zeit: b.querySelector('small')?.textContent ?? null,
    ausrichtung: getComputedStyle(b).alignSelf,
    zeitDarunter: (() => {
      const s = b.querySelector('small');
      if (!s) return null;
      const r = document.createRange();
      r.selectNodeContents(b.firstChild);
      return s.getBoundingClientRect().top >= r.getBoundingClientRect().bottom - 0.5;
    })(),
  })));
  assert.deepEqual(blasen, [
    { klasse: 'blase werkstatt', text: 'Guten Tag!\nIch schaue mir das an.', zeit: '10:02', ausrichtung: 'flex-start', zeitDarunter: true },
    { klasse: 'blase kunde', text: 'Danke', zeit: '10:03', ausrichtung: 'flex-end', zeitDarunter: true },
    { klasse: 'blase hinweis', text: 'Datei „bild.png“ gespeichert.', zeit: null, ausrichtung: 'center', zeitDarunter: null },
  ]);
  const zeilen = await page.evaluate(() => document.querySelector('.blase.werkstatt').getBoundingClientRect().height);
  assert.ok(zeilen > 40, 'the line break is kept');
  await page.click('text="Im Finder zeigen"');
  assert.deepEqual(await neu(page), [{ a: 'zeige-datei', nr: 3 }]);

  for (const [system, knopf] of [['macos', 'Im Finder zeigen'], ['windows', 'Im Explorer zeigen'], ['linux', 'Im Dateimanager zeigen'], [undefined, 'Im Finder zeigen']]) {
    await zeige(page, ansicht('aktiv', { system, chat }));
    assert.deepEqual(await page.locator('.blase .zeige').allTextContents(), [knopf], String(system));
  }

  const viele = Array.from({ length: 40 }, (_, i) => ({ von: i % 2 ? 'kunde' : 'werkstatt', text: `Zeile ${i}`, zeit: '10:00' }));
  await zeige(page, ansicht('aktiv', { chat: viele }));
  const rest = await page.evaluate(() => { const c = document.getElementById('chat'); return c.scrollHeight - c.clientHeight - c.scrollTop; });
  assert.ok(rest < 2, `chat scrolled to its bottom (${rest} px left)`);
  const hoehe = await page.evaluate(() => document.getElementById('chat').getBoundingClientRect().height);
  assert.ok(hoehe >= 80, 'the chat box keeps at least 80 px');
  await page.ende();
});

test('chat: typing while views arrive keeps focus, caret and text; submit sends trimmed and empties', async () => {
  const page = await oeffne({ viewport: KOMPAKT });
  await zeige(page, ansicht('aktiv'));
  await page.click('#chattext');
  await page.keyboard.type('Hallo Welt');
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowLeft');
  for (let i = 1; i <= 5; i++) {
    await zeige(page, ansicht('aktiv', { chat: Array.from({ length: i }, () => ({ von: 'werkstatt', text: 'Moment', zeit: '10:00' })) }));
  }
  assert.equal(await aktivId(page), 'chattext');
  assert.equal(await page.inputValue('#chattext'), 'Hallo Welt');
  assert.equal(await page.evaluate(() => document.activeElement.selectionStart), 7);
  await page.keyboard.type('X');
  assert.equal(await page.inputValue('#chattext'), 'Hallo WXelt');

  await page.fill('#chattext', '   ');
  await page.keyboard.press('Enter');
  assert.deepEqual(await neu(page), []);
  await page.fill('#chattext', '  Guten Tag  ');
  await page.keyboard.press('Enter');
  assert.deepEqual(await neu(page), [{ a: 'chat', text: 'Guten Tag' }]);
  await zeige(page, ansicht('aktiv', { chat: [{ von: 'kunde', text: 'Guten Tag', zeit: '10:01' }] }));
  assert.equal(await page.inputValue('#chattext'), '');
  assert.equal(await aktivId(page), 'chattext');

  await page.fill('#chattext', 'Noch was');
  await page.click('#chatform button');
  assert.deepEqual(await neu(page), [{ a: 'chat', text: 'Noch was' }]);
  await zeige(page, ansicht('aktiv'));
  assert.equal(await page.inputValue('#chattext'), '');
  await page.ende();
});

test('beendet, fehler and unknown states', async () => {
  const page = await oeffne();
  await zeige(page, ansicht('beendet', { ende: 'Die Werkstatt hat die Sitzung beendet.' }));
  assert.equal(await zaehle(page, '.gross-ok svg'), 1);
  assert.equal(await text(page, 'h1'), 'Sitzung beendet');
  assert.equal(await text(page, '.mitte p'), 'Die Werkstatt hat die Sitzung beendet.');
  await zeige(page, ansicht('beendet'));
  assert.equal(await text(page, '.mitte p'), 'Die Werkstatt hat keinen Zugriff mehr.');
  await page.click('text="Quenza schließen"');
  assert.deepEqual(await neu(page), [{ a: 'schliessen' }]);

  await zeige(page, ansicht('fehler', { fehler: 'Diese Einladung wurde schon verwendet.' }));
  assert.equal(await text(page, '.fehlerbox'), 'Diese Einladung wurde schon verwendet.');
  assert.equal(await text(page, '.inhalt > p'), 'Prüfen Sie den Link oder bitten Sie Ihre Werkstatt um einen neuen.');
  assert.equal(await zaehle(page, '.marke'), 1);
  await zeige(page, ansicht('fehler'));
  assert.equal(await text(page, '.fehlerbox'), 'Etwas ist schiefgegangen.');
  await page.click('text="Anderen Link verwenden"');
  assert.deepEqual(await neu(page), [{ a: 'neu' }]);

  for (const v of [ansicht('unbekannt'), ansicht('toString'), { chat: [] }, { zustand: 42 }]) {
    await zeige(page, v);
    assert.equal(await zaehle(page, '#linkform'), 1, JSON.stringify(v));
    assert.equal(await page.evaluate(() => document.body.className), '');
  }
  await page.ende();
});

test('groesse, dauer and initialen', async () => {
  const page = await oeffne();
  const faelle = [
    ['groesse', 0, '0 Byte'], ['groesse', 1023, '1023 Byte'], ['groesse', 1024, '1 KB'], ['groesse', 1536, '1,5 KB'],
    ['groesse', 10240, '10 KB'], ['groesse', 15872, '16 KB'], ['groesse', 1048575, '1.024 KB'], ['groesse', 1048576, '1 MB'],
    ['groesse', 5 * 1024 ** 3, '5 GB'], ['groesse', 3 * 1024 ** 4, '3.072 GB'], ['groesse', 'viel', '0 Byte'],
    ['groesse', null, '0 Byte'], ['groesse', undefined, '0 Byte'], ['groesse', {}, '0 Byte'],
    ['dauer', '', ''], ['dauer', undefined, ''], ['dauer', '2024-05-01T07:59:01Z', '0:59'],
    ['dauer', '2024-05-01T09:58:55+02:00', '1:05'], ['dauer', '2024-05-01T06:57:55Z', '1:02:05'],
    ['dauer', '2024-05-01T08:00:30Z', '0:00'], ['dauer', '2024-05-01T08:00:00Z', '0:00'], ['dauer', 'gestern', ''],
    ['initialen', '', 'W'], ['initialen', undefined, 'W'], ['initialen', '  pc   hilfe  nord ', 'PH'],
    ['initialen', 'Tandrel', 'T'], ['initialen', 'älter & söhne', 'Ä&amp;'],
  ];
  const ergebnis = await page.evaluate(f => f.map(([fn, wert]) => window[fn](wert)), faelle);
  faelle.forEach(([fn, wert, soll], i) => assert.equal(ergebnis[i], soll, `${fn}(${JSON.stringify(wert)})`));
  assert.equal(await page.evaluate(() => esc(`<a href='x'>"&"</a>`)), '&lt;a href=&#39;x&#39;&gt;&quot;&amp;&quot;&lt;/a&gt;');
  assert.equal(await page.evaluate(() => esc(null) + esc(undefined) + esc(0)), '0');
  await page.ende();
});

test('escaping: markup, quotes and "&" from views show as text and never run', async () => {
  const page = await oeffne({ viewport: KOMPAKT });
  const boese = `<img src=x onerror="window.__lauf=(window.__lauf||0)+1">"Q'&amp;`;
  const attr = `"><img src=x onerror="window.__lauf=(window.__lauf||0)+1">`;
  const views = [
    ansicht('pruefe', { host: boese }),
    ansicht('einladung', { werkstatt: boese, techniker: boese, host: boese }),
    ansicht('warte', { werkstatt: boese, techniker: boese }),
    ansicht('aktiv', {
      werkstatt: boese, techniker: boese, code: boese, seit: boese, weg: boese, system: boese,
      chat: [{ von: boese, text: boese, zeit: boese, datei: attr }, { von: 'werkstatt', text: boese, zeit: boese }],
      uebertragung: { richtung: boese, name: boese, groesse: boese, fertig: boese, frage: false, wartet: false },
    }),
    ansicht('aktiv', { hardwareFrage: true, uebertragung: { richtung: 'zum-kunden', name: boese, groesse: attr, frage: true } }),
    ansicht('fehler', { fehler: boese }),
    ansicht('beendet', { ende: boese }),
  ];
  for (const v of views) {
    await zeige(page, v);
    const sicht = await page.evaluate(() => ({
      fremd: document.querySelectorAll('#app img, #app script, #app [onerror], #app a, #app iframe').length,
      text: document.getElementById('app').textContent,
    }));
    assert.equal(sicht.fremd, 0, v.zustand);
    assert.ok(sicht.text.includes(boese), `${v.zustand} shows the text as it is`);
  }
  await zeige(page, views[3]);
  assert.equal(await page.getAttribute('.zeige', 'data-nr'), attr);
  assert.equal(await text(page, '.uebertragung .unterzeile'), 'Wird gesendet · 0 Byte von 0 Byte');
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.__lauf), undefined, 'nothing from a view ran');
  await page.ende();
});

test('context menu only in text fields', async () => {
  const page = await oeffne({ viewport: KOMPAKT });
  await zeige(page, ansicht('aktiv', { chat: [{ von: 'werkstatt', text: 'Hallo', zeit: '10:00' }] }));
  const unterdrueckt = await page.evaluate(() => ['.kopf', '#chat .blase', '.unten button', '#chattext'].map(sel =>
    !document.querySelector(sel).dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))));
  assert.deepEqual(unterdrueckt, [true, true, true, false]);
  const auswahl = await page.evaluate(() => ['body', '#chat', '#chattext'].map(sel => getComputedStyle(document.querySelector(sel)).userSelect));
  assert.deepEqual(auswahl, ['none', 'text', 'text']);
  await page.ende();
});

test('screenshots of every state at both window sizes', async () => {
  fs.mkdirSync(BILDER, { recursive: true });
  const leute = { werkstatt: 'PC-Hilfe Nord GmbH', techniker: 'Jana Roth', host: 'tandrel.de' };
  const sitzung = { ...leute, seit: '2024-05-01T09:47:18+02:00', code: '482 913', weg: 'direkt' };
  const chat = [
    { von: 'hinweis', text: 'Die Werkstatt ist verbunden.', zeit: '09:47' },
    { von: 'werkstatt', text: 'Guten Tag! Ich sehe Ihren Bildschirm.\nIch öffne kurz die Einstellungen.', zeit: '09:48' },
    { von: 'kunde', text: 'Alles klar, danke!', zeit: '09:49' },
    { von: 'hinweis', text: 'Datei „treiber.zip“ gespeichert.', zeit: '09:55', datei: 1 },
  ];
  const faelle = {
    start: ansicht('start'),
    pruefe: ansicht('pruefe', leute),
    einladung: ansicht('einladung', leute),
    'einladung-admin': ansicht('einladung', { ...leute, steuern: false, kannAdmin: true }),
    rechte: ansicht('rechte', { rechte: { bildschirm: true, steuern: false } }),
    warte: ansicht('warte', leute),
    aktiv: ansicht('aktiv', { ...sitzung, chat }),
    'aktiv-leer': ansicht('aktiv', { ...sitzung, weg: 'relais', steuern: false }),
    'aktiv-uebertragung': ansicht('aktiv', { ...sitzung, chat, uebertragung: { id: 2, richtung: 'zum-techniker', name: 'Protokoll-Drucker.pdf', groesse: 5242880, fertig: 2097152, frage: false, wartet: false } }),
    'aktiv-wartet': ansicht('aktiv', { ...sitzung, chat, uebertragung: { id: 2, richtung: 'zum-kunden', name: 'treiber.zip', groesse: 5242880, fertig: 0, frage: false, wartet: true } }),
    'aktiv-hardware': ansicht('aktiv', { ...sitzung, chat, hardwareFrage: true }),
    'aktiv-dateifrage': ansicht('aktiv', { ...sitzung, chat, hardwareFrage: true, uebertragung: { id: 3, richtung: 'zum-kunden', name: 'ein-sehr-langer-dateiname-fuer-das-treiberpaket-version-2024-05.zip', groesse: 73400320, fertig: 0, frage: true, wartet: false } }),
    'aktiv-hardware-laeuft': ansicht('aktiv', { ...sitzung, chat, hardwareLaeuft: true }),
    getrennt: ansicht('getrennt', { ...sitzung, chat }),
    beendet: ansicht('beendet', { ende: 'Die Werkstatt hat die Sitzung beendet.' }),
    fehler: ansicht('fehler', { fehler: 'Diese Einladung wurde schon verwendet. Bitte lassen Sie sich von der Werkstatt einen neuen Link schicken.' }),
  };
  const page = await oeffne();
  const bilder = [];
  for (const [name, v] of Object.entries(faelle)) {
    for (const groesse of [NORMAL, KOMPAKT]) {
      await page.setViewportSize(groesse);
      await zeige(page, ansicht('start'));
      await zeige(page, v);
      const datei = path.join(BILDER, `${name}-${groesse.width}x${groesse.height}.png`);
      await page.screenshot({ path: datei, animations: 'disabled' });
      bilder.push(datei);
    }
  }
  assert.ok(bilder.every(b => fs.statSync(b).size > 1000));
  console.log(`# screenshots: ${BILDER} (${bilder.length} files)`);
  await page.ende();
});

// The agent's page in headless Chromium: views, behaviour, texts and look, with the real bridge
// over a stub of the shell's message handler. Screenshots of every view, light and dark, are
// written to $TAVREL_UI_ARTEFACTS (printed at the start).
import assert from 'node:assert/strict';
import {mkdirSync, readFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {
  en, launchBrowser, openPage, settle, snapshot, startServer, STRINGS, uiDir, VERSION, waitForCall,
} from './harness.mjs';

const artefacts = process.env.TAVREL_UI_ARTEFACTS || path.join(tmpdir(), 'tavrel-ui-screenshots');
mkdirSync(artefacts, {recursive: true});
console.log(`screenshots: ${artefacts}`);

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens a page, runs the body, and fails on any script error or policy violation in the page.
async function withPage(options, body) {
  const p = await openPage(browser, server.url, options);
  try {
    await body(p);
    assert.deepEqual(p.problems, [], 'the page reported errors');
  } finally {
    await p.close();
  }
}

const ACCOUNT_1 = {
  computer_id: 'c-1',
  computer_name: 'Office PC',
  email: 'ana@example.com',
  connected: true,
  last_error: null,
  members: ['bo@example.com', 'cem@example.com (paused)'],
};
const ACCOUNT_2 = {
  computer_id: 'c-2',
  computer_name: 'Depot',
  email: null,
  connected: false,
  last_error: 'tls: handshake failed at 10.0.0.7',
  members: [],
};
const paired = (fields = {}) =>
    snapshot({paired: true, connected: true, accounts: [ACCOUNT_1], ...fields});

const QR_SVG = '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<svg xmlns="http://www.w3.org/2000/svg" version="1.1" viewBox="0 0 25 25" width="25" ' +
    'height="25"><rect width="100%" height="100%" fill="#fff"/><path d="M1,1h7v7h-7zM17,1h7v7h-7z' +
    'M1,17h7v7h-7z" fill="#000"/></svg>';
const reverse = (code) => ({code, qr_svg: QR_SVG, expires_at: '2030-01-01T00:00:00Z'});

async function views(p) {
  return {
    unconfigured: await p.visible('#view-unconfigured'),
    setup: await p.visible('#view-setup'),
    paired: await p.visible('#view-paired'),
  };
}

async function listRows(p, selector) {
  return p.page.$$eval(`${selector} > li`, (items) => items.map((li) =>
    [...li.querySelectorAll('.name, .sub, .warn, .problem')].map((el) =>
      [el.className, el.textContent.trim()])));
}

describe('start and views', () => {
  test('no answer to get_state: only the header and the footer show', () =>
    withPage({getState: {hold: true}}, async (p) => {
      await settle(p.page);
      assert.deepEqual(await views(p), {unconfigured: false, setup: false, paired: false});
      assert.equal(await p.visible('#dot'), false);
      assert.equal(await p.visible('#notice'), false);
      assert.equal(await p.text('#subtitle'), 'Telefonundan bu bilgisayara yazdır');
      assert.equal(await p.text('#version'), '');
      assert.equal(await p.visible('footer'), true);
      assert.deepEqual(await p.calls(), [{cmd: 'get_state'}], 'get_state goes without arguments');
    }));

  test('a rejected get_state shows nothing until the first event', () =>
    withPage({getState: {err: 'not ready'}}, async (p) => {
      await settle(p.page);
      assert.deepEqual(await views(p), {unconfigured: false, setup: false, paired: false});
      await p.emit(snapshot());
      assert.deepEqual(await views(p), {unconfigured: false, setup: true, paired: false});
    }));

  test('the view follows configured, paired and adding', () =>
    withPage({getState: {hold: true}}, async (p) => {
      const cases = [
        {s: snapshot({configured: false}), want: 'unconfigured', dot: null},
        {s: snapshot({configured: false, paired: true, connected: true, accounts: [ACCOUNT_1]}),
          want: 'unconfigured', dot: 'dot ok', subtitle: 'Bağlı · telefondan gelen işleri bekliyor'},
        {s: snapshot(), want: 'setup', dot: null, subtitle: 'Telefonundan bu bilgisayara yazdır'},
        {s: paired({connected: false}), want: 'paired', dot: 'dot bad', subtitle: 'Bağlanıyor…'},
      ];
      for (const c of cases) {
        await p.reload();
        await p.emit(c.s);
        const v = await views(p);
        assert.deepEqual(Object.keys(v).filter((k) => v[k]), [c.want], JSON.stringify(c.s));
        assert.equal(await p.visible('#dot'), c.dot !== null);
        if (c.dot) assert.equal(await p.page.getAttribute('#dot', 'class'), c.dot);
        if (c.subtitle) assert.equal(await p.text('#subtitle'), c.subtitle);
        assert.equal(await p.text('#version'), `Tavrel Agent ${VERSION}`);
      }
    }));

  test('a state event before the table has loaded still ends translated', () => {
    let open;
    const gate = new Promise((r) => {
      open = r;
    });
    return withPage({
      waitForStart: false,
      beforeLoad: (page) => page.route('**/strings.json', async (route) => {
        await gate;
        await route.continue();
      }),
    }, async (p) => {
      await p.page.waitForFunction(() => typeof window.__tavrel_emit === 'function' &&
          document.readyState !== 'loading');
      await p.emit(snapshot({lang: 'en'}));
      assert.equal(await p.visible('#view-setup'), true, 'the early snapshot is drawn at once');
      assert.deepEqual(await p.calls('get_state'), [], 'get_state waits for the table');
      open();
      await waitForCall(p.page, 'get_state');
      assert.equal(await p.page.getAttribute('html', 'lang'), 'en');
      assert.equal(await p.text('#pair'), en('Eşleştir'));
      assert.equal(await p.text('#subtitle'), en('Telefonundan bu bilgisayara yazdır'));
    });
  });

  test('a late get_state answer does not draw over a newer event', () =>
    withPage({getState: {hold: true}}, async (p) => {
      await p.emit(paired({lang: 'en'}));
      await p.release('get_state', {ok: snapshot({lang: 'en'})});
      await settle(p.page);
      assert.equal(await p.visible('#view-paired'), true);
      assert.deepEqual(await listRows(p, '#accounts').then((r) => r.length), 1);
    }));

  test('a get_state answer is drawn over an event that came before it was asked', () => {
    let open;
    const gate = new Promise((r) => {
      open = r;
    });
    return withPage({
      waitForStart: false,
      getState: {ok: paired()},
      beforeLoad: (page) => page.route('**/strings.json', async (route) => {
        await gate;
        await route.continue();
      }),
    }, async (p) => {
      await p.page.waitForFunction(() => typeof window.__tavrel_emit === 'function' &&
          document.readyState !== 'loading');
      await p.emit(snapshot());
      open();
      await waitForCall(p.page, 'get_state');
      await settle(p.page);
      assert.equal(await p.visible('#view-paired'), true);
    });
  });
});

describe('pairing view', () => {
  test('the code field keeps only digits, at most six, grouped 3 + 3', () =>
    withPage({getState: {ok: snapshot()}}, async (p) => {
      const code = p.page.locator('#code');
      await code.pressSequentially('48a29-13x5');
      assert.equal(await code.inputValue(), '482 913');
      // Pasted texts arrive whole, longer than the seven characters the field shows.
      for (const [pasted, shown] of [
        ['48 29 13', '482 913'], ['Kod: 482913', '482 913'], ['12-34-56-78', '123 456'],
        ['1234', '123 4'], ['123', '123'], ['abc', ''],
      ]) {
        await code.fill('');
        await code.focus();
        await p.page.keyboard.insertText(pasted);
        assert.equal(await code.inputValue(), shown, pasted);
      }
    }));

  test('pair sends the code as shown and the button waits for the call', () =>
    withPage({getState: {ok: snapshot()}, rules: {pair_with_code: {hold: true}}}, async (p) => {
      await p.page.locator('#code').pressSequentially('482913');
      await p.page.locator('#code').press('Enter');
      assert.deepEqual(await p.calls('pair_with_code'), [], 'Enter sends nothing');
      await p.page.click('#pair');
      assert.deepEqual(await p.calls('pair_with_code'),
          [{cmd: 'pair_with_code', args: {code: '482 913', name: null}}]);
      assert.equal(await p.page.isDisabled('#pair'), true);
      await p.release('pair_with_code', {ok: null});
      await p.page.waitForFunction(() => !document.getElementById('pair').disabled);
      assert.equal(await p.visible('#error'), false);
    }));

  test('a rejection is shown as it is and cleared by the next action', () =>
    withPage({getState: {ok: snapshot()}, rules: {pair_with_code: {err: 'Kod yanlış. 2 deneme hakkınız kaldı.'}}},
        async (p) => {
          await p.page.click('#pair');
          await p.page.waitForSelector('#error:not([hidden])');
          assert.equal(await p.text('#error'), 'Kod yanlış. 2 deneme hakkınız kaldı.');
          assert.equal(await p.page.isDisabled('#pair'), false);

          await p.setRule('pair_with_code', {hold: true});
          await p.page.click('#pair');
          assert.equal(await p.visible('#error'), false);
          assert.equal(await p.text('#error'), '');
          await p.release('pair_with_code', {err: 'İnternet bağlantısı kurulamadı.'});
          await p.page.waitForSelector('#error:not([hidden])');

          // A WebKit error reply also reaches the line as plain text.
          await p.setRule('pair_with_code', {fail: 'Command pair_with_code not allowed by ACL'});
          await p.page.click('#pair');
          await p.page.waitForFunction(() =>
            document.getElementById('error').textContent.includes('ACL'));
          assert.equal(await p.text('#error'), 'Command pair_with_code not allowed by ACL');

          await p.page.click('[data-tab="account"]');
          assert.equal(await p.visible('#error'), false, 'selecting a tab clears the line');
        }));

  test('name chips fill the field; the name is trimmed, or null when blank', () =>
    withPage({getState: {ok: snapshot()}, rules: {sign_in_oauth: {ok: null}}}, async (p) => {
      const onChips = () => p.page.$$eval('#chips button.on', (b) => b.map((x) => x.dataset.name));
      assert.deepEqual(await onChips(), []);
      await p.page.click('#chips button[data-name="Muhasebe"]');
      assert.equal(await p.page.inputValue('#name'), 'Muhasebe');
      await p.page.click('#chips button[data-name="Ev"]');
      assert.deepEqual(await onChips(), ['Ev']);
      await p.page.fill('#name', 'x');
      assert.deepEqual(await onChips(), ['Ev'], 'typing leaves the chips alone');

      await p.page.click('[data-tab="account"]');
      for (const [typed, sent] of [['  Ev Ofisi  ', 'Ev Ofisi'], ['   ', null], ['', null]]) {
        await p.clearCalls();
        await p.page.fill('#name', typed);
        await p.page.click('#google');
        assert.deepEqual(await p.calls('sign_in_oauth'),
            [{cmd: 'sign_in_oauth', args: {provider: 'google', name: sent}}], JSON.stringify(typed));
      }
      assert.equal(await p.page.getAttribute('#name', 'maxlength'), '40');
    }));

  test('sign-in buttons send their provider, the e-mail as typed and the password', () =>
    withPage({getState: {ok: snapshot()}, rules: {sign_in_password: {hold: true}}}, async (p) => {
      await p.page.click('[data-tab="account"]');
      await p.page.fill('#name', 'Ofis');
      await p.page.click('#apple');
      await p.page.fill('#email', 'Ana@Example.com');
      await p.page.fill('#password', ' p w ');
      await p.page.click('#login');
      assert.equal(await p.page.isDisabled('#login'), true);
      assert.deepEqual(await p.calls().then((c) => c.filter((x) => x.cmd !== 'get_state')), [
        {cmd: 'sign_in_oauth', args: {provider: 'apple', name: 'Ofis'}},
        {cmd: 'sign_in_password', args: {email: 'Ana@Example.com', password: ' p w ', name: 'Ofis'}},
      ]);
      await p.release('sign_in_password', {err: 'E-posta veya şifre hatalı.'});
      await p.page.waitForSelector('#error:not([hidden])');
      assert.equal(await p.page.isDisabled('#login'), false);
      assert.equal(await p.page.inputValue('#password'), ' p w ', 'a failure keeps the fields');

      await p.emit(paired());
      assert.equal(await p.page.inputValue('#password'), '', 'an added account clears the password');
      assert.equal(await p.page.inputValue('#email'), 'Ana@Example.com');
    }));

  test('QR tab: start, code split 4 + 4, wait line, stop on leaving, new code', () =>
    withPage({getState: {ok: snapshot()}}, async (p) => {
      await p.page.click('[data-tab="qr"]');
      assert.deepEqual(await p.calls('start_reverse_pairing'), [{cmd: 'start_reverse_pairing'}]);
      assert.equal(await p.visible('#tab-qr'), true);
      assert.equal(await p.visible('#tab-code'), false);

      await p.emit(snapshot({reverse: reverse('12345678')}));
      assert.equal(await p.text('#qr-code'), '1234 5678');
      assert.equal(await p.visible('#qr-wait'), true);
      const box = await p.page.locator('#qr svg').boundingBox();
      assert.deepEqual([box.width, box.height], [200, 200]);
      assert.equal(await p.page.$$eval('#qr > *', (e) => e.length), 1);

      await p.page.click('[data-tab="qr"]');
      assert.equal((await p.calls('start_reverse_pairing')).length, 1, 'no start while one runs');
      await p.page.click('#qr-start');
      assert.equal((await p.calls('start_reverse_pairing')).length, 2, 'a new code on request');

      for (const [code, shown] of [
        ['1234567890', '1234 567890'], ['AB-12345678-9', 'AB-1234 5678-9'],
        ['1234-5678', '1234-5678'], ['12345678 87654321', '1234 5678 87654321'],
      ]) {
        await p.emit(snapshot({reverse: reverse(code)}));
        assert.equal(await p.text('#qr-code'), shown, code);
      }

      await p.page.click('[data-tab="code"]');
      assert.deepEqual(await p.calls('stop_reverse_pairing'), [{cmd: 'stop_reverse_pairing'}]);
    }));

  test('QR expiry empties the area and shows the notice', () =>
    withPage({getState: {ok: snapshot()}, rules: {start_reverse_pairing: {err: 'İnternet bağlantısı kurulamadı.'}}},
        async (p) => {
          await p.page.click('[data-tab="qr"]');
          await p.page.waitForSelector('#error:not([hidden])');
          assert.equal(await p.text('#error'), 'İnternet bağlantısı kurulamadı.');

          await p.emit(snapshot({reverse: reverse('87654321')}));
          await p.emit(snapshot({notice: 'Kodun süresi doldu. Yeni kod oluşturun.'}));
          assert.equal(await p.page.$$eval('#qr > *', (e) => e.length), 0);
          assert.equal(await p.text('#qr-code'), '');
          assert.equal(await p.visible('#qr-wait'), false);
          assert.equal(await p.visible('#notice'), true);
          assert.equal(await p.text('#notice'), 'Kodun süresi doldu. Yeni kod oluşturun.');
          await p.emit(snapshot({notice: ''}));
          assert.equal(await p.visible('#notice'), false);
        }));
});

describe('paired view', () => {
  test('accounts in English: dots, lines, members, the error never shown', () =>
    withPage({getState: {ok: paired({lang: 'en', accounts: [ACCOUNT_1, ACCOUNT_2]})}}, async (p) => {
      await p.page.waitForSelector('#view-paired:not([hidden])');
      assert.equal(await p.text('#subtitle'), 'Connected · 2 accounts');
      assert.deepEqual(await listRows(p, '#accounts'), [
        [['name', 'ana@example.com'], ['sub', 'Office PC · Connected to Tavrel'],
          ['sub', 'Shared with: bo@example.com, cem@example.com (paused)']],
        [['name', 'Depot'], ['sub', en('Bağlantı yok — tekrar deneniyor')]],
      ]);
      assert.deepEqual(await p.page.$$eval('#accounts .name .dot', (d) => d.map((x) => x.className)),
          ['dot ok', 'dot bad']);
      assert.deepEqual(await p.texts('#accounts .danger-link'), ['Remove account', 'Remove account']);
      assert.equal((await p.page.textContent('body')).includes('10.0.0.7'), false);

      await p.emit(paired({lang: 'en', connected: false, accounts: [
        {...ACCOUNT_2, last_error: null, members: null}]}));
      assert.equal(await p.text('#subtitle'), 'Connecting…');
      assert.deepEqual(await listRows(p, '#accounts'), [[['name', 'Depot'], ['sub', 'Connecting…']]]);
      assert.equal(await p.page.textContent('h3'), en('Bu bilgisayara bağlı hesaplar'));
    }));

  test('printers: model and state, alert lines with their classes, the empty list', () =>
    withPage({getState: {ok: paired({lang: 'en', printers: [
      {name: 'HP_LaserJet', model: 'HP LaserJet 400', state: 'idle',
        alerts: ['toner_low', 'paper_jam', 'drum_low', 'mystery'], has_error: true},
      {name: 'Brother', model: null, state: 'sleeping', alerts: [], has_error: false},
      {name: 'Canon', model: '', state: 'stopped', alerts: ['offline'], has_error: true},
    ]})}}, async (p) => {
      await p.page.waitForSelector('#view-paired:not([hidden])');
      assert.deepEqual(await listRows(p, '#printers'), [
        [['name', 'HP_LaserJet'], ['sub', `HP LaserJet 400 · ${en('Hazır')}`],
          ['warn', `● ${en('Toner azaldı')}`], ['problem', `● ${en('Kağıt sıkıştı')}`],
          ['warn', '● drum_low'], ['problem', '● mystery']],
        [['name', 'Brother'], ['sub', '']],
        [['name', 'Canon'], ['sub', en('Durdu')], ['problem', `● ${en('Yazıcıya ulaşılamıyor')}`]],
      ]);
      await p.emit(paired({lang: 'en'}));
      assert.deepEqual(await listRows(p, '#printers'), [[['sub',
        'No printers found on this computer. Once you add a printer to the system, it appears here.']]]);
    }));

  test('jobs: the Document fallback, phase labels, the list hidden when empty', () =>
    withPage({getState: {ok: paired({lang: 'en', active_jobs: [
      {id: 'j1', title: null, printer: 'HP', phase: 'transferring'},
      {id: 'j2', title: '', printer: 'HP', phase: 'sending'},
      {id: 'j3', title: 'Rapor.pdf', printer: 'Brother', phase: 'printing'},
      {id: 'j4', title: 'X', printer: 'HP', phase: 'queued'},
    ]})}}, async (p) => {
      await p.page.waitForSelector('#jobs-wrap:not([hidden])');
      assert.deepEqual(await listRows(p, '#jobs'), [
        [['name', 'Document'], ['sub', `HP · ${en('Bilgisayara aktarılıyor')}`]],
        [['name', 'Document'], ['sub', `HP · ${en('Yazıcıya gönderiliyor')}`]],
        [['name', 'Rapor.pdf'], ['sub', `Brother · ${en('Yazdırılıyor')}`]],
        [['name', 'X'], ['sub', 'HP · queued']],
      ]);
      await p.emit(paired({lang: 'en'}));
      assert.equal(await p.visible('#jobs-wrap'), false);
      assert.equal(await p.page.$$eval('#jobs li', (l) => l.length), 0);
    }));

  test('remove asks first, naming the account; cancel sends nothing', () =>
    withPage({getState: {ok: paired({lang: 'en', accounts: [ACCOUNT_1, ACCOUNT_2]})},
      rules: {unpair: {hold: true}}}, async (p) => {
      const answers = [];
      const messages = [];
      p.page.on('dialog', (d) => {
        messages.push([d.type(), d.message()]);
        return answers.shift() ? d.accept() : d.dismiss();
      });
      const links = p.page.locator('#accounts .danger-link');
      answers.push(false);
      await links.nth(1).click();
      assert.deepEqual(messages[0], ['confirm', 'Remove Depot from this computer?\n\nThis account\'s ' +
        'printers will disappear from its phone and its waiting jobs will be cancelled. Other ' +
        'accounts on this computer are not affected. To use it again you will need to pair it again.']);
      assert.deepEqual(await p.calls('unpair'), []);

      answers.push(true);
      await links.nth(0).click();
      assert.match(messages[1][1], /^Remove ana@example\.com from this computer\?\n\n/);
      assert.deepEqual(await p.calls('unpair'), [{cmd: 'unpair', args: {computerId: 'c-1'}}]);
      assert.equal(await links.nth(0).isDisabled(), true);
      await p.release('unpair', {err: 'invalid args `computerId` for command `unpair`'});
      await p.page.waitForSelector('#paired-error:not([hidden])');
      assert.equal(await p.text('#paired-error'), 'invalid args `computerId` for command `unpair`');
    }));

  test('adding mode: in and out, a reverse pairing stopped, ended by a new account', () =>
    withPage({getState: {ok: paired()}}, async (p) => {
      await p.page.waitForSelector('#view-paired:not([hidden])');
      await p.page.click('#add-account');
      assert.deepEqual(await views(p), {unconfigured: false, setup: true, paired: false});
      for (const [id, shown] of [['#lead-add', true], ['#cancel-add', true], ['#lead-first', false]]) {
        assert.equal(await p.visible(id), shown, id);
      }
      await p.page.click('#cancel-add');
      assert.equal(await p.visible('#view-paired'), true);
      assert.deepEqual(await p.calls('stop_reverse_pairing'), []);

      await p.page.click('#add-account');
      await p.page.click('[data-tab="qr"]');
      await p.emit(paired({reverse: reverse('11112222')}));
      assert.equal(await p.visible('#view-setup'), true, 'adding mode outlives a snapshot');
      assert.equal(await p.text('#qr-code'), '1111 2222');
      await p.page.click('#cancel-add');
      assert.equal((await p.calls('stop_reverse_pairing')).length, 1);
      assert.equal(await p.visible('#view-paired'), true);
      await p.page.click('#add-account');
      assert.equal((await p.calls('stop_reverse_pairing')).length, 2, 'entering stops it too');
      assert.equal(await p.page.getAttribute('[data-tab="code"]', 'class'), 'active');

      await p.emit(paired({accounts: [ACCOUNT_1, ACCOUNT_2]}));
      assert.equal(await p.visible('#view-paired'), true, 'a new account ends adding mode');

      await p.page.click('#add-account');
      await p.emit(snapshot());
      assert.equal(await p.visible('#view-setup'), true);
      assert.equal(await p.visible('#lead-first'), true);
      assert.equal(await p.visible('#cancel-add'), false);
      await p.emit(paired());
      assert.equal(await p.visible('#view-paired'), true, 'unpaired ended adding mode');
    }));

  test('start at login: the box sends its state; a refusal sets it back and is seen', () =>
    withPage({getState: {ok: paired({autostart: false})}}, async (p) => {
      await p.page.waitForSelector('#view-paired:not([hidden])');
      await p.page.click('#autostart');
      assert.deepEqual(await p.calls('set_autostart'), [{cmd: 'set_autostart', args: {enabled: true}}]);
      assert.equal(await p.page.isChecked('#autostart'), true);
      await p.emit(paired({autostart: true}));
      assert.equal(await p.page.isChecked('#autostart'), true);

      await p.setRule('set_autostart', {err: 'autostart entry not writable'});
      await p.page.click('#autostart');
      await p.page.waitForSelector('#paired-error:not([hidden])');
      assert.equal(await p.text('#paired-error'), 'autostart entry not writable');
      assert.equal(await p.page.isChecked('#autostart'), true, 'back to the last snapshot');
      assert.deepEqual((await p.calls('set_autostart')).at(-1).args, {enabled: false});
    }));

  test('refresh printers and the update banner with its link', () =>
    withPage({getState: {ok: paired()}, rules: {open_url: {err: 'invalid url'}}}, async (p) => {
      await p.page.waitForSelector('#view-paired:not([hidden])');
      assert.equal(await p.visible('#update'), false);
      await p.page.click('#refresh-printers');
      assert.deepEqual(await p.calls('refresh_printers'), [{cmd: 'refresh_printers'}]);

      const update = {platform: 'linux', version: '0.3.0', notes: null, min_supported: false,
        download_url: 'https://example.com/tavrel-0.3.0.deb'};
      await p.emit(paired({update}));
      assert.equal(await p.visible('#update'), true);
      await p.page.click('#update-open');
      assert.deepEqual(await p.calls('open_url'),
          [{cmd: 'open_url', args: {url: 'https://example.com/tavrel-0.3.0.deb'}}]);
      await settle(p.page);
      assert.equal(await p.visible('#paired-error'), false, 'an open_url refusal shows nothing');
      await p.emit(paired());
      assert.equal(await p.visible('#update'), false);
    }));
});

describe('texts', () => {
  test('Arabic: right to left and translated once; Turkish: nothing looked up', async () => {
    await withPage({getState: {ok: paired({lang: 'ar'})}}, async (p) => {
      await p.page.waitForSelector('#view-paired:not([hidden])');
      assert.equal(await p.page.getAttribute('html', 'dir'), 'rtl');
      assert.equal(await p.page.getAttribute('html', 'lang'), 'ar');
      const ar = (key) => STRINGS[key].ar;
      assert.equal(await p.text('#refresh-printers'), ar('Yazıcıları Yenile'));
      assert.equal(await p.page.innerHTML('#tab-code p'),
          ar('Telefonda <b>Yazıcılar → Bilgisayar Ekle</b> ekranındaki 6 haneli kodu gir.'));
      assert.equal(await p.page.getAttribute('#apple', 'aria-label'), ar('Apple ile giriş'));
      assert.equal(await p.page.getAttribute('#google', 'title'), ar('Google ile giriş'));
      assert.equal(await p.page.getAttribute('#code', 'placeholder'), '482 913');
      assert.equal(await p.text('h1'), 'Tavrel');
      assert.equal(await p.page.title(), 'Tavrel');
      assert.equal(await p.text('#subtitle'), ar('Bağlı · telefondan gelen işleri bekliyor'));

      await p.emit(paired({lang: 'en'}));
      assert.equal(await p.page.getAttribute('html', 'dir'), 'rtl');
      assert.equal(await p.text('#subtitle'), ar('Bağlı · telefondan gelen işleri bekliyor'));
    });
    await withPage({getState: {ok: snapshot({lang: 'tr'})}}, async (p) => {
      await p.page.waitForSelector('#view-setup:not([hidden])');
      assert.equal(await p.page.getAttribute('html', 'dir'), 'ltr');
      assert.equal(await p.text('#pair'), 'Eşleştir');
    });
  });

  test('a chip puts the translated name into the field', () =>
    withPage({getState: {ok: snapshot({lang: 'en'})}}, async (p) => {
      await p.page.waitForSelector('#view-setup:not([hidden])');
      const chip = p.page.locator('#chips button').first();
      assert.equal(await chip.textContent(), en('Ofis'));
      await chip.click();
      assert.equal(await p.page.inputValue('#name'), en('Ofis'));
      assert.equal(await p.page.innerHTML('footer p'), en('Tavrel belgelerinizi kalıcı olarak ' +
        'saklamaz. Pencereyi kapatmak Tavrel\'yu kapatmaz; çıkmak için menü çubuğu / sistem ' +
        'tepsisindeki <b>Tavrel\'dan Çık</b>\'ı kullanın.'));
    }));

  test('without the table the page stays Turkish but takes the direction', () =>
    withPage({getState: {ok: snapshot({lang: 'ar'})},
      beforeLoad: (page) => page.route('**/strings.json', (route) => route.abort())}, async (p) => {
      await p.page.waitForSelector('#view-setup:not([hidden])');
      assert.equal(await p.page.getAttribute('html', 'dir'), 'rtl');
      assert.equal(await p.text('#pair'), 'Eşleştir');
      p.problems.length = 0;  // the aborted fetch itself is logged by the browser
    }));

  test('every service text is shown as text, never as markup', () => {
    const evil = (what) => `<b id="x-${what}">${what}</b><img src="x" id="i-${what}">`;
    const s = paired({
      notice: evil('notice'),
      accounts: [
        {...ACCOUNT_1, email: evil('email'), computer_name: evil('cname'), members: [evil('member'), 'a$&b@c']},
        {...ACCOUNT_2, email: null, computer_name: evil('label')},
      ],
      printers: [{name: evil('printer'), model: evil('model'), state: 'idle', alerts: [evil('alert')], has_error: true}],
      active_jobs: [{id: 'j', title: evil('title'), printer: evil('jobprinter'), phase: evil('phase')}],
    });
    return withPage({getState: {ok: s}, rules: {pair_with_code: {err: evil('reject')}}}, async (p) => {
      await p.page.waitForSelector('#view-paired:not([hidden])');
      const body = await p.page.textContent('body');
      for (const what of ['notice', 'email', 'cname', 'member', 'label', 'printer', 'model',
        'alert', 'title', 'jobprinter', 'phase']) {
        assert.ok(body.includes(evil(what)), `${what} shown literally`);
      }
      assert.ok(body.includes('Paylaşılan kişiler: ' + evil('member') + ', a$&b@c'));

      const messages = [];
      p.page.on('dialog', (d) => {
        messages.push(d.message());
        return d.dismiss();
      });
      await p.page.locator('#accounts .danger-link').first().click();
      assert.ok(messages[0].startsWith(evil('email') + ' hesabının'));

      await p.emit(snapshot({reverse: {code: evil('code'), qr_svg: QR_SVG, expires_at: ''}}));
      assert.equal(await p.text('#qr-code'), evil('code'));
      await p.page.click('#pair');
      await p.page.waitForSelector('#error:not([hidden])');
      assert.equal(await p.text('#error'), evil('reject'));

      assert.equal(await p.page.$$eval('[id^="x-"], [id^="i-"]', (e) => e.length), 0);
      assert.equal(await p.page.$$eval('img', (e) => e.length), 1, 'only the icon');
      assert.equal(await p.page.$$eval('b', (e) => e.length), 3, 'only the three blocks');
    });
  });

  test('every static text, attribute and scripted text is a key of the table', () =>
    withPage({getState: {hold: true}}, async (p) => {
      const found = await p.page.evaluate(() => {
        const collapse = (s) => s.replace(/\s+/g, ' ').trim();
        const out = [];
        for (const el of document.querySelectorAll('[data-i18n-html]')) out.push(collapse(el.innerHTML));
        const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        while (walker.nextNode()) {
          const node = walker.currentNode;
          if (node.parentElement.closest('[data-i18n-html], script, svg')) continue;
          if (collapse(node.data)) out.push(collapse(node.data));
        }
        for (const el of document.querySelectorAll('[placeholder], [title], [aria-label]')) {
          for (const a of ['placeholder', 'title', 'aria-label']) {
            if (el.hasAttribute(a)) out.push(el.getAttribute(a));
          }
        }
        for (const chip of document.querySelectorAll('#chips button')) {
          out.push(chip.dataset.name);
          if (chip.dataset.name !== chip.textContent) out.push(`chip mismatch: ${chip.dataset.name}`);
        }
        // Top-level constants of the page script are global bindings.
        /* global ALERTS, STATES, PHASES */
        out.push(...Object.values(ALERTS), ...Object.values(STATES), ...Object.values(PHASES));
        return out;
      });
      const notKeys = new Set(['Tavrel', '482 913']);
      const missing = found.filter((k) => !notKeys.has(k) && !Object.hasOwn(STRINGS, k));
      assert.deepEqual(missing, []);

      // Texts the script passes to t: literal ones must be keys; any other argument must be one of
      // the lookups of the page's own labels and attributes.
      const source = readFileSync(path.join(uiDir, 'app.js'), 'utf8');
      const literal = /\bt\(\s*('(?:\\.|[^'\\])*'|"(?:\\.|[^"\\])*")/g;
      const scripted = [...source.matchAll(literal)].map((m) => Function(`return ${m[1]}`)());
      assert.ok(scripted.length >= 12, `found ${scripted.length} scripted texts`);
      assert.deepEqual(scripted.filter((k) => !Object.hasOwn(STRINGS, k)), []);
      const others = [...source.matchAll(/(?<!function )\bt\(\s*([^'"\s][^,()]*(?:\([^()]*\))?)/g)].map((m) => m[1]);
      const lookups = ['key', 'STATES[printer.state]', 'ALERTS[code]', 'PHASES[job.phase]',
        'el.getAttribute(attr)', 'chip.dataset.name'];
      assert.deepEqual(others.filter((o) => !lookups.includes(o)), []);
    }));
});

describe('bridge', () => {
  test('invoke resolves ok, rejects with plain text, sends args only when given', () =>
    withPage({getState: {hold: true}, rules: {
      a: {ok: {x: 1}}, b: {err: 'metin'}, c: {fail: 'boom'}, d: {nothing: true},
    }}, async (p) => {
      const outcomes = await p.page.evaluate(async () => {
        const settleOf = (promise) => promise.then((v) => ['ok', v], (e) => ['err', typeof e, e]);
        const {invoke} = window.__TAVREL__;
        return [
          await settleOf(invoke('a', {k: 'v'})), await settleOf(invoke('b')),
          await settleOf(invoke('c')), await settleOf(invoke('d')),
        ];
      });
      assert.deepEqual(outcomes, [
        ['ok', {x: 1}], ['err', 'string', 'metin'], ['err', 'string', 'boom'],
        ['err', 'string', 'malformed reply to d'],
      ]);
      assert.deepEqual((await p.calls()).slice(1, 3), [{cmd: 'a', args: {k: 'v'}}, {cmd: 'b'}]);
    }));

  test('listen hands each event to its handlers until they unsubscribe; the object is fixed', () =>
    withPage({getState: {hold: true}}, async (p) => {
      const result = await p.page.evaluate(async () => {
        const seen = [];
        const {listen} = window.__TAVREL__;
        const stop = await listen('state', (e) => seen.push(['one', e.event, e.payload]));
        await listen('state', (e) => seen.push(['two', typeof e.id, e.payload]));
        await listen('other', () => seen.push(['other']));
        window.__tavrel_emit('state', {n: 1});
        stop();
        window.__tavrel_emit('state', {n: 2});
        window.__tavrel_emit('nobody', {});
        window.__TAVREL__ = null;
        let frozen = true;
        try {
          window.__TAVREL__.invoke = null;
          frozen = typeof window.__TAVREL__.invoke === 'function';
        } catch {
          frozen = true;
        }
        return {seen, frozen, still: typeof window.__TAVREL__.listen};
      });
      assert.deepEqual(result.seen, [
        ['one', 'state', {n: 1}], ['two', 'number', {n: 1}], ['two', 'number', {n: 2}],
      ]);
      assert.equal(result.frozen, true);
      assert.equal(result.still, 'function');
    }));
});

// The six languages of the page, and the two widths it must fit without sideways scrolling: the
// window's own 440 px and a narrower 400 px.
const LANGS = ['tr', 'en', 'de', 'fr', 'es', 'ar'];
const WIDTHS = [400, 440];

// A 46-character CUPS queue name and an e-mail address with no place to break.
const LONG_QUEUE = 'HP_Color_LaserJet_Pro_MFP_M479fdw_Muhasebe_2_K';
const LONG_EMAIL = 'muhasebe.departmani.ikinci.kat@ornek-holding-sirketi.com.tr';
const LONG_ACCOUNT = {...ACCOUNT_1, computer_id: 'c-long', email: LONG_EMAIL,
  computer_name: 'Muhasebe', members: [LONG_EMAIL, 'bo@example.com (paused)']};
const longPaired = (lang) => paired({lang, accounts: [LONG_ACCOUNT, ACCOUNT_2],
  printers: [{name: LONG_QUEUE, model: 'HP Color LaserJet Pro MFP M479fdw', state: 'idle',
    alerts: ['toner_low'], has_error: false}]});

// The characters of the element's text in the order they stand on screen, left to right, taken
// from where each one is drawn, line by line (a text field: the caret offsets under its middle
// line, left to right).
function shownOrder(page, selector) {
  return page.$eval(selector, (el) => {
    if (el instanceof HTMLInputElement) {
      const b = el.getBoundingClientRect();
      const offsets = [];
      for (let x = b.left + 1; x < b.right - 1; x += 1) {
        const c = document.caretPositionFromPoint(x, b.top + b.height / 2);
        if (c && c.offsetNode === el && offsets.at(-1) !== c.offset) offsets.push(c.offset);
      }
      return offsets;
    }
    const chars = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const node = walker.currentNode;
      for (let i = 0; i < node.data.length; i++) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const r = range.getBoundingClientRect();
        if (r.width > 0) chars.push([Math.round(r.top), r.left, node.data[i]]);
      }
    }
    // Line by line from the top; inside a line, from the left.
    return chars.sort((a, b) => a[0] - b[0] || a[1] - b[1]).map((c) => c[2]).join('');
  });
}

async function noSidewaysScroll(p, what) {
  const m = await p.page.evaluate(() => {
    const main = document.querySelector('main').getBoundingClientRect();
    const over = [...document.querySelectorAll('main *')].filter((el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && (r.right > main.right + 0.5 || r.left < main.left - 0.5);
    }).map((el) => el.id || el.className || el.tagName);
    return {scroll: document.documentElement.scrollWidth, width: window.innerWidth, over};
  });
  assert.ok(m.scroll <= m.width, `${what}: the page is ${m.scroll} px wide in ${m.width} px`);
  assert.deepEqual(m.over, [], `${what}: outside the column`);
}

describe('every language and width', () => {
  test('Arabic: the codes and the e-mail addresses read left to right as shown', () =>
    withPage({getState: {ok: snapshot({lang: 'ar', reverse: reverse('12345678')})}},
        async (p) => {
          await p.page.waitForSelector('#view-setup:not([hidden])');
          assert.equal(await p.page.getAttribute('html', 'dir'), 'rtl');
          await p.page.fill('#code', '123456');
          assert.equal(await p.page.inputValue('#code'), '123 456');
          assert.deepEqual(await shownOrder(p.page, '#code'), [0, 1, 2, 3, 4, 5, 6, 7]);
          await p.page.click('[data-tab="qr"]');
          assert.equal(await shownOrder(p.page, '#qr-code'), '1234 5678');
          assert.equal(await p.text('#qr-code'), '1234 5678');

          // Members as the agent writes them in Arabic: the address, then a note in Arabic.
          const paused = STRINGS['{email} (duraklatıldı)'].ar.replace('{email}', 'bo@example.com');
          const s = longPaired('ar');
          s.accounts[0] = {...s.accounts[0], members: [LONG_EMAIL, paused]};
          await p.emit(s);
          await p.page.waitForSelector('#view-paired:not([hidden])');
          const label = '#accounts li:first-child .name span[dir="ltr"]';
          assert.equal(await shownOrder(p.page, label), LONG_EMAIL);
          const members = '#accounts li:first-child .sub span[dir="ltr"]';
          assert.deepEqual(await p.texts(members), [LONG_EMAIL, 'bo@example.com']);
          assert.equal(await shownOrder(p.page, `${members} >> nth=1`), 'bo@example.com');
          assert.equal(await p.text('#accounts li:first-child .sub:last-child'),
              STRINGS['Paylaşılan kişiler: {list}'].ar.replace('{list}', `${LONG_EMAIL}, ${paused}`));
          // The remove question is plain text: the address is set off with Unicode's isolates.
          const asked = new Promise((resolve) => p.page.once('dialog', (d) => {
            resolve(d.message());
            d.dismiss();
          }));
          await p.page.click('#accounts li:first-child .danger-link');
          assert.ok((await asked).startsWith(STRINGS['{account} hesabının bu bilgisayarla bağlantısı kaldırılsın mı?\n\nBu hesabın yazıcıları telefonunda görünmez olur ve bekleyen işleri iptal edilir. Bu bilgisayardaki diğer hesaplar etkilenmez. Tekrar kullanmak için yeniden eşleştirmen gerekir.']
              .ar.split('{account}')[0] + `\u2066${LONG_EMAIL}\u2069`));
          assert.deepEqual(await p.calls('unpair'), []);

          // Right to left, the note follows its address: it stands to the address's left.
          await p.emit(paired({lang: 'ar', accounts: [{...ACCOUNT_1, members: [paused]}]}));
          const sides = await p.page.$eval('#accounts .sub:last-child', (el) => {
            const span = el.querySelector('span[dir="ltr"]');
            const range = document.createRange();
            range.selectNodeContents(span.nextSibling);
            const address = span.getBoundingClientRect();
            // The note's part on the address's line (the rest may wrap onto the next).
            const beside = [...range.getClientRects()]
                .filter((r) => r.width > 0 && Math.abs(r.top - address.top) < 2);
            return {note: beside.map((r) => r.right), address: address.left};
          });
          assert.ok(sides.note.length > 0 && sides.note.every((x) => x <= sides.address + 1),
              JSON.stringify(sides));
          assert.equal(await shownOrder(p.page, '#accounts .sub:last-child span[dir="ltr"]'),
              'bo@example.com');
        }));

  test('long names wrap inside their rows; the remove link keeps one line', async () => {
    for (const width of WIDTHS) {
      await withPage({getState: {hold: true}, viewport: {width, height: 680}}, async (p) => {
        for (const lang of LANGS) {
          await p.reload();
          await p.emit(longPaired(lang));
          await p.page.waitForSelector('#view-paired:not([hidden])');
          await noSidewaysScroll(p, `${lang} at ${width}`);
          const links = await p.page.$$eval('#accounts .danger-link', (els) => els.map((el) => {
            const range = document.createRange();
            range.selectNodeContents(el);
            const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
            return tops.size;
          }));
          assert.deepEqual(links, [1, 1], `${lang} at ${width}: the remove link's lines`);
          // The pairing view with the long e-mail typed in.
          await p.page.click('#add-account');
          await p.page.click('[data-tab="account"]');
          await p.page.fill('#email', LONG_EMAIL);
          await noSidewaysScroll(p, `${lang} at ${width}, sign-in`);
        }
      });
    }
  });

  // Where each e-mail address of the account list breaks, from the characters' places on screen:
  // only after its "@" or a dot, unless a piece between them is alone wider than its room (then
  // the row's rule for long words holds inside it); a label's address breaks only where the next
  // piece does not fit beside what its line holds already.
  test('an e-mail address breaks only where it must, after its "@" or a dot', async () => {
    const emails = ['ana@example.com', 'muhasebe.departmani@example.com',
      'yazici.yonetimi.ankara@example.com', LONG_EMAIL,
      'info@tavrel-muhasebe-hizmetleri.example.com'];
    const accounts = emails.map((email, i) => ({...ACCOUNT_1, computer_id: `c-${i}`, email,
      members: i === 0 ? [LONG_EMAIL, 'bo@example.com (paused)'] : []}));
    for (const width of WIDTHS) {
      await withPage({getState: {hold: true}, viewport: {width, height: 680}}, async (p) => {
        for (const lang of LANGS) {
          await p.reload();
          await p.emit(paired({lang, accounts}));
          await p.page.waitForSelector('#view-paired:not([hidden])');
          await noSidewaysScroll(p, `${lang} at ${width}`);
          const found = await p.page.$$eval('#accounts span[dir="ltr"]', (els) => els.map((el) => {
            const text = el.textContent;
            // Width of a text in the address's own font, on one line.
            const natural = (value) => {
              const probe = document.createElement('span');
              probe.textContent = value;
              probe.style.cssText = 'position:absolute;visibility:hidden;white-space:nowrap';
              el.append(probe);
              const w = probe.getBoundingClientRect().width;
              probe.remove();
              return w;
            };
            const chars = [];
            const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
            while (walker.nextNode()) {
              const node = walker.currentNode;
              for (let i = 0; i < node.data.length; i++) {
                const range = document.createRange();
                range.setStart(node, i);
                range.setEnd(node, i + 1);
                const r = range.getClientRects()[0];
                chars.push({top: Math.round(r.top), left: r.left, right: r.right});
              }
            }
            const pieces = text.split(/(?<=[@.])(?=.)/);
            const pieceAt = (i) => {
              let end = 0;
              for (const piece of pieces) {
                end += piece.length;
                if (i < end) return piece;
              }
              return '';
            };
            const room = el.getBoundingClientRect().width;
            const label = el.parentElement.classList.contains('name');
            const bad = [];
            let lineStart = 0;
            for (let i = 1; i < text.length; i++) {
              if (chars[i].top === chars[i - 1].top) continue;
              const where = `${text.slice(0, i)} | ${text.slice(i)}`;
              const piece = pieceAt(i);
              if (!'@.'.includes(text[i - 1]) && natural(piece) <= room - 0.5) {
                bad.push(`inside a piece that fits: ${where}`);
              }
              const held = chars.slice(lineStart, i);
              const used = Math.max(...held.map((c) => c.right)) - Math.min(...held.map((c) => c.left));
              // (After a piece that broke inside, its box spans the row.)
              const wholeLine = lineStart === 0 || '@.'.includes(text[lineStart - 1]);
              if (label && wholeLine && '@.'.includes(text[i - 1]) &&
                  used + natural(piece) <= room - 0.5) {
                bad.push(`not needed: ${where} (${used} + ${natural(piece)} in ${room})`);
              }
              lineStart = i;
            }
            return {text, lines: new Set(chars.map((c) => c.top)).size, bad};
          }));
          const what = `${lang} at ${width}`;
          assert.equal(found.length, emails.length + 2, what);
          assert.deepEqual(found.flatMap((f) => f.bad), [], what);
          // The short one fits everywhere; the long ones do need more lines.
          assert.equal(found[0].lines, 1, `${what}: ${found[0].text}`);
          assert.ok(found.some((f) => f.lines > 1), what);
        }
      });
    }
  });

  // In the window's width a label keeps as many lines selected as it has unselected, so a label
  // that fits its third stays on one line; the track keeps its height from tab to tab.
  test('selecting a tab changes no label\'s lines and not the track\'s height', async () => {
    const lines = (p) => p.page.$$eval('.tabs button', (els) => els.map((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    }));
    for (const width of WIDTHS) {
      await withPage({getState: {hold: true}, viewport: {width, height: 680}}, async (p) => {
        for (const lang of LANGS) {
          await p.reload();
          await p.emit(snapshot({lang}));
          const seen = [];
          for (const tab of ['code', 'qr', 'account']) {
            await p.page.click(`[data-tab="${tab}"]`);
            seen.push({lines: await lines(p),
              height: (await p.page.locator('.tabs').boundingBox()).height});
          }
          const what = `${lang} at ${width}: ${JSON.stringify(seen)}`;
          assert.ok(seen.every((x) => x.height === seen[0].height), what);
          // At 400 px the Arabic code tab needs a few pixels more in bold than its third gives;
          // the track keeps its height all the same.
          if (width === 440) {
            assert.ok(seen.every((x) => x.lines.join() === seen[0].lines.join()), what);
          }
          if (width === 440 && (lang === 'tr' || lang === 'ar')) {
            assert.deepEqual(seen[0].lines, [1, 1, lang === 'tr' ? 1 : 2], what);
          }
        }
      });
    }
  });

  test('the QR box is drawn only while it holds a code', () =>
    withPage({getState: {ok: snapshot({lang: 'en'})}, rules: {start_reverse_pairing: {hold: true}}},
        async (p) => {
          await p.page.waitForSelector('#view-setup:not([hidden])');
          await p.page.click('[data-tab="qr"]');
          assert.equal(await p.page.locator('#qr').boundingBox(), null, 'while the start is pending');
          await p.emit(snapshot({lang: 'en', reverse: reverse('12345678')}));
          const box = await p.page.locator('#qr').boundingBox();
          assert.deepEqual([box.width, box.height], [216, 216]);
          await p.emit(snapshot({lang: 'en', notice: 'expired'}));
          assert.equal(await p.page.locator('#qr').boundingBox(), null, 'after expiry');
        }));

  test('a sign-in that re-pairs a listed account clears the password and ends adding', () =>
    withPage({getState: {ok: paired({lang: 'en'})}, rules: {sign_in_password: {hold: true}}},
        async (p) => {
          await p.page.waitForSelector('#view-paired:not([hidden])');
          for (const outcome of ['refused', 'paired']) {
            await p.page.click('#add-account');
            await p.page.click('[data-tab="account"]');
            await p.page.fill('#email', ACCOUNT_1.email);
            await p.page.fill('#password', 'hunter22');
            await p.page.click('#login');
            await waitForCall(p.page, 'sign_in_password', outcome === 'refused' ? 1 : 2);
            if (outcome === 'refused') {
              await p.release('sign_in_password', {err: 'Invalid login credentials'});
              await p.page.waitForSelector('#error:not([hidden])');
              // A refusal leaves the password for the user to correct, and the view as it is.
              assert.equal(await p.page.inputValue('#password'), 'hunter22');
              assert.equal(await p.visible('#view-setup'), true);
              await p.page.click('#cancel-add');
              continue;
            }
            // The agent sends the same one account again, then answers.
            await p.emit(paired({lang: 'en'}));
            assert.equal(await p.visible('#view-setup'), true);
            await p.release('sign_in_password', {ok: null});
            await p.page.waitForSelector('#view-paired:not([hidden])');
            assert.equal(await p.page.inputValue('#password'), '');
            assert.equal(await p.page.inputValue('#email'), ACCOUNT_1.email);
          }
        }));
});

describe('look', () => {
  const style = (p, selector, prop) =>
    p.page.$eval(selector, (el, pr) => getComputedStyle(el)[pr], prop);

  test('hidden wins, the dark tokens follow the system without a reload, the 520 px column', () =>
    withPage({getState: {ok: paired({notice: 'n'})}, viewport: {width: 1000, height: 700}},
        async (p) => {
          await p.page.waitForSelector('#view-paired:not([hidden])');
          assert.equal(await style(p, '#update', 'display'), 'none');
          assert.equal(await p.page.$eval('#update', (el) => {
            el.hidden = false;
            const d = getComputedStyle(el).display;
            el.hidden = true;
            return d;
          }), 'flex');
          assert.equal(await style(p, 'body', 'backgroundColor'), 'rgb(242, 243, 247)');
          const main = await p.page.locator('main').boundingBox();
          assert.deepEqual([main.width, main.x], [520, 240]);
          assert.equal(await style(p, '#autostart', 'marginLeft'), '0px');
          assert.notEqual(await p.page.locator('#autostart').boundingBox().then((b) => b.width), 484);

          await p.page.emulateMedia({colorScheme: 'dark'});
          for (const [selector, prop, want] of [
            ['body', 'backgroundColor', 'rgb(17, 19, 24)'],
            ['body', 'color', 'rgb(243, 244, 246)'],
            ['#accounts li', 'backgroundColor', 'rgb(27, 30, 37)'],
            ['#accounts .dot.ok', 'backgroundColor', 'rgb(22, 163, 74)'],
            ['#notice', 'color', 'rgb(146, 64, 14)'],
            ['#notice', 'backgroundColor', 'rgb(254, 243, 199)'],
            ['#add-account', 'backgroundColor', 'rgb(42, 46, 55)'],
            ['.qr', 'backgroundColor', 'rgb(255, 255, 255)'],
          ]) {
            assert.equal(await style(p, selector, prop), want, `${selector} ${prop}`);
          }
          await p.page.emulateMedia({colorScheme: 'light'});
          assert.equal(await style(p, 'body', 'backgroundColor'), 'rgb(242, 243, 247)');

          await p.page.setViewportSize({width: 440, height: 680});
          const narrow = await p.page.locator('main').boundingBox();
          assert.deepEqual([narrow.width, narrow.x], [440, 0]);
          assert.equal(await style(p, 'main', 'paddingLeft'), '18px');
        }));

  test('screenshots of every view, light and dark', async () => {
    const printers = [
      {name: 'HP_LaserJet_400', model: 'HP LaserJet 400 M401dn', state: 'printing',
        alerts: ['toner_low'], has_error: false},
      {name: 'Canon_G3010', model: 'Canon G3010 series', state: 'stopped',
        alerts: ['paper_jam', 'ink_low'], has_error: true},
    ];
    const jobs = [{id: 'j', title: 'Fatura-2024.pdf', printer: 'HP_LaserJet_400', phase: 'printing'},
      {id: 'k', title: null, printer: 'Canon_G3010', phase: 'transferring'}];
    const update = {platform: 'linux', version: '0.3.0', download_url: 'https://example.com/d',
      notes: null, min_supported: false};
    const full = {accounts: [ACCOUNT_1, ACCOUNT_2], printers, active_jobs: jobs, update};
    const notice = 'ana@example.com hesabı bu bilgisayardan kaldırıldı. Yeniden kullanmak için tekrar eşleştirin.';
    // Each view in each language, light and dark: <lang>-<view>-<scheme>.png.
    const shots = (lang) => [
      ['unconfigured', snapshot({lang, configured: false}), []],
      ['setup-code', snapshot({lang}), []],
      ['setup-qr', snapshot({lang, reverse: reverse('48213377')}), ['[data-tab="qr"]']],
      ['setup-qr-empty', snapshot({lang}), ['[data-tab="qr"]']],
      ['setup-account', snapshot({lang}), ['[data-tab="account"]']],
      ['paired', paired({lang, ...full, notice}), []],
      ['paired-long', longPaired(lang), []],
      ['adding', paired({lang}), ['#add-account']],
    ];
    for (const colorScheme of ['light', 'dark']) {
      await withPage({getState: {hold: true}, colorScheme}, async (p) => {
        for (const lang of LANGS) {
          for (const [name, s, clicks] of shots(lang)) {
            await p.reload();
            await p.emit(s);
            for (const click of clicks) await p.page.click(click);
            if (name === 'setup-code') await p.page.fill('#code', '482913');
            await p.page.screenshot({
              path: path.join(artefacts, `${lang}-${name}-${colorScheme}.png`), fullPage: true});
          }
        }
      });
    }
  });
});

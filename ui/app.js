// The page's one script: renders the agent's state snapshot, turns each user action into one of
// the agent's commands and translates the page once into the user's language. It keeps no state
// of the agent's: the last snapshot is the only truth.
//
// Every text that comes from the agent, the service, the phone or a printer is written with
// textContent, never as markup. The only markup the script inserts is the three compiled-in
// blocks of the translation table and the QR image that the agent draws.
'use strict';

const {invoke, listen} = window.__TAVREL__;

const ALERTS = {
  paper_out: 'Kağıt yok',
  paper_jam: 'Kağıt sıkıştı',
  toner_empty: 'Toner bitti',
  toner_low: 'Toner azaldı',
  ink_empty: 'Mürekkep bitti',
  ink_low: 'Mürekkep azaldı',
  supply_empty: 'Sarf malzemesi bitti',
  supply_low: 'Sarf malzemesi azaldı',
  door_open: 'Kapak açık',
  output_full: 'Çıktı tepsisi dolu',
  offline: 'Yazıcıya ulaşılamıyor',
  paused: 'Yazıcı duraklatıldı',
  error: 'Yazıcı hatası',
};

const STATES = {
  idle: 'Hazır',
  printing: 'Yazdırıyor',
  stopped: 'Durdu',
  offline: 'Çevrimdışı',
  unknown: 'Durum bilinmiyor',
};

const PHASES = {
  transferring: 'Bilgisayara aktarılıyor',
  sending: 'Yazıcıya gönderiliyor',
  printing: 'Yazdırılıyor',
};

const SEP = ' · ';

let STRINGS = {};
let stringsSettled = false;
let LANG = 'tr';
let translated = false;
let state = null;
let adding = false;
let knownAccounts = 0;
let eventsSeen = 0;

const has = (obj, key) => obj !== null && typeof obj === 'object' &&
    Object.prototype.hasOwnProperty.call(obj, key);
const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------------------------
// Texts

function t(text, values) {
  let out = text;
  if (LANG !== 'tr' && has(STRINGS, text)) {
    const entry = STRINGS[text];
    if (has(entry, LANG) && typeof entry[LANG] === 'string' && entry[LANG] !== '') {
      out = entry[LANG];
    }
  }
  // split/join rather than String.replace: a value such as "a$&b" must go in as it is.
  for (const [name, value] of Object.entries(values || {})) {
    out = out.split(`{${name}}`).join(String(value));
  }
  return out;
}

const collapse = (s) => s.replace(/\s+/g, ' ').trim();

function translatePage() {
  const root = document.documentElement;
  root.lang = LANG;
  root.dir = LANG === 'ar' ? 'rtl' : 'ltr';
  if (LANG === 'tr') return;

  for (const el of document.querySelectorAll('[data-i18n-html]')) {
    const key = collapse(el.innerHTML);
    const entry = has(STRINGS, key) ? STRINGS[key] : null;
    if (has(entry, LANG) && typeof entry[LANG] === 'string' && entry[LANG] !== '') {
      el.innerHTML = entry[LANG];  // the compiled-in table's markup, bold runs included
    }
  }

  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT, {
    acceptNode: (node) => node.parentElement.closest('[data-i18n-html], script, svg') ?
        NodeFilter.FILTER_REJECT :
        NodeFilter.FILTER_ACCEPT,
  });
  const nodes = [];
  while (walker.nextNode()) nodes.push(walker.currentNode);
  for (const node of nodes) {
    const key = collapse(node.data);
    if (key === '' || !has(STRINGS, key)) continue;
    const lead = node.data.match(/^\s*/)[0];
    const trail = node.data.slice(lead.length).match(/\s*$/)[0];
    node.data = lead + t(key) + trail;
  }

  for (const el of document.querySelectorAll('[placeholder], [title], [aria-label]')) {
    for (const attr of ['placeholder', 'title', 'aria-label']) {
      if (el.hasAttribute(attr)) el.setAttribute(attr, t(el.getAttribute(attr)));
    }
  }

  for (const chip of chips) chip.dataset.name = t(chip.dataset.name);
}

// ---------------------------------------------------------------------------------------------
// Small writers

function show(el, flag) {
  el.hidden = !flag;
}

function text(el, value) {
  el.textContent = value === undefined || value === null ? '' : String(value);
}

function line(tag, cls, value) {
  const el = document.createElement(tag);
  if (cls) el.className = cls;
  if (value !== undefined) text(el, value);
  return el;
}

// An e-mail address read left to right as one piece, also inside right-to-left text, where its
// dots, "@" and brackets would otherwise be moved around. It breaks only where it must, and then
// after its "@" or a dot: each piece up to one of them is a box of its own, which breaks inside
// only when it alone is wider than the row (there the row's rule for long words holds).
function address(value) {
  const el = document.createElement('span');
  el.dir = 'ltr';
  String(value).split(/(?<=[@.])(?=.)/).forEach((piece, i) => {
    if (i > 0) el.append(document.createElement('wbr'));
    el.append(line('span', 'addr-part', piece));
  });
  return el;
}

// A translated text whose {list} is filled with the members, joined by ", ". The agent writes a
// member as its address, perhaps with a note in the user's language ("a@b.c (paused)"): only the
// address is isolated, the note stays in the line's own direction.
function addressLine(cls, template, members) {
  const el = line('div', cls);
  const [before, ...rest] = template.split('{list}');
  el.append(before);
  if (rest.length === 0) return el;
  members.forEach((member, i) => {
    if (i > 0) el.append(', ');
    const value = String(member);
    const found = /[^\s@]+@[^\s@]+/.exec(value);
    if (!found) {
      el.append(value);
      return;
    }
    el.append(value.slice(0, found.index), address(found[0]),
        value.slice(found.index + found[0].length));
  });
  el.append(rest.join('{list}'));
  return el;
}

// Right-to-left text around a label in a plain-text dialog: the label is isolated with
// Unicode's own marks, as a span would do in the page.
const isolated = (value) => document.documentElement.dir === 'rtl' ? `\u2066${value}\u2069` : value;

const joinParts = (parts) => parts.filter((p) => typeof p === 'string' && p !== '').join(SEP);

const errorText = (e) => typeof e === 'string' ? e : (e && e.message) || String(e);

// The error line of the view that holds `el`: the pairing view's own, or the paired view's.
function errorLineFor(el) {
  return el && el.closest('#view-paired') ? $('paired-error') : $('error');
}

function setError(message, where) {
  const el = where || $('error');
  text(el, message);
  show(el, !!message);
  if (message && typeof el.scrollIntoView === 'function') el.scrollIntoView({block: 'nearest'});
}

function computerName() {
  const name = $('name').value.trim();
  return name === '' ? null : name;
}

async function run(button, action) {
  const where = errorLineFor(button);
  setError('', where);
  button.disabled = true;
  try {
    await action();
  } catch (e) {
    setError(errorText(e), where);
  } finally {
    button.disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Rendering

function renderAccounts(accounts) {
  const list = $('accounts');
  list.replaceChildren();
  for (const account of accounts) {
    const hasEmail = typeof account.email === 'string' && account.email !== '';
    const label = hasEmail ? account.email : account.computer_name;

    const info = line('div');
    const name = line('div', 'name');
    // A no-break space: a label too long for the row starts beside its dot and wraps inside.
    name.append(line('span', account.connected ? 'dot ok' : 'dot bad'), '\u00a0',
        hasEmail ? address(label) : label || '');
    info.append(name);

    let status;
    if (account.connected) status = t('Tavrel\'ya bağlı');
    else if (account.last_error) status = t('Bağlantı yok — tekrar deneniyor');
    else status = t('Bağlanıyor…');
    info.append(line('div', 'sub', joinParts([hasEmail ? account.computer_name : '', status])));

    if (Array.isArray(account.members) && account.members.length > 0) {
      info.append(addressLine('sub', t('Paylaşılan kişiler: {list}'), account.members));
    }

    const remove = line('button', 'danger-link', t('Hesabı kaldır'));
    remove.type = 'button';
    remove.addEventListener('click', () => {
      const question = t(
          '{account} hesabının bu bilgisayarla bağlantısı kaldırılsın mı?\n\nBu hesabın yazıcıları telefonunda görünmez olur ve bekleyen işleri iptal edilir. Bu bilgisayardaki diğer hesaplar etkilenmez. Tekrar kullanmak için yeniden eşleştirmen gerekir.',
          {account: isolated(label || '')});
      if (!window.confirm(question)) return;
      run(remove, () => invoke('unpair', {computerId: account.computer_id}));
    });

    const row = line('div', 'row');
    row.append(info, remove);
    const item = line('li');
    item.append(row);
    list.append(item);
  }
}

function renderPrinters(printers) {
  const list = $('printers');
  list.replaceChildren();
  if (printers.length === 0) {
    const item = line('li');
    item.append(line('div', 'sub',
        t('Bu bilgisayarda yazıcı bulunamadı. Yazıcıyı sisteme ekleyince burada görünür.')));
    list.append(item);
    return;
  }
  for (const printer of printers) {
    const item = line('li');
    item.append(line('div', 'name', printer.name));
    const stateLabel = has(STATES, printer.state) ? t(STATES[printer.state]) : '';
    item.append(line('div', 'sub', joinParts([printer.model, stateLabel])));
    for (const code of printer.alerts || []) {
      const label = has(ALERTS, code) ? t(ALERTS[code]) : String(code);
      const cls = String(code).endsWith('_low') ? 'warn' : 'problem';
      item.append(line('div', cls, `● ${label}`));
    }
    list.append(item);
  }
}

function renderJobs(jobs) {
  show($('jobs-wrap'), jobs.length > 0);
  const list = $('jobs');
  list.replaceChildren();
  for (const job of jobs) {
    const item = line('li');
    const title = typeof job.title === 'string' && job.title !== '' ? job.title : t('Belge');
    item.append(line('div', 'name', title));
    const phase = has(PHASES, job.phase) ? t(PHASES[job.phase]) : job.phase;
    item.append(line('div', 'sub', joinParts([job.printer, phase])));
    list.append(item);
  }
}

// The first run of eight digits, as two groups of four; everything else stays as it is.
const splitCode = (code) => String(code).replace(/\d{8}/, (m) => `${m.slice(0, 4)} ${m.slice(4)}`);

function renderQr(reverse) {
  const box = $('qr');
  if (reverse) {
    // Parsed as an SVG document rather than set as markup: the agent's image starts with an
    // XML declaration, and anything that is not an SVG image is left out.
    const doc = new DOMParser().parseFromString(String(reverse.qr_svg || ''), 'image/svg+xml');
    const svg = doc.documentElement;
    if (svg && svg.namespaceURI === 'http://www.w3.org/2000/svg' && svg.localName === 'svg') {
      box.replaceChildren(document.importNode(svg, true));
    } else {
      box.replaceChildren();
    }
    text($('qr-code'), splitCode(reverse.code));
  } else {
    box.replaceChildren();
    text($('qr-code'), '');
  }
  show($('qr-wait'), !!reverse);
}

function render(s) {
  state = s;

  // The one translation waits for the table: a snapshot that arrives first is drawn in
  // Turkish and drawn again, translated, once the table has settled.
  if (!translated && s.lang && stringsSettled) {
    translated = true;
    LANG = s.lang;
    translatePage();
  }

  const accounts = s.accounts || [];
  if (accounts.length > knownAccounts) {
    adding = false;
    // An account has just been added: its password must not stay in the page.
    $('password').value = '';
  }
  knownAccounts = accounts.length;
  if (!s.paired) adding = false;

  text($('version'), `Tavrel Agent ${s.version}`);

  const notice = $('notice');
  const hasNotice = typeof s.notice === 'string' && s.notice !== '';
  text(notice, hasNotice ? s.notice : '');
  show(notice, hasNotice);

  const setupShows = s.configured && (!s.paired || adding);
  show($('view-unconfigured'), !s.configured);
  show($('view-setup'), setupShows);
  show($('view-paired'), s.configured && s.paired && !adding);

  show($('lead-first'), !s.paired);
  show($('lead-add'), s.paired);
  show($('cancel-add'), s.paired);

  const dot = $('dot');
  show(dot, s.paired);
  dot.className = s.connected ? 'dot ok' : 'dot bad';

  const subtitle = $('subtitle');
  if (s.paired) {
    if (!s.connected) text(subtitle, t('Bağlanıyor…'));
    else if (accounts.length > 1) text(subtitle, t('Bağlı · {count} hesap', {count: accounts.length}));
    else text(subtitle, t('Bağlı · telefondan gelen işleri bekliyor'));
    renderAccounts(accounts);
    renderPrinters(s.printers || []);
    renderJobs(s.active_jobs || []);
    $('autostart').checked = !!s.autostart;
    show($('update'), !!s.update);
  } else {
    text(subtitle, t('Telefonundan bu bilgisayara yazdır'));
  }

  if (setupShows) renderQr(s.reverse);
}

// ---------------------------------------------------------------------------------------------
// Tabs and handlers

const tabButtons = [...document.querySelectorAll('.tabs button')];
const chips = [...document.querySelectorAll('#chips button')];

function selectTab(name) {
  for (const button of tabButtons) button.classList.toggle('active', button.dataset.tab === name);
  for (const pane of ['code', 'qr', 'account']) show($(`tab-${pane}`), pane === name);
  setError('');
  if (name === 'qr') {
    if (!state || !state.reverse) {
      invoke('start_reverse_pairing').catch((e) => setError(errorText(e)));
    }
  } else if (state && state.reverse) {
    invoke('stop_reverse_pairing').catch(() => {});
  }
}

// A pairing command resolves once the account is stored. Signing in again with an account that
// is already listed adds none, so the count of accounts cannot tell: the success itself ends
// the adding mode and takes the password out of the page.
function signedIn() {
  $('password').value = '';
  if (adding) {
    adding = false;
    if (state) render(state);
  }
}

function formatCode(value) {
  const digits = value.replace(/[^0-9]/g, '').slice(0, 6);
  return digits.length > 3 ? `${digits.slice(0, 3)} ${digits.slice(3)}` : digits;
}

function bind() {
  for (const button of tabButtons) {
    button.addEventListener('click', () => selectTab(button.dataset.tab));
  }

  for (const chip of chips) {
    chip.addEventListener('click', () => {
      $('name').value = chip.dataset.name;
      for (const other of chips) other.classList.toggle('on', other === chip);
    });
  }

  const code = $('code');
  code.addEventListener('input', () => {
    const formatted = formatCode(code.value);
    if (formatted !== code.value) code.value = formatted;
  });

  const pair = $('pair');
  pair.addEventListener('click', () => run(pair, () =>
      invoke('pair_with_code', {code: code.value, name: computerName()}).then(signedIn)));

  const qrStart = $('qr-start');
  qrStart.addEventListener('click', () => run(qrStart, () => invoke('start_reverse_pairing')));

  for (const provider of ['apple', 'google']) {
    const button = $(provider);
    button.addEventListener('click', () => run(button, () =>
        invoke('sign_in_oauth', {provider, name: computerName()}).then(signedIn)));
  }

  const login = $('login');
  login.addEventListener('click', () => run(login, () => invoke('sign_in_password', {
    email: $('email').value,
    password: $('password').value,
    name: computerName(),
  }).then(signedIn)));

  const refresh = $('refresh-printers');
  refresh.addEventListener('click', () => run(refresh, () => invoke('refresh_printers')));

  const autostart = $('autostart');
  autostart.addEventListener('change', () => {
    const where = errorLineFor(autostart);
    setError('', where);
    invoke('set_autostart', {enabled: autostart.checked}).catch((e) => {
      // The box must not claim a state the system does not have.
      autostart.checked = !!(state && state.autostart);
      setError(errorText(e), where);
    });
  });

  $('add-account').addEventListener('click', () => {
    adding = true;
    setError('');
    setError('', $('paired-error'));
    selectTab('code');
    if (state) render(state);
  });

  $('cancel-add').addEventListener('click', () => {
    adding = false;
    if (state && state.reverse) invoke('stop_reverse_pairing').catch(() => {});
    if (state) render(state);
  });

  $('update-open').addEventListener('click', () => {
    if (state && state.update) {
      invoke('open_url', {url: state.update.download_url}).catch(() => {});
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Start

const stringsLoaded = fetch('strings.json')
    .then((reply) => reply.ok ? reply.json() : {})
    .then((table) => {
      if (table && typeof table === 'object' && !Array.isArray(table)) STRINGS = table;
    })
    .catch(() => {});

bind();

listen('state', (event) => {
  eventsSeen += 1;
  render(event.payload);
});

stringsLoaded.then(() => {
  stringsSettled = true;
  if (state) render(state);
  // A reply that comes back after a newer "state" event must not draw the older state over it.
  const seenAtCall = eventsSeen;
  invoke('get_state').then((s) => {
    if (eventsSeen === seenAtCall) render(s);
  }, () => {});
});

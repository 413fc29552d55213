// The vesk-web page: the list of recordings and the player.  The player
// takes the same keys as vesk-play: space or p pause, . step, { and } halve
// and double the speed (1/16 to 16), DEL resets it, digits and ":" type a
// time and G goes to it (G alone goes to the end).
import { Terminal } from '@xterm/xterm';

const SPEED_MIN = 1 / 16;
const SPEED_MAX = 16;
const PAGE_SIZE = 50;
const QUEUE_HIGH = 20000;       // events buffered before the stream is read on
const WRITE_BATCH = 1 << 20;    // bytes written to the terminal per turn while seeking
const PENDING_MAX = 4;          // writes the terminal may have queued, unparsed

const $ = (id) => document.getElementById(id);

function fmtDuration(ms) {
  if (ms == null || ms < 0) return '';
  const s = Math.floor(ms / 1000);
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = s % 60;
  const mm = h > 0 ? String(m).padStart(2, '0') : String(m);
  return (h > 0 ? h + ':' : '') + mm + ':' + String(sec).padStart(2, '0');
}

function fmtBytes(n) {
  if (n == null) return '—';
  if (n < 1024) return n + ' B';
  if (n < 1 << 20) return (n / 1024).toFixed(1) + ' KiB';
  if (n < 1 << 30) return (n / (1 << 20)).toFixed(1) + ' MiB';
  return (n / (1 << 30)).toFixed(2) + ' GiB';
}

function fmtTime(iso) {
  return iso ? iso.replace('T', ' ').replace(/\.\d+Z$/, '') : '';
}

// A datetime-local value (taken as UTC, as the list shows times) in ms.
function parseLocal(value) {
  if (!value) return null;
  const ms = Date.parse(value + (value.length === 16 ? ':00' : '') + 'Z');
  return Number.isNaN(ms) ? null : ms;
}

function toLocal(ms) {
  return new Date(ms).toISOString().slice(0, 19);
}

// "1:02:03", "62:03", "3723" or with a fraction, as vesk-play reads them.
function parseTimeString(text) {
  const t = text.trim();
  if (t === '') return 0;
  const m = /^(\d+)(?::(\d+))?(?::(\d+))?(?:\.(\d{1,9}))?$/.exec(t);
  if (!m) return null;
  const parts = [m[1], m[2], m[3]].filter((x) => x !== undefined).map(Number);
  let secs = 0;
  for (const p of parts) secs = secs * 60 + p;
  const frac = m[4] ? Number('0.' + m[4]) : 0;
  return Math.floor((secs + frac) * 1000);
}

async function errorText(res) {
  try {
    const body = await res.json();
    if (body && body.error) return body.error + ' (HTTP ' + res.status + ')';
  } catch (e) { /* not JSON */ }
  return 'The server answered HTTP ' + res.status;
}

function base64Bytes(text) {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// ---- the list ----

const list = { page: 0, total: 0 };

function listParams() {
  const p = new URLSearchParams();
  const host = $('f-host').value.trim(), user = $('f-user').value.trim();
  if (host) p.set('host', host);
  if (user) p.set('user', user);
  const from = parseLocal($('f-from').value), to = parseLocal($('f-to').value);
  if (from != null) p.set('from', String(from));
  if (to != null) p.set('to', String(to));
  return p;
}

async function loadList() {
  const p = listParams();
  p.set('page', String(list.page));
  p.set('size', String(PAGE_SIZE));
  const status = $('list-status');
  status.textContent = 'Loading…';
  status.className = 'status';
  const body = $('recordings').tBodies[0];
  let data;
  try {
    const res = await fetch('api/recordings?' + p.toString());
    if (!res.ok) throw new Error(await errorText(res));
    data = await res.json();
  } catch (e) {
    body.replaceChildren();
    status.textContent = 'Cannot list recordings: ' + e.message;
    status.className = 'error';
    return;
  }
  list.total = data.total;
  body.replaceChildren(...data.rows.map((r) => {
    const tr = document.createElement('tr');
    tr.dataset.key = r.key;
    const cells = [fmtTime(r.start_text), fmtTime(r.end_text), fmtDuration(r.duration), r.host,
      r.user, r.term, fmtBytes(r.out_bytes), String(r.messages)];
    cells.forEach((text, i) => {
      const td = document.createElement('td');
      td.textContent = text;
      if (i === 2 || i >= 6) td.className = 'num';
      tr.appendChild(td);
    });
    tr.addEventListener('click', () => { location.hash = '#/play/' + encodeURIComponent(r.key); });
    return tr;
  }));
  const pages = Math.max(1, Math.ceil(data.total / PAGE_SIZE));
  status.textContent = data.total === 0 ? 'No recordings match.' :
    data.total + (data.total === 1 ? ' recording' : ' recordings');
  $('page-info').textContent = 'Page ' + (list.page + 1) + ' of ' + pages;
  $('prev').disabled = list.page === 0;
  $('next').disabled = list.page + 1 >= pages;
}

// ---- the player ----

class Player {
  constructor(key, row) {
    this.key = key;
    this.row = row;
    this.duration = row.duration;
    this.speed = 1;
    this.paused = false;
    this.ended = false;     // the stream's end was played
    this.error = null;
    this.t = 0;             // recording time reached, ms
    this.wallBase = performance.now();
    this.target = 0;        // events before this are written at once (seeking)
    this.seeking = false;
    this.queue = [];
    this.head = 0;
    this.step = false;
    this.typed = null;      // the time being typed for G
    this.showInput = $('c-input').checked;
    this.streamDone = false;
    this.generation = 0;
    this.timer = null;
    this.wake = null;       // resolves when the queue has room again
    this.pending = 0;       // terminal operations queued behind its parser
    this.term = new Terminal({ cols: 80, rows: 24, scrollback: 1000, disableStdin: true,
      cursorBlink: false, convertEol: false, fontSize: 14,
      fontFamily: 'DejaVu Sans Mono, Liberation Mono, monospace' });
    this.term.open($('terminal'));
    this.open(0);
  }

  destroy() {
    this.generation++;
    if (this.abort) this.abort.abort();
    clearTimeout(this.timer);
    this.term.dispose();
  }

  // (Re)opens the event stream so that playback continues at fromMs.
  open(fromMs) {
    this.generation++;
    const gen = this.generation;
    if (this.abort) this.abort.abort();
    this.abort = new AbortController();
    this.queue = [];
    this.head = 0;
    this.streamDone = false;
    this.ended = false;
    this.error = null;
    $('play-error').hidden = true;
    this.target = fromMs;
    this.seeking = fromMs > 0;
    this.t = 0;
    this.termDo('', () => this.term.reset());
    $('input-log').textContent = '';
    const q = new URLSearchParams({ from: String(fromMs) });
    if (this.showInput) q.set('input', '1');
    this.read(gen, 'api/recordings/' + encodeURIComponent(this.key) + '/events?' + q.toString());
    this.schedule(0);
  }

  async read(gen, url) {
    let res;
    try {
      res = await fetch(url, { signal: this.abort.signal });
    } catch (e) {
      if (gen === this.generation) this.fail('Cannot reach the server: ' + e.message);
      return;
    }
    if (!res.ok) {
      const text = await errorText(res);
      if (gen === this.generation) this.fail(text);
      return;
    }
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let rest = '';
    try {
      for (;;) {
        while (this.queue.length - this.head > QUEUE_HIGH && gen === this.generation) {
          await new Promise((resolve) => { this.wake = resolve; });
        }
        if (gen !== this.generation) { reader.cancel(); return; }
        const { value, done } = await reader.read();
        if (gen !== this.generation) return;
        if (done) break;
        rest += decoder.decode(value, { stream: true });
        const lines = rest.split('\n');
        rest = lines.pop();
        for (const line of lines) if (line) this.queue.push(JSON.parse(line));
        this.schedule(0);
      }
    } catch (e) {
      if (gen !== this.generation) return;
      // The connection broke (the server drops a stream that was not read
      // for long, say, while paused): open it again where playback is.
      if (!this.ended && !this.error) { this.open(this.t); }
      return;
    }
    this.streamDone = true;
    this.schedule(0);
  }

  // The terminal parses what is written later, in turns of its own; resets
  // and resizes go through the same queue so that they happen between the
  // right bytes, and the player waits while much is queued.
  termDo(data, then) {
    this.pending++;
    this.term.write(data, () => {
      if (then) then();
      this.pending--;
      if (this.pending < PENDING_MAX) this.schedule(0);
    });
  }

  idle() { return this.pending === 0; }

  fail(text) {
    this.error = text;
    const box = $('play-error');
    box.textContent = 'Playback stopped: ' + text;
    box.hidden = false;
    this.updateControls();
  }

  schedule(ms) {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.tick(), ms);
  }

  // The recording time the clock has reached now.
  clock(now) {
    if (this.paused) return this.t;
    return this.t + (now - this.wallBase) * this.speed;
  }

  tick() {
    const now = performance.now();
    let due = this.clock(now);
    const out = [];
    let outBytes = 0;
    const flush = () => {
      if (out.length === 0) return;
      const all = new Uint8Array(outBytes);
      let at = 0;
      for (const b of out) { all.set(b, at); at += b.length; }
      this.termDo(all);
      out.length = 0;
      outBytes = 0;
    };
    if (this.pending >= PENDING_MAX) return;  // the terminal's callback schedules again
    while (this.head < this.queue.length && !this.error && outBytes < WRITE_BATCH) {
      const ev = this.queue[this.head];
      const seeking = this.seeking && ev.t < this.target;
      if (this.seeking && !seeking) {
        // The seek target is reached: play on from it.
        this.seeking = false;
        this.t = this.target;
        this.wallBase = now;
        due = this.clock(now);
      }
      if (!seeking && !this.step && (this.paused || ev.t > due)) break;
      this.head++;
      if (ev.k !== undefined) {
        flush();
        this.termDo('', () => { this.term.reset(); this.term.resize(ev.w[0], ev.w[1]); });
        const b = base64Bytes(ev.k);
        out.push(b); outBytes += b.length;
      } else if (ev.w !== undefined) {
        flush();
        this.termDo('', () => this.term.resize(ev.w[0], ev.w[1]));
      } else if (ev.o !== undefined) {
        const b = base64Bytes(ev.o);
        out.push(b); outBytes += b.length;
        if (this.step && !seeking) {
          this.step = false;
          this.t = Math.max(this.t, ev.t);
          this.wallBase = now;
          due = this.clock(now);
        }
      } else if (ev.i !== undefined) {
        const log = $('input-log');
        log.hidden = false;
        log.textContent += new TextDecoder().decode(base64Bytes(ev.i))
          .replace(/\r/g, '\u23ce\n').replace(/[\x00-\x08\x0b-\x1f\x7f]/g,
            (c) => '^' + String.fromCharCode(c.charCodeAt(0) ^ 64));
      } else if (ev.error !== undefined) {
        flush();
        this.fail(ev.error);
      } else if (ev.end) {
        this.ended = true;
        this.duration = Math.max(this.duration, ev.t);
      }
      if (seeking) this.t = Math.max(this.t, ev.t);
    }
    const busy = outBytes >= WRITE_BATCH;
    flush();
    if (this.head > 4096) {
      this.queue = this.queue.slice(this.head);
      this.head = 0;
    }
    if (this.wake && this.queue.length - this.head <= QUEUE_HIGH / 2) {
      const w = this.wake; this.wake = null; w();
    }
    if (this.seeking && this.streamDone && this.head >= this.queue.length) {
      // Sought past the end: the end is where playback stands.
      this.seeking = false;
      this.wallBase = now;
    } else if (!this.paused && !this.seeking) {
      // The clock runs on, but never past the next event not yet here.
      this.t = this.nextT(Math.max(this.t, due));
      this.wallBase = now;
    }
    this.updateControls();
    if (this.error || (this.ended && this.head >= this.queue.length)) return;
    if (this.head < this.queue.length) {
      const ev = this.queue[this.head];
      if (this.seeking || this.step || busy) { this.schedule(0); return; }
      if (!this.paused) {
        this.schedule(Math.min(1000, Math.max(0, (ev.t - this.t) / this.speed)));
      }
      return;
    }
    if (!this.paused) this.schedule(100);
  }

  // The clock may not run past the next event not yet played.
  nextT(due) {
    if (this.head < this.queue.length) return Math.min(due, this.queue[this.head].t);
    return this.streamDone ? Math.min(due, this.duration) : due;
  }

  updateControls() {
    $('c-play').textContent = this.paused ? 'Play' : 'Pause';
    $('c-speed').textContent = this.speedText();
    $('c-time').textContent = fmtDuration(this.t);
    $('c-total').textContent = fmtDuration(this.duration);
    const seek = $('c-seek');
    seek.max = String(this.duration);
    if (!this.dragging) seek.value = String(Math.min(this.t, this.duration));
    document.body.dataset.state = this.error ? 'error' :
      (this.ended && this.head >= this.queue.length) ? 'ended' : this.paused ? 'paused' : 'playing';
  }

  speedText() {
    return this.speed >= 1 ? this.speed + '×' : '1/' + Math.round(1 / this.speed) + '×';
  }

  togglePause() {
    if (this.paused) {
      this.paused = false;
      this.wallBase = performance.now();
    } else {
      this.t = this.clock(performance.now());
      this.t = this.nextT(this.t);
      this.paused = true;
    }
    this.schedule(0);
  }

  scaleSpeed(factor) {
    const s = this.speed * factor;
    if (s < SPEED_MIN || s > SPEED_MAX) return;
    this.t = this.nextT(this.clock(performance.now()));
    this.wallBase = performance.now();
    this.speed = s;
    this.schedule(0);
  }

  resetSpeed() { this.scaleSpeed(1 / this.speed); }

  stepOnce() { this.step = true; this.schedule(0); }

  seek(ms) {
    const t = Math.max(0, Math.floor(ms));
    this.open(t);
  }

  // The keys of vesk-play.
  onKey(ch) {
    if ((ch >= '0' && ch <= '9') || ch === ':') {
      this.typed = (this.typed || '') + ch;
      return true;
    }
    if (ch === 'G') {
      if (this.typed !== null) {
        const t = parseTimeString(this.typed);
        this.typed = null;
        if (t !== null && t > this.t) this.seek(t);
      } else {
        this.seek(Number.MAX_SAFE_INTEGER);
      }
      return true;
    }
    this.typed = null;
    switch (ch) {
      case ' ': case 'p': this.togglePause(); return true;
      case '.': this.stepOnce(); return true;
      case '{': this.scaleSpeed(0.5); return true;
      case '}': this.scaleSpeed(2); return true;
      case 'Delete': case 'Backspace': this.resetSpeed(); return true;
      case 'q': location.hash = '#'; return true;
      default: return false;
    }
  }

  // The terminal as tests compare it: each row's characters with their
  // colours and attributes, the cursor, the modes, the buffer shown and the
  // main buffer's rows.
  terminalState() {
    const cell = this.term.buffer.active.getNullCell();
    const dump = (buf) => {
      const rows = [];
      for (let i = 0; i < this.term.rows; i++) {
        const line = buf.getLine(buf.viewportY + i);
        let text = '', look = '';
        for (let x = 0; line && x < this.term.cols; x++) {
          line.getCell(x, cell);
          const l = [cell.getFgColorMode(), cell.getFgColor(), cell.getBgColorMode(),
            cell.getBgColor(), cell.isBold(), cell.isItalic(), cell.isUnderline(),
            cell.isInverse()].join(',');
          if (l !== look) { text += '{' + l + '}'; look = l; }
          text += cell.getChars() || (cell.getWidth() ? ' ' : '');
        }
        rows.push(text);
      }
      return rows;
    };
    const b = this.term.buffer, m = this.term.modes;
    return { buffer: b.active.type, cursor: [b.active.cursorX, b.active.cursorY],
      modes: { insert: m.insertMode, origin: m.originMode, wraparound: m.wraparoundMode },
      rows: dump(b.active), main: dump(b.normal) };
  }

  screenText() {
    const buf = this.term.buffer.active;
    const lines = [];
    for (let i = 0; i < this.term.rows; i++) {
      const line = buf.getLine(buf.viewportY + i);
      lines.push(line ? line.translateToString(true).replace(/ +$/, '') : '');
    }
    while (lines.length && lines[lines.length - 1] === '') lines.pop();
    return lines.join('\n');
  }
}

let player = null;

async function showPlayer(key) {
  $('list-view').hidden = true;
  $('play-view').hidden = false;
  $('play-error').hidden = true;
  $('play-info').textContent = 'Loading…';
  $('where').textContent = '';
  let row;
  try {
    const res = await fetch('api/recordings/' + encodeURIComponent(key));
    if (!res.ok) throw new Error(await errorText(res));
    row = await res.json();
  } catch (e) {
    $('play-info').textContent = '';
    const box = $('play-error');
    box.textContent = 'Cannot open the recording: ' + e.message;
    box.hidden = false;
    document.body.dataset.state = 'error';
    return;
  }
  $('where').textContent = '› ' + row.user + '@' + row.host;
  $('play-info').textContent = row.user + '@' + row.host + ', ' + fmtTime(row.start_text) +
    ' UTC, ' + fmtDuration(row.duration) + ', terminal ' + (row.term || 'unknown') +
    ', recording ' + row.key;
  player = new Player(key, row);
}

function route() {
  if (player) { player.destroy(); player = null; }
  const m = /^#\/play\/(.+)$/.exec(location.hash);
  if (m) {
    showPlayer(decodeURIComponent(m[1]));
    return;
  }
  $('play-view').hidden = true;
  $('list-view').hidden = false;
  $('where').textContent = '';
  document.body.dataset.state = 'list';
  loadList();
}

function setUp() {
  $('filters').addEventListener('submit', (e) => { e.preventDefault(); list.page = 0; loadList(); });
  $('f-clear').addEventListener('click', () => {
    for (const id of ['f-host', 'f-user', 'f-from', 'f-to']) $(id).value = '';
    list.page = 0;
    loadList();
  });
  $('prev').addEventListener('click', () => { if (list.page > 0) { list.page--; loadList(); } });
  $('next').addEventListener('click', () => { list.page++; loadList(); });
  $('c-play').addEventListener('click', () => player && player.togglePause());
  $('c-step').addEventListener('click', () => player && player.stepOnce());
  $('c-slower').addEventListener('click', () => player && player.scaleSpeed(0.5));
  $('c-faster').addEventListener('click', () => player && player.scaleSpeed(2));
  const seek = $('c-seek');
  seek.addEventListener('input', () => { if (player) player.dragging = true; });
  seek.addEventListener('change', () => {
    if (!player) return;
    player.dragging = false;
    player.seek(Number(seek.value));
  });
  $('c-goto-form').addEventListener('submit', (e) => {
    e.preventDefault();
    if (!player) return;
    const t = parseTimeString($('c-goto').value);
    if (t === null) {
      const box = $('play-error');
      box.textContent = 'Not a time: "' + $('c-goto').value + '" (use h:mm:ss, mm:ss or seconds)';
      box.hidden = false;
      return;
    }
    player.seek(t);
  });
  $('c-input').addEventListener('change', () => {
    if (!player) return;
    player.showInput = $('c-input').checked;
    $('input-log').hidden = !player.showInput;
    player.open(player.t);
  });
  document.addEventListener('keydown', (e) => {
    if (!player || e.ctrlKey || e.metaKey || e.altKey) return;
    const tag = e.target && e.target.tagName;
    if (tag === 'INPUT' && e.target.type !== 'checkbox' && e.target.type !== 'range') return;
    if (player.onKey(e.key)) e.preventDefault();
  });
  window.addEventListener('hashchange', route);
  route();
}

// For tests and the curious: the player's state and its screen text.
window.vesk = {
  state: () => player ? { t: player.t, duration: player.duration, paused: player.paused,
    speed: player.speed,
    ended: player.ended && player.head >= player.queue.length && player.idle(),
    error: player.error, cols: player.term.cols, rows: player.term.rows } : null,
  screen: () => player ? player.screenText() : null,
  terminal: () => player ? player.terminalState() : null,
  list: () => [...document.querySelectorAll('#recordings tbody tr')].map((tr) => tr.dataset.key),
};

setUp();

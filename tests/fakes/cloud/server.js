'use strict';
// Stand-in hosted service for the tests: the REST API under /api/v1, the device login, the
// launch-token exchange, presigned object URLs to itself and the agent WebSocket channel,
// over real http, https and ws sockets. Tests steer it through /_test/ (see README.md).
//
//   node server.js --dir DIR
//
// DIR holds the certificates made by scripts/testenv-cloud (ca.pem, server.pem,
// server-key.pem, self.pem, self-key.pem, wrong.pem, wrong-key.pem); the server listens on
// free loopback ports and writes DIR/listeners.json once every listener is up.
//
// Every path may be prefixed with /t/NAME: each NAME is an account of its own (state,
// faults, request log, channel), so test processes running at the same time never share
// state. Paths without the prefix use the account "default".

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const dirIndex = args.indexOf('--dir');
if (dirIndex < 0 || !args[dirIndex + 1]) {
  console.error('usage: node server.js --dir DIR');
  process.exit(2);
}
const DIR = path.resolve(args[dirIndex + 1]);
const BLOB_DIR = path.join(DIR, 'blobs');
fs.mkdirSync(BLOB_DIR, { recursive: true, mode: 0o700 });

const SIGNING_SECRET = crypto.randomBytes(32);
const JSON_LIMIT = 64 << 20;
const LOG_BODY_LIMIT = 256 << 10;
const WS_LOG_LIMIT = 1 << 20;

// ---- small helpers ----

function rand(n) {
  return crypto.randomBytes(n).toString('hex');
}

let idCounter = 0;
function newID(prefix) {
  idCounter += 1;
  return `${prefix}_${idCounter.toString(36)}${rand(4)}`;
}

function nowSec() {
  return Math.floor(Date.now() / 1000);
}

// RFC 3339 in UTC, whole seconds.
function stamp(ms) {
  return new Date(ms === undefined ? Date.now() : ms).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

function humanSize(n) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return i === 0 ? `${n} B` : `${v.toFixed(1)} ${units[i]}`;
}

function sign(tenant, op, key, sid, exp) {
  return crypto
    .createHmac('sha256', SIGNING_SECRET)
    .update(`${tenant}\n${op}\n${key}\n${sid}\n${exp}`)
    .digest('hex');
}

function timingEqual(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

function escapeHTML(s) {
  return String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function pick(obj, keys) {
  const out = {};
  for (const k of keys) if (obj[k] !== undefined) out[k] = obj[k];
  return out;
}

// ---- accounts ----

const tenants = new Map();

function defaultSettings() {
  return {
    token_ttl: 3600,
    presign_ttl: 900,
    auth_enabled: true,
    auth_config: {},
    device_expires_in: 600,
    device_interval: 1,
    analysis: {
      pending: 2,
      outcome: 'completed',
      error_message: '',
      model: 'stand-in-model',
      version: 1,
      columns: null,
      sanitize_query: null,
    },
    answer_pings: true,
    upgrade: { mode: 'accept', status: 503, count: -1 },
  };
}

function makeTenant(name) {
  const created = stamp();
  const org = {
    id: newID('org'),
    name: 'Stand-in Org',
    slug: 'stand-in-org',
    plan: 'team',
    created_at: created,
    updated_at: created,
  };
  const user = {
    id: newID('usr'),
    email: 'dev@example.com',
    name: 'Dev User',
    created_at: created,
  };
  const t = {
    name,
    clientID: `pevrax-cli-${name}`,
    org,
    user,
    role: 'owner',
    members: [
      {
        user_id: user.id,
        org_id: org.id,
        role: 'owner',
        user: { id: user.id, email: user.email, name: user.name },
        joined_at: created,
      },
    ],
    apiKeys: [],
    agents: [],
    targets: [],
    snapshots: [],
    storageProfiles: [],
    sso: { enabled: false, provider: '', issuer: '' },
    ssoGroups: [],
    devices: [],
    launchTokens: new Map(),
    accessTokens: new Map(),
    refreshTokens: new Map(),
    analyses: [],
    faults: [],
    nextUpload: [],
    nextDownload: [],
    log: [],
    logSeq: 0,
    settings: defaultSettings(),
    ws: { conns: [], events: [], seq: 0, waiters: [], stalled: [] },
  };
  t.primaryKey = addAPIKey(t, 'test key', user.id);
  return t;
}

function addAPIKey(t, name, userID, permissions) {
  const key = `pvx_${rand(20)}`;
  const rec = {
    id: newID('key'),
    org_id: t.org.id,
    user_id: userID || undefined,
    name,
    key_prefix: key.slice(0, 12),
    permissions: permissions && permissions.length ? permissions : ['agent'],
    last_used_at: undefined,
    expires_at: undefined,
    created_at: stamp(),
  };
  t.apiKeys.push({ rec, key, agentID: '' });
  return key;
}

function dropTenant(t) {
  for (const c of t.ws.conns) {
    if (c.ws) c.ws.terminate();
  }
  for (const s of t.ws.stalled) s.destroy();
  for (const w of [...t.ws.waiters]) w.finish(null);
  fs.rmSync(path.join(BLOB_DIR, safeName(t.name)), { recursive: true, force: true });
}

function safeName(name) {
  return crypto.createHash('sha256').update(name).digest('hex').slice(0, 32);
}

tenants.set('default', makeTenant('default'));

// ---- routing of a request to an account ----

// Splits /t/NAME/rest into the account name and the rest; other paths go to "default".
function splitTenant(rawPath) {
  const m = /^\/t\/([A-Za-z0-9._-]{1,100})(\/.*)?$/.exec(rawPath);
  if (m) return { name: m[1], prefix: `/t/${m[1]}`, rest: m[2] || '/' };
  return { name: 'default', prefix: '', rest: rawPath };
}

function baseURL(req, listener, prefix) {
  return `${listener.proto}://${req.headers.host || `127.0.0.1:${listener.port}`}${prefix}`;
}

// ---- answers ----

function envelope(data, error) {
  const body = {};
  if (data !== undefined && data !== null) body.data = data;
  if (error) body.error = error;
  return body;
}

// Writes a whole answer; ctx.fault may cut it after some bytes.
function sendRaw(ctx, status, headers, body) {
  const { res } = ctx;
  const buf = Buffer.isBuffer(body) ? body : Buffer.from(body || '');
  ctx.status = status;
  const h = Object.assign({}, headers);
  if (status !== 204 && status !== 304) h['Content-Length'] = buf.length;
  res.writeHead(status, h);
  if (ctx.cut !== undefined && ctx.cut < buf.length) {
    res.write(buf.subarray(0, ctx.cut), () => res.destroy());
    ctx.status = `${status} cut at ${ctx.cut}`;
    return;
  }
  if (status === 204) res.end();
  else res.end(buf);
}

function sendJSON(ctx, status, obj) {
  sendRaw(ctx, status, { 'Content-Type': 'application/json' }, JSON.stringify(obj));
}

function ok(ctx, data, status) {
  sendJSON(ctx, status || 200, envelope(data));
}

function fail(ctx, status, message) {
  sendJSON(ctx, status, envelope(undefined, message));
}

function noContent(ctx) {
  sendRaw(ctx, 204, {}, '');
}

function sendHTML(ctx, status, title, inner) {
  sendRaw(
    ctx,
    status,
    { 'Content-Type': 'text/html; charset=utf-8' },
    `<!doctype html><html><head><meta charset="utf-8"><title>${escapeHTML(title)}</title></head>` +
      `<body><h1>${escapeHTML(title)}</h1>${inner}</body></html>\n`,
  );
}

// ---- request bodies ----

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        reject(Object.assign(new Error('body too large'), { status: 413 }));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function parseJSONBody(ctx) {
  if (!ctx.body || ctx.body.length === 0) return { value: undefined };
  try {
    return { value: JSON.parse(ctx.body.toString('utf8')) };
  } catch (e) {
    return { error: `invalid JSON body: ${e.message}` };
  }
}

// ---- the request log ----

function logRequest(t, ctx) {
  t.logSeq += 1;
  const entry = {
    seq: t.logSeq,
    time: new Date(ctx.start).toISOString(),
    t_ms: ctx.start,
    listener: ctx.listener.name,
    method: ctx.req.method,
    path: ctx.path,
    query: ctx.query,
    raw_url: ctx.req.url,
    headers: ctx.req.headers,
    body: '',
    body_size: 0,
    status: 0,
    duration_ms: 0,
  };
  t.log.push(entry);
  if (t.log.length > 20000) t.log.splice(0, t.log.length - 20000);
  return entry;
}

function finishLog(entry, ctx) {
  entry.status = ctx.status || 0;
  entry.duration_ms = Date.now() - ctx.start;
  if (ctx.body) {
    entry.body_size = ctx.body.length;
    entry.body = ctx.body.subarray(0, LOG_BODY_LIMIT).toString('utf8');
  } else if (ctx.streamedSize !== undefined) {
    entry.body_size = ctx.streamedSize;
  }
}

// ---- faults ----

function takeFault(t, method, p) {
  for (const f of t.faults) {
    if (f.count === 0) continue;
    if (f.method && f.method !== method) continue;
    if (f.path.endsWith('*') ? !p.startsWith(f.path.slice(0, -1)) : f.path !== p) continue;
    if (f.count > 0) f.count -= 1;
    f.hits += 1;
    return f;
  }
  return null;
}

// Answers what a fault asks for; true when nothing else must be sent.
function applyFault(ctx, f) {
  if (f.cut !== undefined) ctx.cut = f.cut;
  if (f.drop) {
    ctx.status = 'dropped';
    if (f.rst && ctx.req.socket.resetAndDestroy) ctx.req.socket.resetAndDestroy();
    else ctx.req.socket.destroy();
    return true;
  }
  if (f.redirect) {
    const target =
      f.redirect === 'alt' ? `${listeners.alt.url}${ctx.req.url}` : String(f.redirect);
    sendRaw(ctx, f.status || 307, { Location: target, 'Content-Type': 'application/json' },
      JSON.stringify(envelope(undefined, 'moved')));
    return true;
  }
  if (f.json !== undefined || f.body !== undefined) {
    const body = f.json !== undefined ? JSON.stringify(f.json) : String(f.body);
    const type = f.content_type || (f.json !== undefined ? 'application/json' : 'text/html');
    sendRaw(ctx, f.status || 500, { 'Content-Type': type }, body);
    return true;
  }
  if (f.status) {
    if (f.status === 204) noContent(ctx);
    else fail(ctx, f.status, f.error || `injected failure ${f.status}`);
    return true;
  }
  return false;
}

// ---- credentials ----

function findKey(t, key) {
  return t.apiKeys.find((k) => timingEqual(k.key, key));
}

// The caller's identity, or an error text for 401. Every credential sent must be valid.
function authenticate(t, req) {
  const key = req.headers['x-api-key'];
  const authz = req.headers.authorization;
  let keyRec = null;
  let session = null;
  if (key !== undefined && key !== '') {
    keyRec = findKey(t, key);
    if (!keyRec) return { error: 'invalid API key' };
    keyRec.rec.last_used_at = stamp();
  }
  if (authz !== undefined && authz !== '') {
    const m = /^Bearer (.+)$/.exec(authz);
    if (!m) return { error: 'invalid authorization header' };
    session = t.accessTokens.get(m[1]);
    if (!session) return { error: 'invalid access token' };
    if (nowSec() >= session.expires_at) return { error: 'access token expired' };
  }
  if (!keyRec && !session) return { error: 'authentication required' };
  return { keyRec, session };
}

// ---- records ----

function targetRecord(x) {
  return pick(x, ['id', 'org_id', 'agent_id', 'name', 'db_type', 'description', 'created_at',
    'updated_at']);
}

function snapshotRecord(x) {
  return pick(x, ['id', 'org_id', 'target_id', 'agent_id', 'name', 'snapshot_type', 'size',
    'size_human', 'checksum', 'storage_key', 'storage_profile_id', 'shared', 'created_at']);
}

function agentRecord(x) {
  return pick(x, ['id', 'org_id', 'name', 'version', 'hostname', 'last_seen_at', 'created_at']);
}

function profileRecord(x) {
  return pick(x, ['id', 'org_id', 'name', 'provider', 'region', 'account_id', 'endpoint', 'bucket',
    'prefix', 'created_at', 'updated_at']);
}

function keyRecord(x) {
  return pick(x, ['id', 'org_id', 'user_id', 'name', 'key_prefix', 'permissions', 'last_used_at',
    'expires_at', 'created_at']);
}

function newTarget(t, body, agentID) {
  const now = stamp();
  const rec = {
    id: body.id || newID('tgt'),
    org_id: t.org.id,
    agent_id: body.agent_id !== undefined ? body.agent_id : agentID || '',
    name: body.name,
    db_type: body.db_type || '',
    description: body.description || '',
    created_at: body.created_at || now,
    updated_at: body.updated_at || now,
  };
  t.targets.push(rec);
  return rec;
}

function newSnapshot(t, body) {
  const size = Number(body.size || 0);
  const rec = {
    id: body.id || newID('snp'),
    org_id: t.org.id,
    target_id: body.target_id || '',
    agent_id: body.agent_id || '',
    name: body.name || '',
    snapshot_type: body.snapshot_type || 'original',
    size,
    size_human: humanSize(size),
    checksum: body.checksum || '',
    storage_key: body.storage_key || '',
    storage_profile_id: body.storage_profile_id || '',
    shared: Boolean(body.shared),
    created_at: body.created_at || stamp(),
    confirmed: body.confirmed !== undefined ? Boolean(body.confirmed) : true,
  };
  t.snapshots.push(rec);
  return rec;
}

function loginResponse(t) {
  const access = `pat_${rand(24)}`;
  const refresh = `prt_${rand(24)}`;
  const expiresAt = nowSec() + Number(t.settings.token_ttl);
  t.accessTokens.set(access, { expires_at: expiresAt, refresh });
  t.refreshTokens.set(refresh, { access });
  return {
    access_token: access,
    refresh_token: refresh,
    expires_at: expiresAt,
    user: pick(t.user, ['id', 'email', 'name', 'avatar_url', 'created_at']),
    org_id: t.org.id,
    role: t.role,
  };
}

// ---- server-side analysis ----

const SENSITIVE = [
  [/e_?mail/i, 'contact', 'email address'],
  [/phone|mobile|fax/i, 'contact', 'phone number'],
  [/ssn|social_security|passport|national_id/i, 'pii', 'government identifier'],
  [/(^|_)(first|last|full|given|family|sur)?_?name$/i, 'pii', 'personal name'],
  [/birth|dob/i, 'pii', 'date of birth'],
  [/address|street|city|zip|postal/i, 'location', 'postal address'],
  [/password|secret|token|api_key/i, 'credential', 'secret value'],
  [/card|iban|account_number|salary|income/i, 'financial', 'financial data'],
];

const TEXT_TYPE = /char|text|string/i;

function analysisColumns(schema) {
  const cols = [];
  const tables = (schema && Array.isArray(schema.tables) && schema.tables) || [];
  for (const table of tables) {
    for (const c of table.columns || []) {
      const hit = SENSITIVE.find(([re]) => re.test(c.name || ''));
      cols.push({
        schema: c.schema || table.schema || '',
        table: c.table || table.name || '',
        column: c.name || '',
        data_type: c.data_type || '',
        sensitive: Boolean(hit),
        category: hit ? hit[1] : 'other',
        confidence: hit ? 'high' : 'low',
        reason: hit ? `column name suggests ${hit[2]}` : 'no sensitive pattern in the name',
        sanitize_hint: hit ? 'replace with a hash' : '',
        max_length: c.max_length,
      });
    }
  }
  return cols;
}

// One UPDATE per table that hashes its sensitive text columns, in the target's dialect.
function analysisQuery(dbType, cols) {
  const mysql = /mysql|maria/i.test(dbType || '');
  const q = (s) => (mysql ? `\`${s.replace(/`/g, '``')}\`` : `"${s.replace(/"/g, '""')}"`);
  const byTable = new Map();
  for (const c of cols) {
    if (!c.sensitive || !TEXT_TYPE.test(c.data_type)) continue;
    const key = `${c.schema}\u0000${c.table}`;
    if (!byTable.has(key)) byTable.set(key, []);
    byTable.get(key).push(c);
  }
  const lines = [];
  for (const list of byTable.values()) {
    const { schema, table } = list[0];
    const sets = list.map((c) => {
      const n = c.max_length && c.max_length < 32 ? c.max_length : 32;
      const hash = mysql ? `LEFT(MD5(${q(c.column)}), ${n})` : `left(md5(${q(c.column)}::text), ${n})`;
      return `${q(c.column)} = ${hash}`;
    });
    const where = list.map((c) => `${q(c.column)} IS NOT NULL`).join(' OR ');
    const name = schema ? `${q(schema)}.${q(table)}` : q(table);
    lines.push(`UPDATE ${name} SET ${sets.join(', ')} WHERE ${where};`);
  }
  return lines.join('\n');
}

function analysisAnswer(a) {
  const out = {
    analysis_id: a.id,
    status: a.status,
    model: a.model,
    version: a.version,
    columns: a.status === 'completed' ? a.columns : [],
  };
  if (a.status === 'completed' && a.sanitize_query) out.sanitize_query = a.sanitize_query;
  if (a.status === 'failed' && a.error_message) out.error_message = a.error_message;
  return out;
}

function advanceAnalysis(a) {
  if (a.status !== 'pending') return;
  if (a.polls_left > 0) a.polls_left -= 1;
  if (a.polls_left === 0) a.status = a.outcome;
}

// ---- presigned URLs ----

function presign(ctx, op, key, sid, override) {
  if (override) return override;
  const exp = nowSec() + Number(ctx.t.settings.presign_ttl);
  const sig = sign(ctx.t.name, op, key, sid, exp);
  const q = `op=${op}&sid=${encodeURIComponent(sid)}&expires=${exp}&sig=${sig}`;
  return { url: `${ctx.base}/_blob/${encodeURIComponent(key)}?${q}`, exp };
}

function blobPath(t, key) {
  return path.join(BLOB_DIR, safeName(t.name), crypto.createHash('sha256').update(key).digest('hex'));
}

function checkBlobURL(ctx, op) {
  const q = ctx.searchParams;
  const key = ctx.blobKey;
  const exp = Number(q.get('expires'));
  if (q.get('op') !== op) return 'SignatureDoesNotMatch: wrong operation';
  const want = sign(ctx.t.name, op, key, q.get('sid') || '', q.get('expires') || '');
  if (!timingEqual(want, q.get('sig') || '')) return 'SignatureDoesNotMatch';
  if (!Number.isFinite(exp) || nowSec() >= exp) return 'AccessDenied: Request has expired';
  return '';
}

function blobError(ctx, status, text) {
  sendRaw(ctx, status, { 'Content-Type': 'application/xml' },
    `<?xml version="1.0"?><Error><Message>${escapeHTML(text)}</Message></Error>`);
}

function blobPut(ctx) {
  const { t, req } = ctx;
  return new Promise((resolve) => {
    const problem = checkBlobURL(ctx, 'put');
    const type = (req.headers['content-type'] || '').split(';')[0].trim();
    const done = (status, text) => {
      req.resume();
      blobError(ctx, status, text);
      resolve();
    };
    if (problem) return done(403, problem);
    if (type !== 'application/octet-stream') {
      return done(400, `Content-Type must be application/octet-stream, got "${type}"`);
    }
    const file = blobPath(t, ctx.blobKey);
    fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
    const tmp = `${file}.tmp-${rand(6)}`;
    const out = fs.createWriteStream(tmp, { mode: 0o600, highWaterMark: 1 << 20 });
    const hash = crypto.createHash('sha256');
    let size = 0;
    let aborted = false;
    req.on('data', (c) => {
      hash.update(c);
      size += c.length;
      if (!out.write(c)) {
        req.pause();
        out.once('drain', () => req.resume());
      }
    });
    req.on('aborted', () => {
      aborted = true;
    });
    req.on('error', () => {
      aborted = true;
    });
    req.on('close', () => {
      if (req.complete && !aborted) return;
      ctx.status = 'aborted';
      ctx.streamedSize = size;
      out.destroy();
      fs.rm(tmp, { force: true }, () => resolve());
    });
    req.on('end', () => {
      out.end(() => {
        ctx.streamedSize = size;
        const declared = Number(req.headers['content-length']);
        if (!Number.isNaN(declared) && declared !== size) {
          fs.rmSync(tmp, { force: true });
          return done(400, 'IncompleteBody');
        }
        fs.renameSync(tmp, file);
        const sha = hash.digest('hex');
        const sid = ctx.searchParams.get('sid');
        const snap = t.snapshots.find((s) => s.id === sid);
        if (snap) {
          snap.stored_size = size;
          snap.stored_sha256 = sha;
        }
        sendRaw(ctx, 200, { ETag: `"${sha}"` }, '');
        resolve();
      });
    });
  });
}

function blobGet(ctx) {
  const problem = checkBlobURL(ctx, 'get');
  if (problem) return blobError(ctx, 403, problem);
  const file = blobPath(ctx.t, ctx.blobKey);
  let st;
  try {
    st = fs.statSync(file);
  } catch (e) {
    return blobError(ctx, 404, 'NoSuchKey');
  }
  const { res } = ctx;
  ctx.status = 200;
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': st.size });
  if (ctx.req.method === 'HEAD') return res.end();
  const opts = { highWaterMark: 1 << 20 };
  if (ctx.cut !== undefined) opts.end = ctx.cut - 1;
  const stream = fs.createReadStream(file, opts);
  if (ctx.cut !== undefined) {
    ctx.status = `200 cut at ${ctx.cut}`;
    if (ctx.cut <= 0) return res.destroy();
    stream.on('end', () => res.destroy());
    stream.on('data', (c) => res.write(c));
    return undefined;
  }
  stream.pipe(res);
  return undefined;
}

// ---- the device verification page ----

function devicePage(ctx, message) {
  const code = ctx.searchParams.get('user_code') || '';
  sendHTML(ctx, 200, 'Device login',
    `${message ? `<p>${escapeHTML(message)}</p>` : ''}` +
      `<form method="post" action="${escapeHTML(ctx.prefix)}/device">` +
      `<label>User code <input name="user_code" value="${escapeHTML(code)}"></label>` +
      '<button name="action" value="approve">Approve</button>' +
      '<button name="action" value="deny">Deny</button></form>');
}

function normCode(c) {
  return String(c || '').toUpperCase().replace(/[^A-Z0-9]/g, '');
}

function findDevice(t, userCode) {
  if (!userCode) return [...t.devices].reverse().find((d) => d.state === 'pending');
  return t.devices.find((d) => normCode(d.user_code) === normCode(userCode));
}

function deviceState(d) {
  if (d.state === 'pending' && Date.now() >= d.expires_ms) return 'expired';
  return d.state;
}

// ---- the REST API ----

function seg(s) {
  try {
    return decodeURIComponent(s);
  } catch (e) {
    return s;
  }
}

async function api(ctx) {
  const { t, req } = ctx;
  const m = req.method;
  const parts = ctx.path.split('/').slice(3); // after "", "api", "v1"
  const p = parts.join('/');
  const id1 = seg(parts[2] || '');

  // Without credentials.
  if (m === 'GET' && p === 'auth/config') {
    if (!t.settings.auth_enabled) return ok(ctx, { enabled: false });
    return ok(ctx, Object.assign({
      enabled: true,
      auth_url: ctx.base,
      client_id: t.clientID,
      device_authorization_endpoint: `${ctx.base}/api/v1/auth/device/authorize`,
      token_endpoint: `${ctx.base}/api/v1/auth/device/token`,
    }, t.settings.auth_config));
  }
  if (m === 'POST' && p === 'auth/refresh') {
    const body = parseJSONBody(ctx);
    if (body.error) return fail(ctx, 400, body.error);
    const token = body.value && body.value.refresh_token;
    const old = token && t.refreshTokens.get(token);
    if (!old) return fail(ctx, 401, 'invalid refresh token');
    t.refreshTokens.delete(token);
    t.accessTokens.delete(old.access);
    return ok(ctx, loginResponse(t));
  }
  if (m === 'POST' && p === 'auth/device/authorize') return deviceAuthorize(ctx);
  if (m === 'POST' && p === 'auth/device/token') return deviceToken(ctx);
  if (p === 'agents/ws') return fail(ctx, 400, 'WebSocket upgrade required');

  const who = authenticate(t, req);
  if (who.error) return fail(ctx, 401, who.error);
  const agentOfKey = who.keyRec ? who.keyRec.agentID : '';

  if (p.startsWith('auth/')) {
    if (!who.session) return fail(ctx, 401, 'login session required');
    const token = /^Bearer (.+)$/.exec(req.headers.authorization)[1];
    if (m === 'GET' && p === 'auth/me') {
      return ok(ctx, Object.assign(pick(t.user, ['id', 'email', 'name']),
        { org_id: t.org.id, role: t.role }));
    }
    if (m === 'POST' && p === 'auth/logout') {
      t.refreshTokens.delete(who.session.refresh);
      t.accessTokens.delete(token);
      return noContent(ctx);
    }
    if (m === 'POST' && p === 'auth/agent-key') {
      const key = addAPIKey(t, 'agent key', t.user.id);
      const rec = findKey(t, key).rec;
      return ok(ctx, { api_key: keyRecord(rec), key }, 201);
    }
    return fail(ctx, 404, 'not found');
  }

  const body = parseJSONBody(ctx);
  if (body.error) return fail(ctx, 400, body.error);
  const b = body.value || {};

  // Agents.
  if (m === 'POST' && p === 'agents/register') {
    if (!b.name) return fail(ctx, 400, 'name is required');
    const now = stamp();
    const agent = {
      id: newID('agt'),
      org_id: t.org.id,
      name: b.name,
      version: b.version || '',
      hostname: b.hostname || '',
      last_seen_at: now,
      created_at: now,
    };
    t.agents.push(agent);
    if (who.keyRec) who.keyRec.agentID = agent.id;
    return ok(ctx, pick(agent, ['id', 'org_id', 'name', 'version', 'created_at']), 201);
  }
  if (parts[0] === 'agents' && parts.length === 3 && parts[2] === 'heartbeat' && m === 'PUT') {
    const agent = t.agents.find((a) => a.id === seg(parts[1]));
    if (!agent) return fail(ctx, 404, 'agent not found');
    agent.last_seen_at = stamp();
    if (b.version) agent.version = b.version;
    return ok(ctx, { status: 'ok' });
  }
  if (m === 'GET' && p === 'agents/status') {
    return ok(ctx, { status: 'ok', org_id: t.org.id, agent_id: agentOfKey || '' });
  }
  if (m === 'GET' && p === 'agents/snapshots') {
    return ok(ctx, t.snapshots.filter((s) => s.confirmed).map(snapshotRecord));
  }
  if (m === 'GET' && p === 'agents/snapshots/shared') {
    return ok(ctx, t.snapshots.filter((s) => s.confirmed && s.shared).map(snapshotRecord));
  }
  if (m === 'GET' && p === 'agents/list') return ok(ctx, t.agents.map(agentRecord));
  if (m === 'DELETE' && parts[0] === 'agents' && parts.length === 2) {
    const i = t.agents.findIndex((a) => a.id === seg(parts[1]));
    if (i < 0) return fail(ctx, 404, 'agent not found');
    t.agents.splice(i, 1);
    return noContent(ctx);
  }

  // Targets and their analyses.
  if (parts[0] === 'agents' && parts[1] === 'targets') {
    if (parts.length === 2 && m === 'GET') return ok(ctx, t.targets.map(targetRecord));
    if (parts.length === 2 && m === 'POST') {
      if (!b.name) return fail(ctx, 400, 'name is required');
      if (t.targets.some((x) => x.name === b.name)) {
        return fail(ctx, 409, `target ${JSON.stringify(b.name)} already exists`);
      }
      return ok(ctx, targetRecord(newTarget(t, pick(b, ['name', 'db_type', 'description']),
        agentOfKey)), 201);
    }
    const target = t.targets.find((x) => x.id === id1);
    if (!target) return fail(ctx, 404, 'target not found');
    if (parts.length === 3 && m === 'PUT') {
      for (const k of ['name', 'db_type', 'description']) {
        if (b[k]) target[k] = b[k];
      }
      target.updated_at = stamp();
      return ok(ctx, targetRecord(target));
    }
    if (parts.length === 3 && m === 'DELETE') {
      t.targets.splice(t.targets.indexOf(target), 1);
      return noContent(ctx);
    }
    if (parts.length === 4 && parts[3] === 'analyze' && m === 'POST') {
      return analyze(ctx, target, b);
    }
    if (parts.length === 4 && parts[3] === 'analysis' && m === 'GET') {
      const a = t.analyses.find((x) => x.id === ctx.searchParams.get('analysis_id') &&
        x.target_id === target.id);
      if (!a) return fail(ctx, 404, 'analysis not found');
      a.polls.push(new Date().toISOString());
      advanceAnalysis(a);
      return ok(ctx, analysisAnswer(a));
    }
  }

  // Storage profiles.
  if (parts[0] === 'agents' && parts[1] === 'storage-profiles') {
    if (parts.length === 2 && m === 'GET') return ok(ctx, t.storageProfiles.map(profileRecord));
    if (parts.length === 2 && m === 'POST') {
      if (!b.name) return fail(ctx, 400, 'name is required');
      const now = stamp();
      const rec = Object.assign({ id: newID('stp'), org_id: t.org.id, name: b.name },
        { provider: b.provider || 's3', region: b.region || '', account_id: b.account_id || '',
          endpoint: b.endpoint || '', bucket: b.bucket || '', prefix: b.prefix || '',
          created_at: now, updated_at: now });
      rec.secret_given = Boolean(b.secret_key);
      t.storageProfiles.push(rec);
      return ok(ctx, profileRecord(rec), 201);
    }
    if (parts.length === 3 && m === 'DELETE') {
      const i = t.storageProfiles.findIndex((x) => x.id === id1);
      if (i < 0) return fail(ctx, 404, 'storage profile not found');
      t.storageProfiles.splice(i, 1);
      return noContent(ctx);
    }
  }

  // Organization.
  if (parts[0] === 'agents' && parts[1] === 'org') {
    const rest = parts.slice(2).join('/');
    if (m === 'GET' && rest === '') return ok(ctx, t.org);
    if (m === 'GET' && rest === 'members') return ok(ctx, t.members);
    if (m === 'GET' && rest === 'api-keys') return ok(ctx, t.apiKeys.map((k) => keyRecord(k.rec)));
    if (m === 'POST' && rest === 'api-keys') {
      if (!b.name) return fail(ctx, 400, 'name is required');
      const key = addAPIKey(t, b.name, t.user.id, b.permissions);
      return ok(ctx, { api_key: keyRecord(findKey(t, key).rec), key }, 201);
    }
    if (m === 'DELETE' && parts[2] === 'api-keys' && parts.length === 4) {
      const i = t.apiKeys.findIndex((k) => k.rec.id === seg(parts[3]));
      if (i < 0) return fail(ctx, 404, 'API key not found');
      t.apiKeys.splice(i, 1);
      return noContent(ctx);
    }
    if (m === 'GET' && rest === 'sso/config') return ok(ctx, t.sso);
    if (m === 'GET' && rest === 'sso/groups') return ok(ctx, t.ssoGroups);
  }

  // Snapshots through presigned URLs.
  if (parts[0] === 'snapshots') {
    if (m === 'POST' && p === 'snapshots/request-upload') return requestUpload(ctx, b, agentOfKey);
    if (m === 'POST' && p === 'snapshots/confirm-upload') return confirmUpload(ctx, b);
    const snap = t.snapshots.find((s) => s.id === seg(parts[1] || ''));
    if (parts.length === 3 && ['request-download', 'share', 'unshare'].includes(parts[2])) {
      if (!snap) return fail(ctx, 404, 'snapshot not found');
      if (parts[2] === 'request-download' && m === 'POST') return requestDownload(ctx, snap);
      if (parts[2] === 'share' && m === 'PUT') {
        snap.shared = true;
        return noContent(ctx);
      }
      if (parts[2] === 'unshare' && m === 'PUT') {
        snap.shared = false;
        return noContent(ctx);
      }
    }
  }
  return fail(ctx, 404, 'not found');
}

function deviceAuthorize(ctx) {
  const { t } = ctx;
  const body = parseJSONBody(ctx);
  if (body.error || !body.value) return sendJSON(ctx, 400, { error: 'invalid_request' });
  if (body.value.client_id !== t.clientID) return sendJSON(ctx, 400, { error: 'invalid_client' });
  const letters = 'BCDFGHJKLMNPQRSTVWXZ';
  let code = '';
  for (const byte of crypto.randomBytes(8)) code += letters[byte % letters.length];
  code = `${code.slice(0, 4)}-${code.slice(4)}`;
  const d = {
    device_code: `dvc_${rand(20)}`,
    user_code: code,
    client_id: body.value.client_id,
    scope: body.value.scope === undefined ? null : body.value.scope,
    state: 'pending',
    created: new Date().toISOString(),
    expires_ms: Date.now() + Number(t.settings.device_expires_in) * 1000,
    forced: [],
    polls: [],
  };
  t.devices.push(d);
  return sendJSON(ctx, 200, {
    device_code: d.device_code,
    user_code: d.user_code,
    verification_uri: `${ctx.base}/device`,
    verification_uri_complete: `${ctx.base}/device?user_code=${encodeURIComponent(code)}`,
    expires_in: Number(t.settings.device_expires_in),
    interval: Number(t.settings.device_interval),
  });
}

function deviceToken(ctx) {
  const { t } = ctx;
  const body = parseJSONBody(ctx);
  if (body.error || !body.value) return sendJSON(ctx, 400, { error: 'invalid_request' });
  if (body.value.client_id !== t.clientID) return sendJSON(ctx, 400, { error: 'invalid_client' });
  const d = t.devices.find((x) => x.device_code === body.value.device_code);
  if (!d) return sendJSON(ctx, 400, { error: 'invalid_grant' });
  d.polls.push(new Date().toISOString());
  if (d.forced.length) return sendJSON(ctx, 400, { error: d.forced.shift() });
  const state = deviceState(d);
  if (state === 'approved') {
    d.state = 'consumed';
    const launch = `plt_${rand(20)}`;
    t.launchTokens.set(launch, { expires_ms: Date.now() + 5 * 60 * 1000 });
    return sendJSON(ctx, 200, { launch_token: launch });
  }
  const code = {
    pending: 'authorization_pending',
    denied: 'access_denied',
    expired: 'expired_token',
    consumed: 'invalid_grant',
  }[state];
  return sendJSON(ctx, 400, { error: code, error_description: `device code ${state}` });
}

function launchExchange(ctx) {
  const { t } = ctx;
  const token = ctx.searchParams.get('auth_token') || '';
  const rec = t.launchTokens.get(token);
  t.launchTokens.delete(token);
  if (!rec || Date.now() >= rec.expires_ms) return fail(ctx, 401, 'invalid or expired launch token');
  return ok(ctx, loginResponse(t));
}

function analyze(ctx, target, b) {
  const { t } = ctx;
  if (!b.schema || typeof b.schema !== 'object') return fail(ctx, 400, 'schema is required');
  const s = t.settings.analysis;
  const columns = s.columns || analysisColumns(b.schema).map((c) => {
    const out = Object.assign({}, c);
    delete out.max_length;
    return out;
  });
  const a = {
    id: newID('ana'),
    target_id: target.id,
    request: b,
    created: new Date().toISOString(),
    polls: [],
    polls_left: Number(s.pending),
    outcome: s.outcome,
    status: 'pending',
    model: s.model,
    version: s.version,
    error_message: s.error_message,
    columns,
    sanitize_query: s.sanitize_query !== null && s.sanitize_query !== undefined
      ? s.sanitize_query
      : analysisQuery(target.db_type, analysisColumns(b.schema)),
  };
  if (a.polls_left === 0) a.status = a.outcome;
  t.analyses.push(a);
  return ok(ctx, analysisAnswer(a));
}

function requestUpload(ctx, b, agentID) {
  const { t } = ctx;
  if (!b.target_name) return fail(ctx, 400, 'target_name is required');
  if (!b.snapshot_name) return fail(ctx, 400, 'snapshot_name is required');
  if (typeof b.size !== 'number' || b.size < 0) return fail(ctx, 400, 'size must be a number');
  let target = t.targets.find((x) => x.name === b.target_name);
  if (!target) target = newTarget(t, { name: b.target_name }, agentID);
  const over = t.nextUpload.length ? t.nextUpload.shift() : {};
  const base = b.snapshot_name.endsWith('.zip') ? b.snapshot_name : `${b.snapshot_name}.zip`;
  const key = over.object_key !== undefined ? over.object_key : `targets/${target.name}/${base}`;
  const snap = newSnapshot(t, {
    target_id: target.id,
    agent_id: agentID,
    name: b.snapshot_name,
    snapshot_type: b.snapshot_type || 'original',
    size: b.size,
    checksum: b.checksum || '',
    storage_key: key,
    confirmed: false,
  });
  snap.requested_checksum = b.checksum || '';
  const signed = presign(ctx, 'put', key, snap.id,
    over.upload_url !== undefined ? { url: over.upload_url, exp: nowSec() + 900 } : null);
  return ok(ctx, {
    upload_url: signed.url,
    object_key: key,
    snapshot_id: snap.id,
    expires_at: signed.exp,
  });
}

function confirmUpload(ctx, b) {
  const { t } = ctx;
  const snap = t.snapshots.find((s) => s.id === b.snapshot_id);
  if (!snap) return fail(ctx, 404, 'snapshot not found');
  if (snap.stored_sha256 === undefined) return fail(ctx, 409, 'no upload received for snapshot');
  if (typeof b.size !== 'number' || b.size !== snap.stored_size) {
    return fail(ctx, 400, `size mismatch: stored ${snap.stored_size}`);
  }
  if (b.checksum && b.checksum !== snap.stored_sha256) {
    return fail(ctx, 400, 'checksum mismatch');
  }
  snap.confirmed = true;
  snap.size = b.size;
  snap.size_human = humanSize(b.size);
  snap.checksum = b.checksum || '';
  snap.confirmed_checksum = b.checksum === undefined ? null : b.checksum;
  return ok(ctx, snapshotRecord(snap));
}

function requestDownload(ctx, snap) {
  const { t } = ctx;
  if (!snap.confirmed) return fail(ctx, 409, 'snapshot upload not confirmed');
  const over = t.nextDownload.length ? t.nextDownload.shift() : {};
  const key = over.object_key !== undefined ? over.object_key : snap.storage_key;
  const signed = presign(ctx, 'get', snap.storage_key, snap.id,
    over.download_url !== undefined ? { url: over.download_url, exp: nowSec() + 900 } : null);
  const checksum = over.checksum !== undefined ? over.checksum
    : snap.checksum || snap.stored_sha256 || '';
  const out = {
    download_url: signed.url,
    object_key: key,
    size: over.size !== undefined ? over.size : snap.stored_size !== undefined ? snap.stored_size : snap.size,
  };
  if (checksum) out.checksum = checksum;
  // An override of null leaves the size out, as a service that does not know it.
  if (out.size === null) delete out.size;
  out.expires_at = signed.exp;
  return ok(ctx, out);
}

// ---- the agent channel ----

function wsEvent(t, conn, kind, fields) {
  t.ws.seq += 1;
  const ev = Object.assign({
    seq: t.ws.seq,
    time: new Date().toISOString(),
    t_ms: Date.now(),
    conn: conn ? conn.id : 0,
    kind,
  }, fields);
  t.ws.events.push(ev);
  if (t.ws.events.length > 50000) t.ws.events.splice(0, t.ws.events.length - 50000);
  for (const w of [...t.ws.waiters]) w.check(ev);
  return ev;
}

function frameFields(data, isBinary) {
  const text = Buffer.isBuffer(data) ? data.toString('utf8') : String(data);
  const f = { size: Buffer.byteLength(text), binary: Boolean(isBinary) };
  f.data = text.length > WS_LOG_LIMIT ? text.slice(0, WS_LOG_LIMIT) : text;
  try {
    const j = JSON.parse(text);
    if (j && typeof j === 'object') {
      f.json = j;
      f.type = j.type;
      f.id = j.id;
    }
  } catch (e) {
    f.json = null;
  }
  return f;
}

function matches(ev, q) {
  if (q.after !== undefined && ev.seq <= q.after) return false;
  if (q.kind && ev.kind !== q.kind) return false;
  if (q.conn && ev.conn !== q.conn) return false;
  if (q.type !== undefined && ev.type !== q.type) return false;
  if (q.id !== undefined && ev.id !== q.id) return false;
  const payload = ev.json && ev.json.payload;
  if (q.status !== undefined && !(payload && payload.status === q.status)) return false;
  if (q.command_id !== undefined && !(payload && payload.command_id === q.command_id)) return false;
  return true;
}

function eventQuery(sp) {
  const q = {};
  if (sp.has('after')) q.after = Number(sp.get('after'));
  for (const k of ['kind', 'type', 'id', 'status', 'command_id']) if (sp.has(k)) q[k] = sp.get(k);
  if (sp.has('conn')) q.conn = Number(sp.get('conn'));
  return q;
}

const wss = new WebSocketServer({ noServer: true, maxPayload: 256 << 20, autoPong: false });

function rejectUpgrade(socket, status, text) {
  const body = JSON.stringify(envelope(undefined, text));
  socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status] || 'Error'}\r\n` +
    'Content-Type: application/json\r\n' +
    `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
}

function onUpgrade(listener, req, socket, head) {
  socket.on('error', () => {});
  const url = new URL(req.url, 'http://x');
  const { name, rest } = splitTenant(url.pathname);
  const t = tenants.get(name);
  if (!t) return rejectUpgrade(socket, 404, 'unknown account');
  const ctx = { req, listener, start: Date.now(), path: rest, query: url.search.slice(1) };
  const entry = logRequest(t, ctx);
  const finish = (status, text) => {
    ctx.status = status;
    finishLog(entry, ctx);
    if (status !== 101) rejectUpgrade(socket, status, text);
  };
  if (rest !== '/api/v1/agents/ws') return finish(404, 'not found');
  const up = t.settings.upgrade;
  if (up.mode !== 'accept' && up.count !== 0) {
    if (up.count > 0) up.count -= 1;
    if (up.mode === 'stall') {
      ctx.status = 'stalled';
      finishLog(entry, ctx);
      t.ws.stalled.push(socket);
      wsEvent(t, null, 'upgrade_stalled', {});
      return undefined;
    }
    wsEvent(t, null, 'upgrade_refused', { status: up.status });
    return finish(up.status, 'upgrade refused');
  }
  const who = authenticate(t, req);
  if (who.error || !who.keyRec) return finish(401, who.error || 'API key required');
  const agentID = req.headers['x-agent-id'] || '';
  if (!agentID || !t.agents.some((a) => a.id === agentID)) return finish(401, 'unknown agent');
  ctx.status = 101;
  finishLog(entry, ctx);
  wss.handleUpgrade(req, socket, head, (ws) => attach(t, ws, agentID, listener));
  return undefined;
}

function attach(t, ws, agentID, listener) {
  const conn = {
    id: t.ws.conns.length + 1,
    agent_id: agentID,
    listener: listener.name,
    opened: new Date().toISOString(),
    open: true,
    paused: false,
    ws,
  };
  t.ws.conns.push(conn);
  wsEvent(t, conn, 'open', { agent_id: agentID, listener: listener.name });
  ws.on('message', (data, isBinary) => wsEvent(t, conn, 'in', frameFields(data, isBinary)));
  ws.on('ping', (data) => {
    wsEvent(t, conn, 'ping', { size: data.length, answered: t.settings.answer_pings });
    if (t.settings.answer_pings) ws.pong(data);
  });
  ws.on('pong', (data) => wsEvent(t, conn, 'pong', { size: data.length }));
  ws.on('error', (e) => wsEvent(t, conn, 'error', { error: e.message }));
  ws.on('close', (code, reason) => {
    conn.open = false;
    conn.close_code = code;
    conn.close_reason = reason.toString();
    wsEvent(t, conn, 'close', { code, reason: conn.close_reason });
  });
}

function pickConn(t, id) {
  if (id) return t.ws.conns.find((c) => c.id === Number(id));
  return [...t.ws.conns].reverse().find((c) => c.open);
}

function sendFrame(t, conn, text, binary) {
  return new Promise((resolve, reject) => {
    conn.ws.send(text, { binary: Boolean(binary) }, (err) => (err ? reject(err) : resolve()));
    wsEvent(t, conn, 'out', frameFields(text, binary));
  });
}

// Waits for the first event that matches, or the time-out; null then.
function waitEvent(t, q, timeoutMs) {
  return new Promise((resolve) => {
    const found = t.ws.events.find((ev) => matches(ev, q));
    if (found || timeoutMs <= 0) return resolve(found || null);
    const w = {};
    const timer = setTimeout(() => w.finish(null), timeoutMs);
    w.finish = (ev) => {
      if (w.done) return;
      w.done = true;
      clearTimeout(timer);
      t.ws.waiters.splice(t.ws.waiters.indexOf(w), 1);
      resolve(ev || null);
    };
    w.check = (ev) => {
      if (matches(ev, q)) w.finish(ev);
    };
    t.ws.waiters.push(w);
    return undefined;
  });
}

// ---- test controls ----

function tenantInfo(t, req, listener, prefix) {
  const url = (l) => `${l.url}${prefix}`;
  return {
    name: t.name,
    url: url(listeners.main),
    https_url: url(listeners.https),
    alt_url: url(listeners.alt),
    self_signed_url: url(listeners.self_signed),
    wrong_host_url: url(listeners.wrong_host),
    api_key: t.primaryKey,
    client_id: t.clientID,
    user: pick(t.user, ['id', 'email', 'name']),
    org_id: t.org.id,
  };
}

function stateOf(t) {
  return {
    org: t.org,
    user: t.user,
    members: t.members,
    api_keys: t.apiKeys.map((k) => Object.assign({ key: k.key, agent_id: k.agentID },
      keyRecord(k.rec))),
    agents: t.agents,
    targets: t.targets,
    snapshots: t.snapshots,
    storage_profiles: t.storageProfiles,
    sso: t.sso,
    sso_groups: t.ssoGroups,
    devices: t.devices.map((d) => Object.assign({}, d, { state: deviceState(d) })),
    sessions: [...t.accessTokens].map(([token, s]) => ({ access_token: token,
      refresh_token: s.refresh, expires_at: s.expires_at })),
    settings: t.settings,
  };
}

function seed(t, b) {
  const out = {};
  const now = stamp();
  if (b.org) Object.assign(t.org, b.org);
  if (b.sso) Object.assign(t.sso, b.sso);
  if (b.user) Object.assign(t.user, b.user);
  if (b.targets) out.targets = b.targets.map((x) => newTarget(t, x, x.agent_id || ''));
  if (b.snapshots) out.snapshots = b.snapshots.map((x) => newSnapshot(t, x));
  if (b.agents) {
    out.agents = b.agents.map((x) => {
      const a = Object.assign({ id: newID('agt'), org_id: t.org.id, name: '', version: '',
        hostname: '', last_seen_at: now, created_at: now }, x);
      t.agents.push(a);
      return a;
    });
  }
  if (b.storage_profiles) {
    out.storage_profiles = b.storage_profiles.map((x) => {
      const r = Object.assign({ id: newID('stp'), org_id: t.org.id, name: '', provider: 's3',
        region: '', account_id: '', endpoint: '', bucket: '', prefix: '', created_at: now,
        updated_at: now }, x);
      t.storageProfiles.push(r);
      return r;
    });
  }
  if (b.api_keys) {
    out.api_keys = b.api_keys.map((x) => {
      const key = addAPIKey(t, x.name || 'seeded key', x.user_id, x.permissions);
      const k = findKey(t, key);
      // An explicit empty list: a key of every permission.
      if (Array.isArray(x.permissions) && x.permissions.length === 0) k.rec.permissions = [];
      if (x.last_used_at) k.rec.last_used_at = x.last_used_at;
      if (x.expires_at) k.rec.expires_at = x.expires_at;
      return Object.assign({ key }, keyRecord(k.rec));
    });
  }
  if (b.members) {
    out.members = b.members.map((x) => {
      const id = x.user_id || newID('usr');
      const m = { user_id: id, org_id: t.org.id, role: x.role || 'member',
        user: Object.assign({ id, email: '', name: '' }, x.user || {}), joined_at: x.joined_at || now };
      t.members.push(m);
      return m;
    });
  }
  if (b.sso_groups) {
    out.sso_groups = b.sso_groups.map((x) => {
      const g = Object.assign({ id: newID('ssg'), org_id: t.org.id, external_id: '', name: '',
        created_at: now, updated_at: now }, x);
      t.ssoGroups.push(g);
      return g;
    });
  }
  return out;
}

async function control(ctx, name, prefix) {
  const { req, listener } = ctx;
  const m = req.method;
  const op = ctx.path.slice('/_test/'.length);
  if (op === 'reset' && m === 'POST') {
    const old = tenants.get(name);
    if (old) dropTenant(old);
    const t = makeTenant(name);
    tenants.set(name, t);
    return sendJSON(ctx, 200, tenantInfo(t, req, listener, prefix));
  }
  const t = tenants.get(name);
  if (!t) return sendJSON(ctx, 404, { error: `unknown account ${name}: POST ${prefix}/_test/reset first` });
  const body = parseJSONBody(ctx);
  if (body.error) return sendJSON(ctx, 400, { error: body.error });
  const b = body.value || {};
  const sp = ctx.searchParams;
  const reply = (obj) => sendJSON(ctx, 200, obj === undefined ? {} : obj);

  switch (`${m} ${op}`) {
    case 'GET info':
      return reply(tenantInfo(t, req, listener, prefix));
    case 'GET state':
      return reply(stateOf(t));
    case 'POST seed':
      return reply(seed(t, b));
    case 'POST settings': {
      for (const [k, v] of Object.entries(b)) {
        if (k === 'analysis' || k === 'upgrade') Object.assign(t.settings[k], v);
        else t.settings[k] = v;
      }
      return reply(t.settings);
    }
    case 'POST analysis':
      Object.assign(t.settings.analysis, b);
      return reply(t.settings.analysis);
    case 'GET analyses':
      return reply({ analyses: t.analyses });
    case 'POST faults': {
      if (!b.path) return sendJSON(ctx, 400, { error: 'path is required' });
      const f = Object.assign({ count: 1 }, b, { hits: 0 });
      f.count = Number(f.count);
      t.faults.push(f);
      return reply({ faults: t.faults });
    }
    case 'GET faults':
      return reply({ faults: t.faults });
    case 'DELETE faults':
      t.faults = [];
      return reply({ faults: [] });
    case 'POST next-upload':
      t.nextUpload.push(b);
      return reply({ pending: t.nextUpload.length });
    case 'POST next-download':
      t.nextDownload.push(b);
      return reply({ pending: t.nextDownload.length });
    case 'GET requests': {
      const after = Number(sp.get('after') || 0);
      const pth = sp.get('path');
      const meth = sp.get('method');
      const list = t.log.filter((e) => e.seq > after &&
        (!pth || (pth.endsWith('*') ? e.path.startsWith(pth.slice(0, -1)) : e.path === pth)) &&
        (!meth || e.method === meth));
      return reply({ requests: list, last: t.logSeq });
    }
    case 'POST api-keys': {
      const key = addAPIKey(t, b.name || 'extra key', t.user.id, b.permissions);
      return reply(Object.assign({ key }, keyRecord(findKey(t, key).rec)));
    }
    case 'GET devices':
      return reply({ devices: stateOf(t).devices });
    case 'POST device': {
      // {"user_code"?: latest pending, "action": approve|deny|expire, "respond": [codes]}
      const d = findDevice(t, b.user_code);
      if (!d) return sendJSON(ctx, 404, { error: 'no such device code' });
      if (b.respond) d.forced.push(...b.respond);
      if (b.action === 'approve') d.state = 'approved';
      if (b.action === 'deny') d.state = 'denied';
      if (b.action === 'expire') d.state = 'expired';
      return reply(Object.assign({}, d, { state: deviceState(d) }));
    }
    case 'GET ws/conns':
      return reply({ conns: t.ws.conns.map((c) => pick(c, ['id', 'agent_id', 'listener', 'opened',
        'open', 'paused', 'close_code', 'close_reason'])) });
    case 'GET ws/events': {
      const q = eventQuery(sp);
      const wait = Number(sp.get('timeout_ms') || 0);
      if (wait > 0) await waitEvent(t, q, wait);
      return reply({ events: t.ws.events.filter((ev) => matches(ev, q)), last: t.ws.seq });
    }
    case 'GET ws/wait': {
      const ev = await waitEvent(t, eventQuery(sp), Number(sp.get('timeout_ms') || 10000));
      if (!ev) return sendJSON(ctx, 408, { error: 'no matching event in time', last: t.ws.seq });
      return reply(ev);
    }
    case 'POST ws/upgrade':
      Object.assign(t.settings.upgrade, { mode: 'accept', status: 503, count: -1 }, b);
      if (t.settings.upgrade.mode === 'accept') {
        for (const s of t.ws.stalled) s.destroy();
        t.ws.stalled = [];
      }
      return reply(t.settings.upgrade);
    case 'POST ws/pings':
      t.settings.answer_pings = b.answer !== false;
      return reply({ answer: t.settings.answer_pings });
    default:
      break;
  }

  if (m === 'POST' && op.startsWith('ws/')) {
    const conn = pickConn(t, b.conn);
    if (!conn || !conn.open) return sendJSON(ctx, 409, { error: 'no open agent connection' });
    switch (op) {
      case 'ws/send': {
        let text = b.text !== undefined ? String(b.text) : JSON.stringify(b.frame || {});
        if (b.pad_to && b.text === undefined) {
          const frame = Object.assign({}, b.frame, { padding: '' });
          const base = Buffer.byteLength(JSON.stringify(frame));
          frame.padding = 'x'.repeat(Math.max(0, Number(b.pad_to) - base));
          text = JSON.stringify(frame);
        }
        await sendFrame(t, conn, text, b.binary).catch(() => {});
        return reply({ conn: conn.id, size: Buffer.byteLength(text), last: t.ws.seq });
      }
      case 'ws/command': {
        // "repeat": N sends N such frames back to back, each with ids of its own.
        const repeat = Math.max(1, Number(b.repeat || 1));
        const ids = [];
        const writes = [];
        for (let i = 0; i < repeat; i += 1) {
          const own = repeat === 1;
          const id = own && b.id !== undefined ? b.id : newID('msg');
          const payload = {
            command_id: own && b.command_id !== undefined ? b.command_id : newID('cmd'),
            action: b.action || '',
            params: b.params || {},
          };
          if (b.command_id === '') delete payload.command_id;
          const frame = { type: 'command', id, timestamp: b.timestamp || stamp(),
            payload: b.payload !== undefined ? b.payload : payload };
          ids.push({ id, command_id: payload.command_id });
          writes.push(sendFrame(t, conn, JSON.stringify(frame)).catch(() => {}));
        }
        await Promise.all(writes);
        const out = Object.assign({ conn: conn.id, last: t.ws.seq }, ids[0]);
        if (repeat > 1) out.sent = ids;
        return reply(out);
      }
      case 'ws/pong': {
        const frame = { type: 'pong', timestamp: stamp() };
        await sendFrame(t, conn, JSON.stringify(frame)).catch(() => {});
        return reply({ conn: conn.id, last: t.ws.seq });
      }
      case 'ws/ping':
        conn.ws.ping(Buffer.from(b.data || ''));
        return reply({ conn: conn.id });
      case 'ws/close':
        conn.ws.close(b.code === undefined ? 1000 : Number(b.code), b.reason || '');
        return reply({ conn: conn.id });
      case 'ws/drop':
        wsEvent(t, conn, 'dropped', { rst: Boolean(b.rst) });
        if (b.rst && conn.ws._socket.resetAndDestroy) conn.ws._socket.resetAndDestroy();
        else conn.ws._socket.destroy();
        return reply({ conn: conn.id });
      case 'ws/reading':
        conn.paused = b.paused !== false;
        if (conn.paused) conn.ws._socket.pause();
        else conn.ws._socket.resume();
        return reply({ conn: conn.id, paused: conn.paused });
      default:
        break;
    }
  }
  return sendJSON(ctx, 404, { error: `unknown control ${m} ${op}` });
}

// ---- dispatch ----

async function handle(listener, req, res) {
  const url = new URL(req.url, 'http://x');
  const { name, prefix, rest } = splitTenant(url.pathname);
  const ctx = {
    req,
    res,
    listener,
    start: Date.now(),
    path: rest,
    query: url.search.slice(1),
    searchParams: url.searchParams,
    prefix,
    base: baseURL(req, listener, prefix),
  };
  res.on('error', () => {});
  req.on('error', () => {});
  if (rest.startsWith('/_test/')) {
    try {
      ctx.body = await readBody(req, JSON_LIMIT);
      return await control(ctx, name, prefix);
    } catch (e) {
      return sendJSON(ctx, e.status || 500, { error: e.message });
    }
  }
  const t = tenants.get(name);
  if (!t) return fail(ctx, 404, `unknown account ${name}`);
  ctx.t = t;
  const entry = logRequest(t, ctx);
  res.on('close', () => finishLog(entry, ctx));
  try {
    const blob = /^\/_blob\/([^/]+)$/.exec(rest);
    if (blob) ctx.blobKey = seg(blob[1]);
    if (!(blob && req.method === 'PUT')) ctx.body = await readBody(req, JSON_LIMIT);
    const f = takeFault(t, req.method, rest);
    if (f && f.delay_ms) await new Promise((r) => setTimeout(r, Number(f.delay_ms)));
    if (f && applyFault(ctx, f)) {
      req.resume(); // an unread upload is drained, not left hanging
      return undefined;
    }
    if (blob && req.method === 'PUT') return await blobPut(ctx);
    if (blob && (req.method === 'GET' || req.method === 'HEAD')) return blobGet(ctx);
    if (rest === '/auth/callback' && req.method === 'GET') return launchExchange(ctx);
    if (rest === '/device' && req.method === 'GET') return devicePage(ctx, '');
    if (rest === '/device' && req.method === 'POST') {
      const form = new URLSearchParams(ctx.body.toString('utf8'));
      const d = form.get('user_code') ? findDevice(t, form.get('user_code')) : null;
      if (!d || deviceState(d) !== 'pending') {
        return sendHTML(ctx, 404, 'Unknown or used code', '<p>Check the code and try again.</p>');
      }
      d.state = form.get('action') === 'deny' ? 'denied' : 'approved';
      return sendHTML(ctx, 200, d.state === 'approved' ? 'Device approved' : 'Device denied',
        '<p>You can return to the terminal.</p>');
    }
    if (rest.startsWith('/api/v1/')) return await api(ctx);
    return fail(ctx, 404, 'not found');
  } catch (e) {
    if (!res.headersSent) return fail(ctx, e.status || 500, e.message);
    res.destroy();
    return undefined;
  }
}

// ---- listeners ----

function readPair(base) {
  return { cert: fs.readFileSync(path.join(DIR, `${base}.pem`)),
    key: fs.readFileSync(path.join(DIR, `${base}-key.pem`)) };
}

const listeners = {};
const specs = [
  { name: 'main', proto: 'http' },
  { name: 'https', proto: 'https', tls: 'server' },
  { name: 'alt', proto: 'http' },
  { name: 'self_signed', proto: 'https', tls: 'self' },
  { name: 'wrong_host', proto: 'https', tls: 'wrong' },
];

const servers = [];
let pending = specs.length;
for (const spec of specs) {
  const l = Object.assign({ port: 0, url: '' }, spec);
  listeners[spec.name] = l;
  const handler = (req, res) => {
    handle(l, req, res).catch(() => res.destroy());
  };
  const server = spec.tls ? https.createServer(readPair(spec.tls), handler)
    : http.createServer(handler);
  server.keepAliveTimeout = 30000;
  server.headersTimeout = 60000;
  server.requestTimeout = 0;
  server.on('upgrade', (req, socket, head) => onUpgrade(l, req, socket, head));
  server.on('clientError', (err, socket) => socket.destroy());
  server.on('tlsClientError', () => {});
  servers.push(server);
  server.listen(0, '127.0.0.1', () => {
    l.port = server.address().port;
    l.url = `${l.proto}://127.0.0.1:${l.port}`;
    pending -= 1;
    if (pending === 0) {
      const out = {};
      for (const [k, v] of Object.entries(listeners)) out[k] = { port: v.port, url: v.url };
      const file = path.join(DIR, 'listeners.json');
      fs.writeFileSync(`${file}.tmp`, JSON.stringify(out, null, 2));
      fs.renameSync(`${file}.tmp`, file);
      console.log(`stand-in hosted service ready: ${JSON.stringify(out)}`);
    }
  });
}

function stop() {
  for (const t of tenants.values()) dropTenant(t);
  for (const s of servers) s.close();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

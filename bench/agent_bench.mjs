// Measures the agent channel of a running `pevrax serve` through the stand-in's controls and
// event log (times in ms on the stand-in's clock): command frame to "running" ack, command
// frame to the busy answer, and dropped connection to the next "heartbeat" frame.
//
//   node bench/agent_bench.mjs latency ACCOUNT_URL COUNT      frames of "status.report"
//   node bench/agent_bench.mjs busy ACCOUNT_URL COUNT         while a command runs; then
//                                                             10 bursts of 100 frames
//   node bench/agent_bench.mjs reconnect ACCOUNT_URL COUNT    drops; prints gap per drop
const [mode, base, countText] = process.argv.slice(2);
const count = Number(countText);

async function control(method, op, body, query = {}) {
  const qs = new URLSearchParams(query).toString();
  const res = await fetch(`${base}/_test/${op}${qs ? '?' + qs : ''}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!res.ok && res.status !== 408) throw new Error(`${method} ${op}: ${res.status} ${await res.text()}`);
  return res.json();
}
const wait = (q, ms = 30000) => control('GET', 'ws/wait', undefined, { ...q, timeout_ms: String(ms) });
const events = (q) => control('GET', 'ws/events', undefined, q);

function stats(name, values) {
  values.sort((a, b) => a - b);
  const at = (p) => values[Math.min(values.length - 1, Math.floor(p * values.length))];
  console.log(`${name}: n=${values.length} median=${at(0.5).toFixed(1)} ms p99=${at(0.99).toFixed(1)} ms max=${values[values.length - 1].toFixed(1)} ms`);
}

// The time of the agent's ack with `status` for each sent command.
async function ackGaps(sent, status) {
  const out = [];
  for (const s of sent) {
    const cmd = await wait({ kind: 'out', type: 'command', id: s.id });
    const ack = await wait({ kind: 'in', type: 'command_ack', command_id: s.command_id, status });
    if (!ack.seq) throw new Error(`no ${status} ack for ${s.command_id}`);
    out.push(ack.t_ms - cmd.t_ms);
  }
  return out;
}

if (mode === 'latency') {
  const gaps = [];
  let early = 0;
  for (let i = 0; i < count; i += 1) {
    // The agent is idle only once its last ack is out, so a command sent the moment that ack
    // arrives may still find it busy: send it again.
    let s;
    let first;
    do {
      s = await control('POST', 'ws/command', { action: 'status.report', params: {} });
      first = await wait({ kind: 'in', type: 'command_ack', command_id: s.command_id });
      if (!first.seq) throw new Error(`no ack for ${s.command_id}`);
      if (first.json.payload.status !== 'running') early += 1;
    } while (first.json.payload.status !== 'running');
    const cmd = await wait({ kind: 'out', type: 'command', id: s.id });
    gaps.push(first.t_ms - cmd.t_ms);
    await wait({ kind: 'in', type: 'command_ack', command_id: s.command_id, status: 'failed' });
  }
  stats('command to running', gaps);
  if (early) console.log(`(${early} commands sent again: the previous one had not ended yet)`);
} else if (mode === 'busy') {
  // One command at a time: the latency of each answer.
  const gaps = [];
  for (let i = 0; i < count; i += 1) {
    const s = await control('POST', 'ws/command', { action: 'snapshot.build', params: { target_name: 'app' } });
    gaps.push(...(await ackGaps([s], 'failed')));
  }
  stats('command to busy answer', gaps);
  // Bursts of 100 frames sent back to back: the answers queue behind each other, so this
  // shows the cost per frame rather than the latency.
  const burst = [];
  for (let done = 0; done < 1000; done += 100) {
    const s = await control('POST', 'ws/command', { action: 'snapshot.build', params: { target_name: 'app' }, repeat: 100 });
    burst.push(...(await ackGaps(s.sent, 'failed')));
  }
  stats('command to busy answer in bursts of 100 frames', burst);
} else if (mode === 'reconnect') {
  for (let i = 0; i < count; i += 1) {
    const before = (await events({})).last ?? 0;
    await control('POST', 'ws/drop', {});
    const dropped = await wait({ kind: 'dropped', after: String(before) });
    const hb = await wait({ kind: 'in', type: 'heartbeat', after: String(before) }, 70000);
    console.log(`reconnect ${i + 1}: ${(hb.t_ms - dropped.t_ms).toFixed(1)} ms including the back-off`);
  }
} else {
  console.error('usage: agent_bench.mjs latency|busy|reconnect ACCOUNT_URL COUNT');
  process.exit(2);
}

// The page the stand-in serves at "/": reports itself ready with its release
// id and, inside the launcher, makes the scripted shell calls and reports how
// each one ended. It shows no secret. The square in the corner is a colour
// nothing else draws, so a screen probe can tell this page has painted.

export const PAGE_MARK_COLOUR = '#c0ffee';

export function pageHtml() {
  return `<!doctype html>
<html lang="ru">
<head><meta charset="utf-8"><title>Myrelbrook Launcher</title></head>
<body style="background:#0D0F11;color:#E6E6E6;font-family:sans-serif">
<div id="mark" style="position:fixed;top:0;right:0;width:16px;height:16px;background:${PAGE_MARK_COLOUR}"></div>
<main><h1>Stand-in launcher interface</h1><p id="status">Загрузка…</p></main>
<script type="module" src="/__test/page.js"></script>
</body>
</html>
`;
}

export function pageScript({ releaseId, shellCalls }) {
  return `const settings = ${JSON.stringify({ releaseId, shellCalls })};
const headers = { 'content-type': 'application/json', 'x-myrelbrook-api-version': '1' };
const report = (body) => fetch('/__test/report', { method: 'POST', headers, body: JSON.stringify(body) });
const status = document.getElementById('status');

async function run() {
  await report({
    kind: 'loaded',
    shell: typeof globalThis.MyrelbrookShell === 'object',
    view: [innerWidth, innerHeight, document.visibilityState],
  });
  const ready = await fetch('/api/ui/ready', { method: 'POST', headers, body: JSON.stringify({ releaseId: settings.releaseId }) });
  await report({ kind: 'ready-sent', status: ready.status });
  status.textContent = 'Готово';
  const shell = globalThis.MyrelbrookShell;
  if (!shell) return;
  // Steps: {listen: event} reports each payload of that event; {command, args}
  // waits for the answer before the next step unless noWait; {waitEvents: N,
  // event} waits until N payloads of the event arrived; {sleepMs}.
  const seen = new Map();
  const waiters = [];
  const pending = [];
  const settle = () => {
    for (const w of waiters.splice(0)) {
      if ((seen.get(w.event) ?? 0) >= w.count) w.resolve(); else waiters.push(w);
    }
  };
  const callOnce = async (call) => {
    try {
      const value = await shell.invoke(call.command, call.args ?? {});
      await report({ kind: 'shell-call', command: call.command, ok: true, value: value ?? null, at: Date.now() });
    } catch (error) {
      await report({ kind: 'shell-call', command: call.command, ok: false, errorType: typeof error, error: String(error), at: Date.now() });
    }
  };
  for (const call of settings.shellCalls) {
    if (call.listen) {
      await shell.event.listen(call.listen, (event) => {
        seen.set(call.listen, (seen.get(call.listen) ?? 0) + 1);
        report({ kind: 'event', event: call.listen, payload: event?.payload ?? event ?? null, at: Date.now() });
        settle();
      });
    } else if (call.waitEvents) {
      await new Promise((resolve) => { waiters.push({ event: call.event, count: call.waitEvents, resolve }); settle(); });
    } else if (call.sleepMs) {
      await new Promise((resolve) => setTimeout(resolve, call.sleepMs));
    } else if (call.noWait) {
      pending.push(callOnce(call));
    } else {
      await callOnce(call);
    }
  }
  await Promise.all(pending);
}

run().catch((error) => report({ kind: 'page-error', error: String(error) }));
`;
}

// A stand-in for the native side of the shell bridge (docs/shell-bridge.md), for tests. It injects the
// shell marker and the reply handler into `target`, records every call, answers from a table, can hold
// answers back until a test releases them, and lets a test emit events to the page.
//
// The function must stay self-contained: Playwright injects its source text into pages.
//
// options:
//   label:   the window label of the page (default "main")
//   answers: { [command]: { json } | { error } | { bytes } }  (commands without an entry answer null)
//   hold:    commands whose answers wait for release()
//   delegate: commands answered by `target.__standInDelegate(cmd, args)`, which answers an envelope
//            (for instance the recording folders of test-support/stand-in-folders.ts)
//   raw:     also answer the calls with raw byte bodies (fetches to quon-ipc://localhost/<command>), recorded
//            with the arguments { body: base64 of the bytes, headers }
export function installStandIn(target, options = {}) {
  const calls = [];
  const answers = { ...(options.answers ?? {}) };
  const held = new Set(options.hold ?? []);
  const delegated = new Set(options.delegate ?? []);
  const pending = [];

  const envelope = (command, args) => {
    if (command === "plugin:event|listen" && !(command in answers)) return { ok: true, json: args.handler };
    const answer = answers[command];
    if (answer === undefined) return { ok: true, json: null };
    if ("error" in answer) return { ok: false, error: answer.error };
    if ("bytes" in answer) return { ok: true, bytes: answer.bytes };
    return { ok: true, json: answer.json };
  };

  target.__quonShell = { label: options.label ?? "main" };
  target.webkit = {
    messageHandlers: {
      quon: {
        postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          calls.push({ cmd, args });
          const reply = delegated.has(cmd)
            ? () => Promise.resolve(target.__standInDelegate(cmd, args)).then((answer) => JSON.stringify(answer))
            : () => JSON.stringify(envelope(cmd, args));
          if (held.has(cmd)) return new Promise((resolve) => pending.push({ cmd, resolve: () => resolve(reply()) }));
          return Promise.resolve(reply());
        },
      },
    },
  };

  if (options.raw && typeof target.fetch === "function") {
    const ownFetch = target.fetch;
    const base64 = (bytes) => {
      let binary = "";
      for (let i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]);
      return btoa(binary);
    };
    target.fetch = async (input, init = {}) => {
      const url = typeof input === "string" ? input : input.url;
      if (!url.startsWith("quon-ipc://localhost/")) return ownFetch.call(target, input, init);
      const cmd = decodeURIComponent(url.slice("quon-ipc://localhost/".length));
      const body = new Uint8Array(await new Response(init.body).arrayBuffer());
      calls.push({ cmd, args: { body: base64(body), headers: { ...(init.headers ?? {}) } } });
      const answer = answers[cmd];
      const reply = () => {
        if (answer === undefined) return new Response("null", { headers: { "Content-Type": "application/json" } });
        if ("error" in answer) return new Response(answer.error, { status: 400 });
        if ("bytes" in answer) return new Response(Uint8Array.from(atob(answer.bytes), (c) => c.charCodeAt(0)));
        return new Response(JSON.stringify(answer.json), { headers: { "Content-Type": "application/json" } });
      };
      if (held.has(cmd)) return new Promise((resolve) => pending.push({ cmd, resolve: () => resolve(reply()) }));
      return reply();
    };
  }

  const standIn = {
    calls,
    /** The names of the commands sent so far, in order. */
    commands: () => calls.map((call) => call.cmd),
    /** The arguments of every call of `command`, in order. */
    argsOf: (command) => calls.filter((call) => call.cmd === command).map((call) => call.args),
    answer(command, answer) {
      answers[command] = answer;
    },
    /** Answers the oldest held call of `command`; answers all of them when `all` is set. */
    release(command, all = false) {
      for (let i = 0; i < pending.length;) {
        if (pending[i].cmd !== command) {
          i++;
          continue;
        }
        const [call] = pending.splice(i, 1);
        call.resolve();
        if (!all) break;
      }
    },
    stopHolding(command) {
      held.delete(command);
      standIn.release(command, true);
    },
    /** Events the page listens to now (listen calls without a later unlisten). */
    listening() {
      const open = new Map();
      for (const { cmd, args } of calls) {
        if (cmd === "plugin:event|listen") open.set(args.handler, args.event);
        if (cmd === "plugin:event|unlisten") open.delete(args.eventId);
      }
      return [...open.values()];
    },
    emit(event, payload = null, windowLabel = null) {
      const dispatch = target.__quonShell && target.__quonShell.dispatch;
      if (dispatch) dispatch(event, payload, windowLabel);
    },
  };
  target.__standIn = standIn;
  return standIn;
}

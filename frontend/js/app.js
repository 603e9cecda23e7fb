// Ambrel built-in pages. Every page loads this file and then starts its part with one inline
// script: AmbrelApp.start("<page>").
//
// The native side injects the bridge `window.ambrel` into our own pages:
//   invoke(cmd, args | Uint8Array) -> Promise   (rejects with the error value; raw answers
//                                                 resolve to an ArrayBuffer)
//   listen(event, handler)           -> unlisten (a function, or a Promise of one)
//   new Channel(onmessage)           passed as an argument
//   windowLabel, webviewLabel
(function () {
  "use strict";

  const bridge = () => window.ambrel || null;

  function invoke(cmd, args) {
    const b = bridge();
    if (!b) return Promise.reject("Keine Verbindung zur Anwendung (window.ambrel fehlt).");
    try {
      return Promise.resolve(args === undefined ? b.invoke(cmd) : b.invoke(cmd, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // Resolves to an unlisten function (a no-op without the bridge).
  function listen(event, handler) {
    const b = bridge();
    if (!b) return Promise.resolve(() => {});
    try {
      return Promise.resolve(b.listen(event, handler)).then((u) => (typeof u === "function" ? u : () => {}));
    } catch (e) {
      return Promise.resolve(() => {});
    }
  }

  // An event handler may receive the payload itself or an event object carrying it.
  function payloadOf(e) {
    if (e && typeof e === "object" && "payload" in e && ("event" in e || "id" in e)) return e.payload;
    return e;
  }

  function windowLabel() {
    const b = bridge();
    return (b && b.windowLabel) || "";
  }

  // ---- small DOM helpers ----

  function $(selector, root) {
    return (root || document).querySelector(selector);
  }

  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k === "class") node.className = v;
      else if (k === "text") node.textContent = v;
      else if (k.startsWith("on") && typeof v === "function") node.addEventListener(k.slice(2), v);
      else if (v !== undefined && v !== null && v !== false) node.setAttribute(k, v === true ? "" : v);
    }
    for (const c of children) {
      if (c === null || c === undefined) continue;
      node.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return node;
  }

  function errorText(e) {
    if (typeof e === "string") return e;
    if (e instanceof Error) return e.message;
    try {
      return JSON.stringify(e);
    } catch (_) {
      return String(e);
    }
  }

  function describe(value) {
    if (value instanceof ArrayBuffer) {
      const bytes = new Uint8Array(value);
      const head = Array.from(bytes.slice(0, 64), (b) => b.toString(16).padStart(2, "0")).join(" ");
      return `${bytes.length} Bytes (roh)${bytes.length ? "\n" + head + (bytes.length > 64 ? " …" : "") : ""}`;
    }
    if (value === undefined) return "(keine Antwort)";
    return JSON.stringify(value, null, 2);
  }

  function clock() {
    return new Date().toLocaleTimeString("de-DE", { hour12: false });
  }

  // ---- reusable parts ----

  // A call box: command name + JSON arguments -> answer.
  function callBox(root) {
    const name = el("input", { placeholder: "Befehl, z. B. linux_session_type", spellcheck: "false" });
    const args = el("textarea", { rows: "4", placeholder: '{"scope": "zorivu"}', spellcheck: "false" });
    const out = el("pre", { class: "muted", text: "Noch kein Aufruf." });
    const run = el("button", { class: "primary", text: "Aufrufen" });
    async function call() {
      const cmd = name.value.trim();
      if (!cmd) {
        out.className = "error";
        out.textContent = "Bitte einen Befehl eingeben.";
        return;
      }
      let parsed;
      const text = args.value.trim();
      if (text) {
        try {
          parsed = JSON.parse(text);
        } catch (e) {
          out.className = "error";
          out.textContent = "Die Argumente sind kein gültiges JSON: " + e.message;
          return;
        }
      }
      out.className = "muted";
      out.textContent = "Läuft …";
      const started = performance.now();
      try {
        const answer = await invoke(cmd, parsed);
        out.className = "ok";
        out.textContent = `Antwort nach ${Math.round(performance.now() - started)} ms:\n` + describe(answer);
      } catch (e) {
        out.className = "error";
        out.textContent = "Fehler: " + errorText(e);
      }
    }
    run.addEventListener("click", call);
    name.addEventListener("keydown", (e) => {
      if (e.key === "Enter") call();
    });
    args.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) call();
    });
    root.append(el("div", { class: "row" }, name, run), args, out);
  }

  // A live event log of the named events, plus any the user adds.
  function eventLog(root, events) {
    const list = el("ol", { class: "log" });
    const input = el("input", { placeholder: "weiteres Ereignis, z. B. zorivu-fs-event", spellcheck: "false" });
    const add = el("button", { text: "Mithören" });
    const clear = el("button", { text: "Leeren" });
    const listening = new Set();
    function entry(event, payload) {
      list.prepend(
        el("li", {}, el("span", { class: "time", text: clock() }), el("span", { class: "event", text: event }),
          describe(payloadOf(payload)).replace(/\s*\n\s*/g, " ")));
      while (list.children.length > 200) list.lastChild.remove();
    }
    function follow(event) {
      if (!event || listening.has(event)) return;
      listening.add(event);
      listen(event, (p) => entry(event, p));
    }
    add.addEventListener("click", () => {
      follow(input.value.trim());
      input.value = "";
    });
    clear.addEventListener("click", () => list.replaceChildren());
    events.forEach(follow);
    root.append(el("div", { class: "row" }, input, add, clear), list);
    return entry;
  }

  // ---- pages ----

  const SCOPES = [
    { id: "zorivu", title: "Dokumente" },
    { id: "code", title: "Code" },
  ];

  function mainPage() {
    $("#label").textContent = windowLabel() ? `Fenster „${windowLabel()}“` : "";

    // Shared folders per scope.
    const folders = $("#folders");
    for (const scope of SCOPES) {
      const list = el("ul", { class: "folders" });
      const status = el("div", { class: "muted" });
      const pick = el("button", { class: "primary", text: "Ordner wählen …" });
      async function refresh() {
        try {
          const items = await invoke("zorivu_list_shared", { scope: scope.id });
          list.replaceChildren();
          if (!Array.isArray(items) || items.length === 0) {
            status.textContent = "Kein Ordner freigegeben.";
            return;
          }
          status.textContent = `${items.length} ${items.length === 1 ? "Ordner" : "Ordner"} freigegeben.`;
          for (const f of items) {
            const unshare = el("button", { class: "danger", text: "Freigabe aufheben" });
            unshare.addEventListener("click", async () => {
              try {
                await invoke("zorivu_unshare_folder", { scope: scope.id, path: f.path });
              } catch (e) {
                status.textContent = "Fehler: " + errorText(e);
              }
              refresh();
            });
            list.append(
              el("li", {},
                el("span", { class: "path", title: f.path },
                  el("span", { class: "name", text: f.name || f.path }), " ", el("span", { class: "muted", text: f.path })),
                f.isNetwork ? el("span", { class: "badge", text: "Netzwerk" }) : null, unshare));
          }
        } catch (e) {
          status.textContent = "Fehler: " + errorText(e);
        }
      }
      pick.addEventListener("click", async () => {
        try {
          const chosen = await invoke("zorivu_pick_folder", { scope: scope.id });
          if (chosen) status.textContent = `„${chosen.name || chosen.path}“ freigegeben.`;
        } catch (e) {
          status.textContent = "Fehler: " + errorText(e);
        }
        refresh();
      });
      folders.append(el("h3", { text: scope.title }), list, status, el("div", { class: "row" }, pick));
      refresh();
    }

    // Read a file.
    const read = $("#read");
    const scopeSelect = el("select", {}, ...SCOPES.map((s) => el("option", { value: s.id, text: s.title })));
    const path = el("input", { placeholder: "Pfad in einem freigegebenen Ordner", spellcheck: "false" });
    const go = el("button", { class: "primary", text: "Lesen" });
    const out = el("pre", { class: "muted", text: "Noch keine Datei gelesen." });
    async function readFile() {
      if (!path.value.trim()) return;
      out.className = "muted";
      out.textContent = "Lese …";
      try {
        const answer = await invoke("zorivu_read_file", { scope: scopeSelect.value, path: path.value.trim() });
        out.className = "";
        out.textContent = answer && typeof answer.content === "string" ? answer.content : describe(answer);
      } catch (e) {
        out.className = "error";
        out.textContent = "Fehler: " + errorText(e);
      }
    }
    go.addEventListener("click", readFile);
    path.addEventListener("keydown", (e) => {
      if (e.key === "Enter") readFile();
    });
    read.append(el("div", { class: "row" }, scopeSelect, path, go), out);

    eventLog($("#events"), ["zorivu-fs-event", "zorivu-external-changes", "global-shortcut", "computer-use-status",
      "computer-use-stopped", "modifier-hotkey-stopped"]);
    callBox($("#call"));

    // The first screen is built: the native side reveals the window. A visible page waits for
    // that screen's second frame, so it is painted when shown; a hidden web view paints no frame
    // and runs no animation callback, so there the call goes at once.
    const reveal = () => invoke("reveal_main_window").catch((e) => console.warn("reveal_main_window:", e));
    if (document.visibilityState === "hidden") reveal();
    else requestAnimationFrame(() => requestAnimationFrame(reveal));
  }

  function quickInputPage() {
    const input = $("#text");
    const hint = $("#hint");
    const focus = () => input.focus();
    window.addEventListener("focus", focus);
    focus();
    input.addEventListener("keydown", async (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        input.value = "";
        invoke("hide_quick_input").catch((err) => (hint.textContent = "Fehler: " + errorText(err)));
      } else if (e.key === "Enter" && !e.isComposing) {
        e.preventDefault();
        const text = input.value.trim();
        if (!text) return;
        try {
          await invoke("submit_quick_input", { text });
          input.value = "";
          hint.textContent = "Gesendet. Enter sendet, Esc schließt.";
        } catch (err) {
          hint.textContent = "Fehler: " + errorText(err);
        }
      }
    });
  }

  function dictationPage() {
    const box = $("#dictation");
    const status = $("#status");
    const detail = $("#detail");
    function show(kind, text, more) {
      box.classList.toggle("recording", kind === "recording");
      box.classList.toggle("busy", kind === "busy");
      status.textContent = text;
      detail.textContent = more || "";
    }
    show("idle", "Bereit", "Tastenkürzel halten zum Diktieren");
    listen("global-shortcut", (e) => {
      const p = payloadOf(e) || {};
      if (p.action !== "dictation") return;
      if (p.state === "pressed") show("recording", "Aufnahme läuft …", "Loslassen zum Beenden");
      else if (p.state === "released" || p.state === "tapped") show("busy", "Wird verarbeitet …");
      else if (p.state === "cancelled") show("idle", "Abgebrochen");
    });
    listen("modifier-hotkey-stopped", (e) => {
      const p = payloadOf(e) || {};
      show("idle", "Tastenkürzel gestoppt", p.reason || "");
    });
  }

  function panelPage() {
    $("#label").textContent = windowLabel() ? `Fenster „${windowLabel()}“` : "";
    callBox($("#call"));
  }

  async function benchmarkPage() {
    const log = $("#bench-log");
    const list = $("#bench-list");
    const say = (text) => log.append(el("div", { text: `${clock()}  ${text}` }));
    for (let i = 0; i < 1500; i++) list.append(el("div", { text: `Zeile ${i + 1} · Ambrel Benchmark` }));

    let config;
    try {
      config = await invoke("benchmark_config");
    } catch (e) {
      say("Fehler bei benchmark_config: " + errorText(e));
      return;
    }
    if (!config) {
      say("Der Benchmark-Modus ist aus (ZORV_BENCHMARK ist nicht 1).");
      return;
    }
    say(`Szenario „${config.scenario}“, ${config.windowWidth}×${config.windowHeight}, Eingabe ${config.inputMode}`);
    let prepared = null;
    try {
      prepared = await invoke("benchmark_prepare_window");
      say(`Fenster vorbereitet: ${JSON.stringify(prepared)}`);
    } catch (e) {
      say("Fehler bei benchmark_prepare_window: " + errorText(e));
    }
    await new Promise((r) => setTimeout(r, 300));

    // The scripted scroll: one step per frame, down and back up, timing every frame.
    let nativeUsed = false;
    if (config.inputMode === "native") {
      try {
        const rect = list.getBoundingClientRect();
        nativeUsed = await invoke("benchmark_native_scroll", {
          args: { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2, clicks: 40, direction: "down", intervalMs: 16 },
        });
      } catch (e) {
        say("benchmark_native_scroll: " + errorText(e));
      }
      if (!nativeUsed) say("Kein natives Scrollen auf dieser Plattform: scrolle per Skript.");
    }
    const frames = [];
    const max = list.scrollHeight - list.clientHeight;
    const steps = 240;
    await new Promise((resolve) => {
      let step = 0;
      let last = performance.now();
      function frame(now) {
        frames.push(now - last);
        last = now;
        const t = step / steps;
        list.scrollTop = Math.round(max * (t < 0.5 ? t * 2 : 2 - t * 2));
        if (++step <= steps) requestAnimationFrame(frame);
        else resolve();
      }
      requestAnimationFrame(frame);
    });
    frames.shift();
    const sorted = frames.slice().sort((a, b) => a - b);
    const pct = (q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : 0);
    const report = {
      scenario: config.scenario,
      config,
      prepared,
      inner: { width: window.innerWidth, height: window.innerHeight, devicePixelRatio: window.devicePixelRatio },
      nativeScroll: Boolean(nativeUsed),
      frames: {
        count: frames.length,
        meanMs: frames.reduce((a, b) => a + b, 0) / Math.max(1, frames.length),
        p50Ms: pct(0.5),
        p95Ms: pct(0.95),
        maxMs: sorted.length ? sorted[sorted.length - 1] : 0,
        timesMs: frames,
      },
      userAgent: navigator.userAgent,
    };
    say(`Bericht: ${frames.length} Bilder, Mittel ${report.frames.meanMs.toFixed(2)} ms, p95 ${report.frames.p95Ms.toFixed(2)} ms`);
    try {
      const path = await invoke("benchmark_write_report", { json: JSON.stringify(report) });
      say(`Bericht geschrieben: ${path}`);
    } catch (e) {
      say("Fehler bei benchmark_write_report: " + errorText(e));
      return;
    }
    if (config.exitWhenDone) {
      try {
        await invoke("benchmark_finish");
      } catch (e) {
        say("benchmark_finish: " + errorText(e));
      }
    }
  }

  function glowPage() {
    const pointer = $("#pointer");
    listen("computer-use-pointer", (e) => {
      const p = payloadOf(e) || {};
      if (typeof p.x !== "number" || typeof p.y !== "number") return;
      pointer.style.left = `${p.x}px`;
      pointer.style.top = `${p.y}px`;
      pointer.hidden = false;
    });
    listen("computer-use-pointer-hide", () => {
      pointer.hidden = true;
    });
  }

  function pillPage() {
    const status = $("#status");
    const stop = $("#stop");
    stop.addEventListener("click", async () => {
      stop.disabled = true;
      status.textContent = "Wird gestoppt …";
      try {
        await invoke("cu_stop");
        status.textContent = "Gestoppt";
      } catch (e) {
        status.textContent = "Fehler: " + errorText(e);
        stop.disabled = false;
      }
    });
    listen("computer-use-status", (e) => {
      const p = payloadOf(e) || {};
      if (p.session) {
        stop.disabled = false;
        const s = p.session;
        const what = s.paused ? "pausiert" : s.action;
        status.textContent = s.appName ? `Ambrel steuert ${s.appName}` + (what ? ` · ${what}` : "")
          : "Ambrel steuert den Computer";
      } else {
        status.textContent = "Bereit";
      }
    });
    listen("computer-use-stopped", () => {
      status.textContent = "Gestoppt";
    });
  }

  function renderItems(root, items, emptyText) {
    root.replaceChildren();
    const list = Array.isArray(items) ? items : items && typeof items === "object" ? Object.values(items) : [];
    if (list.length === 0) {
      root.append(el("p", { class: "muted", text: emptyText }));
      return;
    }
    const table = el("table", { class: "list" },
      el("tr", {}, el("th", { text: "Name" }), el("th", { text: "Zustand" }), el("th", { text: "Einzelheiten" })));
    for (const item of list) {
      const name = item && (item.name || item.id || item.label);
      const state = item && (item.status || item.state || (item.enabled === false ? "aus" : item.enabled ? "an" : ""));
      table.append(el("tr", {},
        el("td", { text: name ? String(name) : "–" }),
        el("td", { text: state ? String(state) : "–" }),
        el("td", {}, el("pre", { text: JSON.stringify(item, null, 2) }))));
    }
    root.append(table);
  }

  function integrationsPage() {
    const load = async (cmd, id, empty) => {
      const root = $(id);
      root.replaceChildren(el("p", { class: "muted", text: "Lade …" }));
      try {
        renderItems(root, await invoke(cmd), empty);
      } catch (e) {
        root.replaceChildren(el("p", { class: "error", text: "Fehler: " + errorText(e) }));
      }
    };
    const all = () => {
      load("local_mcp_list", "#mcp", "Keine lokalen MCP-Server eingerichtet.");
      load("plugins_list", "#plugins", "Keine Plugins installiert.");
    };
    $("#reload").addEventListener("click", all);
    all();
  }

  function notFoundPage() {
    const where = $("#where");
    if (where) where.textContent = location.pathname;
  }

  const PAGES = {
    main: mainPage,
    "quick-input": quickInputPage,
    dictation: dictationPage,
    panel: panelPage,
    benchmark: benchmarkPage,
    "computer-use-glow": glowPage,
    "computer-use-pill": pillPage,
    integrations: integrationsPage,
    "not-found": notFoundPage,
  };

  window.AmbrelApp = {
    invoke,
    listen,
    start(page) {
      const run = PAGES[page];
      if (!run) throw new Error("unknown page " + page);
      const go = () => Promise.resolve(run()).catch((e) => console.error(page, e));
      if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", go, { once: true });
      else go();
    },
  };
})();

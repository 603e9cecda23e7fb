#!/usr/bin/env python3
"""The page scripts' cost in the real engine, side by side in one run of the desktop program:
pages framed by the main page (as the preview frames them) from a loopback server, each the same
document once as it is and once through the program's injection.

- load: a 5,000-element page, from setting the frame's address to its load event, injected
  against plain (target <= 1.1);
- snapshot: the bridge's outline of that page (6,000 nodes visited, 1,000 lines) against the
  engine's own `document.body.innerText` of it with its lines sent to the host page as the
  outline's are (target <= 3; the text's length alone printed beside), both asked through the
  same window message, ten requests at a time;
- console flood: 10,000 console lines a second for 2 s, the page's mean frame time (between
  animation frames) with the console recorder against without it (target <= 1.2); the time the
  logging itself takes inside a frame is printed beside.

Each round alternates the two sides; the medians of all rounds are printed with their ratio. Both
sides of a pair are served with the same headers. A load's times spread over tens of percent from
one round to the next, so the load takes four times the rounds and prints its quartiles beside.

Usage: run.py --bin <ambrel-desktop> --inject <bench_inject_page_scripts> [--rounds N]"""

import argparse
import os
import statistics
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def big_page(rows=1000):
    # Five elements a row and a line break between rows: six nodes visited, one outline line.
    body = "\n".join(f'<div class="r"><span></span><a href="#r{i}">Row {i}</a><i></i><b></b></div>'
                     for i in range(rows))
    return f"<!doctype html><html><head><title>Big</title></head><body>\n{body}\n</body></html>"


FLOOD_PAGE = """<!doctype html><html><head><title>Flood</title></head><body><p>flood</p><script>
window.flood = (seconds, perSecond) => new Promise((resolve) => {
  const frames = [];
  const busy = [];
  let last = null;
  let logged = 0;
  let started = null;
  const step = (now) => {
    if (started === null) started = now;
    if (last !== null) frames.push(now - last);
    last = now;
    const due = Math.floor((now - started) / 1000 * perSecond);
    const t0 = performance.now();
    while (logged < due) { console.log('line', logged, {n: logged}); logged++; }
    busy.push(performance.now() - t0);
    if (now - started < seconds * 1000) requestAnimationFrame(step);
    else resolve({frame: frames.reduce((a, b) => a + b, 0) / frames.length,
                  busy: busy.reduce((a, b) => a + b, 0) / busy.length, lines: logged});
  };
  requestAnimationFrame(step);
});
</script></body></html>"""

TIME_LOAD = """
const [id, url] = arguments;
const old = document.getElementById(id);
if (old) old.remove();
const f = document.createElement('iframe');
f.id = id;
f.style.cssText = 'position:fixed;left:0;top:0;width:900px;height:700px;border:0;z-index:2147483647';
document.body.appendChild(f);
const t0 = performance.now();
f.onload = () => done(performance.now() - t0);
f.src = url;
"""

# Ten requests at once, timed to the last reply: the page's clock counts whole milliseconds.
TIME_REQUEST = """
const [id, op, args, count] = arguments;
const w = document.getElementById(id).contentWindow;
const prefix = 'b' + Math.random() + '-';
let left = count;
let last = null;
let t0 = 0;
window.addEventListener('message', function on(e) {
  if (!e.data || typeof e.data.id !== 'string' || !e.data.id.startsWith(prefix)) return;
  last = e.data.ok ? e.data.result : e.data.error;
  if (--left > 0) return;
  window.removeEventListener('message', on);
  done([(performance.now() - t0) / count, last]);
});
t0 = performance.now();
for (let i = 0; i < count; i++) {
  w.postMessage({source: 'zorv-preview-agent-host', id: prefix + i, op: op, args: args}, '*');
}
"""
BATCH = 10
# The snapshot's lines travel to the host page in the reply; the engine's text makes the same trip
# as its lines in a message of their own, posted before the reply that ends the timing.
TEXT_SENT = ("(() => { const lines = document.body.innerText.split('\\n');"
             " parent.postMessage({source: 'bench-text', lines: lines}, '*'); return lines.length; })()")


def median(values):
    return statistics.median(values)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--inject", required=True)
    ap.add_argument("--rounds", type=int, default=25)
    opts = ap.parse_args()
    os.environ.update({"AMBREL_SOURCE_DIR": ROOT, "AMBREL_BIN": opts.bin, "AMBREL_INJECT": opts.inject})
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    sys.path.insert(0, os.path.join(ROOT, "tests", "preview_inspect"))
    import desktop
    import page_host

    site = page_host.Site()
    big = big_page()
    site.raw("/big-plain.html", big, page_host.HTML_TYPE)
    site.page("/big-injected.html", big)
    site.raw("/flood-plain.html", FLOOD_PAGE, page_host.HTML_TYPE)
    site.page("/flood-injected.html", FLOOD_PAGE)

    session = desktop.Session(opts.bin)
    wd = session.wd
    try:
        with site.serve() as port:
            base = f"http://127.0.0.1:{port}"
            loads = {"plain": [], "injected": []}
            for _ in range(4 * opts.rounds + 1):
                for side in ("plain", "injected"):
                    loads[side].append(wd.run_async(TIME_LOAD, "bench", f"{base}/big-{side}.html"))
            load_plain, load_injected = median(loads["plain"][1:]), median(loads["injected"][1:])
            spread = {side: statistics.quantiles(loads[side][1:], n=4) for side in loads}

            wd.run_async(TIME_LOAD, "bench", f"{base}/big-injected.html")
            snap, text, text_sent = [], [], []
            lines = visited = None
            for i in range(opts.rounds + 1):
                ms, result = wd.run_async(TIME_REQUEST, "bench", "snapshot", {"maxLines": 1000}, BATCH)
                lines = len(result["lines"])
                if i:
                    snap.append(ms)
                ms, result = wd.run_async(TIME_REQUEST, "bench", "eval",
                                          {"expression": "document.body.innerText.length"}, BATCH)
                if i:
                    text.append(ms)
                ms, result = wd.run_async(TIME_REQUEST, "bench", "eval", {"expression": TEXT_SENT}, BATCH)
                if i:
                    text_sent.append(ms)
            visited = wd.run_async(TIME_REQUEST, "bench", "eval", {"expression": (
                "(() => { let n = 0; const w = (p) => { for (let c = p.firstChild; c; c = c.nextSibling) {"
                " n++; w(c); } }; w(document.body); return n; })()")}, 1)[1]["value"]
            snap_ms, text_ms, sent_ms = median(snap), median(text), median(text_sent)

            floods = {"plain": [], "injected": []}
            for _ in range(max(3, opts.rounds // 5)):
                for side in ("plain", "injected"):
                    wd.run_async(TIME_LOAD, "bench", f"{base}/flood-{side}.html")
                    wd.cmd("POST", "/frame", {"id": wd.run("return document.getElementById('bench');")})
                    try:
                        floods[side].append(wd.run_async("window.flood(2, 10000).then(done);"))
                    finally:
                        wd.cmd("POST", "/frame", {"id": None})
            frame_plain = median([f["frame"] for f in floods["plain"]])
            frame_injected = median([f["frame"] for f in floods["injected"]])
            busy_plain = median([f["busy"] for f in floods["plain"]])
            busy_injected = median([f["busy"] for f in floods["injected"]])
    finally:
        session.close()

    print(f"load of a 5,000-element page: plain {load_plain:.1f} ms, injected {load_injected:.1f} ms, "
          f"ratio {load_injected / load_plain:.2f} (target <= 1.1); quartiles plain "
          f"{spread['plain'][0]:.1f}-{spread['plain'][2]:.1f} ms, injected "
          f"{spread['injected'][0]:.1f}-{spread['injected'][2]:.1f} ms")
    print(f"snapshot ({lines} lines, {visited} nodes below body): {snap_ms:.1f} ms; innerText with its lines sent to "
          f"the host page {sent_ms:.1f} ms, ratio {snap_ms / sent_ms:.2f} (target <= 3); innerText alone "
          f"{text_ms:.1f} ms, ratio {snap_ms / text_ms:.2f}")
    print(f"console flood 10,000 lines/s: frame {frame_plain:.2f} ms plain, {frame_injected:.2f} ms with the "
          f"recorder, ratio {frame_injected / frame_plain:.2f} (target <= 1.2); logging inside a frame "
          f"{busy_plain:.2f} ms plain, {busy_injected:.2f} ms recorded")


if __name__ == "__main__":
    main()

// Raw DEFLATE of sync records in the program's web view (WebKitGTK, driven
// through WebKitWebDriver in its MiniBrowser): fflate, which the records use,
// against the web view's own CompressionStream / DecompressionStream
// ("deflate-raw"), interleaved round by round on the same plaintexts. Prints
// each one's time per record and the ratio.
// Run: bash tools/with-display npx vite-node bench/app/deflate-webview.ts [N=2000] [ROUNDS=5]
import { spawn } from "node:child_process";
import { loadavg } from "node:os";
import type { DeflateRun } from "./deflate-page";
import { bundleForPage } from "../bundle";

const COUNT = Number(process.argv[2] ?? 2000);
const ROUNDS = Number(process.argv[3] ?? 5);
const BROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

const code = await bundleForPage(new URL("./deflate-page.ts", import.meta.url), "DeflatePerf");

const port = 4000 + Math.floor(Math.random() * 20000);
const driver = spawn("/usr/bin/WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { stdio: "ignore" });
const base = `http://127.0.0.1:${port}`;
const call = async (path: string, body?: unknown) => {
  const res = await fetch(base + path, {
    method: body === undefined ? "GET" : "POST",
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return ((await res.json()) as { value: unknown }).value;
};
try {
  for (let i = 0; ; i++) {
    if (
      await fetch(`${base}/status`).then(
        (r) => r.ok,
        () => false,
      )
    )
      break;
    if (i > 100) throw new Error("WebKitWebDriver did not start");
    await new Promise((r) => setTimeout(r, 100));
  }
  const session = (await call("/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: BROWSER, args: ["--automation"] } } },
  })) as { sessionId: string };
  const id = session.sessionId;
  await call(`/session/${id}/timeouts`, { script: 900000 });
  await call(`/session/${id}/execute/sync`, { script: `${code}; window.__D = DeflatePerf; return 1;`, args: [] });
  const result = (await call(`/session/${id}/execute/async`, {
    script: "const done = arguments[arguments.length - 1]; window.__D.run(arguments[0], arguments[1]).then(done, (e) => done(String(e)));",
    args: [COUNT, ROUNDS],
  })) as DeflateRun | string;
  if (typeof result === "string") throw new Error(result);
  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
  const per = (key: keyof DeflateRun["rounds"][number]) => (median(result.rounds.map((r) => r[key])) * 1000) / COUNT;
  const us = (v: number) => `${v.toFixed(0)} µs`;
  console.log(
    `load average ${loadavg()[0]!.toFixed(1)}; ${COUNT} record plaintexts (every 10th with 600 ink points), ${ROUNDS} interleaved rounds, median per record:`,
  );
  console.log(
    `  deflate: fflate ${us(per("fflateDeflate"))}, CompressionStream ${us(per("streamDeflate"))} (stream / fflate ${(per("streamDeflate") / per("fflateDeflate")).toFixed(2)})`,
  );
  console.log(
    `  inflate: fflate ${us(per("fflateInflate"))}, DecompressionStream ${us(per("streamInflate"))} (stream / fflate ${(per("streamInflate") / per("fflateInflate")).toFixed(2)})`,
  );
  console.log(
    `  each reads the other's output: ${result.sameBytesBack}; longest single fflate deflate ${result.longestFflateMs.toFixed(1)} ms`,
  );
  await fetch(`${base}/session/${id}`, { method: "DELETE" });
} finally {
  driver.kill("SIGTERM");
}
